// The TCP speed server against raw clients on loopback, with the stand-in test server as the
// parent that supplies the transfer limit through its satellite configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "engine/measure/speed_exchange.h"
#include "engine/measure/tcp_metrics.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/peers/standin.h"

namespace {

constexpr uint64_t kTransferLimit = 40000000;  // the stand-in's "vqs.xfer="
constexpr uint64_t kSendTotal = kTransferLimit + kTransferLimit / 16;

uint32_t Since(uint32_t start) { return static_cast<uint32_t>(GetMsClock() - start); }


bool WaitNoSessions(uint32_t timeoutMs) {
  uint32_t start = GetMsClock();
  while (GetActiveServerSessionCount() != 0) {
    if (Since(start) > timeoutMs) return false;
    SleepMs(5);
  }
  return true;
}

struct UploadReport {
  bool complete = false;
  uint32_t count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> samples;
  uint64_t Sum() const {
    uint64_t sum = 0;
    for (const auto& s : samples) sum += s.second;
    return sum;
  }
};

void CollectSample(uint32_t ms, uint32_t bytes, void* context) {
  static_cast<UploadReport*>(context)->samples.emplace_back(ms, bytes);
}

// Reads a binary upload report with the shared reader.
UploadReport ReadReport(int fd, uint32_t timeoutMs) {
  UploadReport report;
  UploadReportReader reader;
  UploadReportReaderReset(&reader);
  uint32_t start = GetMsClock();
  uint8_t buffer[4096];
  while (Since(start) < timeoutMs) {
    int32_t want = UploadReportWanted(&reader);
    if (want == 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buffer, static_cast<size_t>(want), 0);
    if (n <= 0) break;
    UploadReportFeed(&reader, buffer, static_cast<int32_t>(n), CollectSample, &report, nullptr);
  }
  report.complete = reader.complete != 0;
  report.count = reader.count;
  return report;
}

std::string Filler(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The announcement and the first block in one write, so that the server's first read holds the
// whole 32-byte header.
std::string UploadHead(int32_t testLengthMs, size_t blockBytes = 4096) {
  char text[kTestLengthTextRoom];
  int32_t n = FormatTestLengthAnnouncement(text, sizeof text, testLengthMs);
  return std::string(text, static_cast<size_t>(n)) + Filler(blockBytes);
}

bool ParseMetricsText(const std::string& text, TcpMetrics* metrics) {
  NameValueParser parser;
  NameValueParserReset(&parser);
  return ParseTcpMetrics(&parser, metrics, text.data(), static_cast<int32_t>(text.size())) == 1;
}

// A connected pair on loopback: the client's descriptor and the server side as a SocketRecord,
// the way the web server hands a connection over.
struct ConnectionPair {
  int client = -1;
  SocketRecord* server = nullptr;
};

ConnectionPair MakePair() {
  ConnectionPair pair;
  int fd = -1;
  sockaddr_in peer{};
  if (!test_common::ConnectedLoopbackPair(&pair.client, &fd, &peer)) return pair;
  pair.server = SocketAlloc();
  pair.server->descriptor = fd;
  pair.server->address = peer;
  return pair;
}

class TcpSpeedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitLogBuffer(0);
    standin_ = new peers::Standin({"--xfer", std::to_string(kTransferLimit), "--satellite-plugins",
                                   "speed,voip"});
    ASSERT_TRUE(standin_->ok());
    FillParentServer(INADDR_LOOPBACK, static_cast<uint16_t>(standin_->port()), nullptr, "127.0.0.1");
    ASSERT_EQ(FetchSatelliteConfig(GetParentServer()), 1);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_SEND, &send_, 0, -1), ERR_NONE);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive_, 0, -1), ERR_NONE);
    downloadPort_ = WaitTcpSpeedServerListening(send_, 5000);
    uploadPort_ = WaitTcpSpeedServerListening(receive_, 5000);
    ASSERT_NE(downloadPort_, 0);
    ASSERT_NE(uploadPort_, 0);
  }
  static void TearDownTestSuite() {
    TerminateTcpSpeedServer(send_);
    TerminateTcpSpeedServer(receive_);
    WaitNoSessions(10000);
    delete standin_;
  }
  void TearDown() override { EXPECT_TRUE(WaitNoSessions(10000)) << "a session outlived its client"; }

  static peers::Standin* standin_;
  static TcpSpeedServer* send_;
  static TcpSpeedServer* receive_;
  static uint16_t downloadPort_;
  static uint16_t uploadPort_;
};

peers::Standin* TcpSpeedServerTest::standin_ = nullptr;
TcpSpeedServer* TcpSpeedServerTest::send_ = nullptr;
TcpSpeedServer* TcpSpeedServerTest::receive_ = nullptr;
uint16_t TcpSpeedServerTest::downloadPort_ = 0;
uint16_t TcpSpeedServerTest::uploadPort_ = 0;

// Other servers find the listeners in the engine's registry.
TEST_F(TcpSpeedServerTest, ListenersAreRegistered) {
  ListenPortEntry entry{};
  ASSERT_TRUE(FindListenPort(downloadPort_, LISTEN_PROTOCOL_TCP, INADDR_LOOPBACK, &entry));
  EXPECT_GE(entry.descriptor, 0);
  EXPECT_TRUE(FindListenPort(uploadPort_, LISTEN_PROTOCOL_TCP, 0, nullptr));
  EXPECT_FALSE(FindListenPort(uploadPort_, LISTEN_PROTOCOL_UDP, 0, nullptr));
}

// ---- Download ----------------------------------------------------------------------------------

TEST_F(TcpSpeedServerTest, DownloadSendsSeventeenSixteenthsOfTheTransferLimitThenCloses) {
  EXPECT_EQ(GetTcpSpeedSendTotal(), kSendTotal);
  int fd = test_common::ConnectLoopback(downloadPort_);
  ASSERT_GE(fd, 0);
  bool closed = false;
  EXPECT_EQ(test_common::ReceiveFor(fd, 20000, nullptr, 0, &closed), kSendTotal);
  EXPECT_TRUE(closed);
  close(fd);
}

TEST_F(TcpSpeedServerTest, DownloadStopMarkEndsStreamWithMetricsMarkerAndText) {
  int fd = test_common::ConnectLoopback(downloadPort_, 65536);  // a small window keeps the server sending
  ASSERT_GE(fd, 0);
  std::string head = test_common::ReceiveText(fd, 5000, 200000);
  ASSERT_EQ(head.size(), 200000u);
  // The mark in two pieces: the server keeps the last bytes across reads.
  ASSERT_TRUE(test_common::SendAll(fd, "**ST"));
  SleepMs(30);
  ASSERT_TRUE(test_common::SendAll(fd, "OP**"));
  bool closed = false;
  std::string rest = test_common::ReceiveText(fd, 10000, 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(head.size() + rest.size(), kSendTotal);  // ended early
  std::string marker(reinterpret_cast<const char*>(kMetricsMarker), kMetricsMarkerLength);
  size_t at = rest.rfind(marker);
  ASSERT_NE(at, std::string::npos);
  std::string text = rest.substr(at + marker.size());
  TcpMetrics metrics{};
  EXPECT_TRUE(ParseMetricsText(text, &metrics)) << text;
  EXPECT_GE(metrics.tcpmtu, 41u);
  ResetTcpMetrics(&metrics);
  close(fd);
}

TEST_F(TcpSpeedServerTest, DownloadClientThatClosesOrSendsGarbageIsHandled) {
  // Garbage from the client is read and ignored: the stream runs to its full length.
  int fd = test_common::ConnectLoopback(downloadPort_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test_common::SendAll(fd, Filler(5000) + "**STOP*x"));
  bool closed = false;
  EXPECT_EQ(test_common::ReceiveFor(fd, 20000, nullptr, 0, &closed), kSendTotal);
  close(fd);
  // A client that leaves mid-stream ends its session at once.
  for (int i = 0; i < 3; ++i) {
    int early = test_common::ConnectLoopback(downloadPort_);
    ASSERT_GE(early, 0);
    test_common::ReceiveText(early, 2000, 10000);
    close(early);
  }
  EXPECT_TRUE(WaitNoSessions(3000));
}

// ---- Upload ------------------------------------------------------------------------------------

TEST_F(TcpSpeedServerTest, UploadReportHoldsEveryByteButTheStopMark) {
  int fd = test_common::ConnectLoopback(uploadPort_);
  ASSERT_GE(fd, 0);
  std::string first = UploadHead(2000);
  ASSERT_TRUE(test_common::SendAll(fd, first));
  uint64_t sent = first.size();
  std::string block = Filler(4096);
  uint32_t start = GetMsClock();
  while (Since(start) < 300) {
    ASSERT_TRUE(test_common::SendAll(fd, block));
    sent += block.size();
  }
  // The last blocks and the mark in one write: the data in front of the mark still counts.
  ASSERT_TRUE(test_common::SendAll(fd, block + block + kStopMark));
  sent += 2 * block.size();
  uint32_t stopAt = GetMsClock();
  UploadReport report = ReadReport(fd, 5000);
  EXPECT_LT(Since(stopAt), 1500u);
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(report.count, report.samples.size());
  EXPECT_EQ(report.Sum(), sent);
  for (size_t i = 0; i < report.samples.size(); ++i) {
    EXPECT_LT(report.samples[i].first, 2000u);
    EXPECT_NE(report.samples[i].second, 0u);
    if (i > 0) {
      EXPECT_GT(report.samples[i].first, report.samples[i - 1].first);
    }
  }
  // A second mark asks for the server's counters: the text follows with no marker.
  ASSERT_TRUE(test_common::SendAll(fd, kStopMark));
  std::string text = test_common::ReceiveText(fd, 3000, 0);
  TcpMetrics metrics{};
  EXPECT_TRUE(ParseMetricsText(text, &metrics)) << text;
  EXPECT_GE(metrics.tcpmtu, 41u);
  ResetTcpMetrics(&metrics);
  close(fd);
}

TEST_F(TcpSpeedServerTest, UploadWithoutStopReportsAtTestLengthPlusTwoSeconds) {
  int fd = test_common::ConnectLoopback(uploadPort_);
  ASSERT_GE(fd, 0);
  uint32_t start = GetMsClock();
  std::string first = UploadHead(1000, 20000);
  ASSERT_TRUE(test_common::SendAll(fd, first));
  UploadReport report = ReadReport(fd, 8000);
  uint32_t elapsed = Since(start);
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(report.Sum(), first.size());
  EXPECT_GE(elapsed, 2900u);
  EXPECT_LT(elapsed, 4500u);
  close(fd);
}

TEST_F(TcpSpeedServerTest, UploadAnnouncementsAreBounded) {
  struct Case {
    std::string head;      // the first 32 bytes of the stream
    int32_t tableSize;
    uint32_t testLength;
    uint32_t limit;
  };
  std::string pad(32, '-');
  const Case cases[] = {
      {"**TESTLENGTH=8000**", 8000, 8000, 32000},
      {"**testlength=1500**", 1500, 1500, 6000},
      {"**TESTLENGTH=0**", kTcpSpeedDefaultTableSize, 0, 32000},
      {"**TESTLENGTH=999999999**", static_cast<int32_t>(kTcpSpeedMaxTestLengthMs),
       kTcpSpeedMaxTestLengthMs, 4 * kTcpSpeedMaxTestLengthMs},
      {"**TESTLENGTH=99999999999999**", kTcpSpeedDefaultTableSize, 0, 32000},  // overflows: 0
      {"garbage without an announcement", 8000, 8000, 32000},  // the raw time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    int fd = test_common::ConnectLoopback(uploadPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_common::SendAll(fd, (c.head + pad).substr(0, 32) + Filler(100)));
    ServerSession* session = nullptr;
    uint32_t start = GetMsClock();
    while (Since(start) < 3000) {
      session = FindServerSessionById(GetTcpSpeedSessionList(TCP_SPEED_RECEIVE), 0);
      if (session != nullptr && session->headerBytes == kServerSessionHeaderBytes &&
          session->lastData != 0) {
        break;
      }
      ReleaseServerSession(session);
      session = nullptr;
      SleepMs(5);
    }
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->tableSize, c.tableSize);
    EXPECT_EQ(session->testLength, c.testLength);
    EXPECT_EQ(session->limit, c.limit);
    EXPECT_EQ(session->byteCount, 132u);
    ReleaseServerSession(session);
    close(fd);
    ASSERT_TRUE(WaitNoSessions(3000));
  }
}

TEST_F(TcpSpeedServerTest, UploadClientsThatSendGarbageOrLeaveEarlyEndTheirSessions) {
  // Closed before a byte, closed inside the header, garbage then closed.
  const std::string sends[] = {"", "**TESTLEN", Filler(100000)};
  for (const std::string& s : sends) {
    int fd = test_common::ConnectLoopback(uploadPort_);
    ASSERT_GE(fd, 0);
    if (!s.empty()) {
      ASSERT_TRUE(test_common::SendAll(fd, s));
    }
    SleepMs(20);
    close(fd);
  }
  EXPECT_TRUE(WaitNoSessions(3000));
}

TEST(TcpSpeedServerUnit, StopMarkerIsTheLastEightBytesAcrossReads) {
  struct Case {
    std::vector<std::string> pieces;
    int32_t found;  // result of the last piece
  };
  const Case cases[] = {
      {{"**STOP**"}, 1},
      {{"data**ST", "OP**"}, 1},
      {{"*", "*", "S", "T", "O", "P", "*", "*"}, 1},
      {{"***STOP**"}, 1},
      {{"**STOP**x"}, 0},
      {{"**STOP*"}, 0},
      {{"**ST", "xOP**"}, 0},
      {{std::string(70000, 'z') + "**STOP**"}, 1},
  };
  for (const Case& c : cases) {
    ServerSession* session = AllocServerSession(nullptr);
    ASSERT_NE(session, nullptr);
    int32_t found = 0;
    for (const std::string& piece : c.pieces) {
      found = ScanStopMarker(session, reinterpret_cast<const uint8_t*>(piece.data()),
                             static_cast<int32_t>(piece.size()));
    }
    EXPECT_EQ(found, c.found) << c.pieces.front();
    EndServerSession(session);
  }
}

TEST(TcpSpeedServerUnit, RawReportGoesOutInThousandBytePieces) {
  struct Case {
    int32_t nonZero;
    std::vector<ssize_t> pieces;
  };
  const Case cases[] = {
      {200, {1004, 600}},
      {0, {4}},
      {125, {1004}},
      {375, {1004, 1000, 1000}},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);  // one record per send
    ServerSession* session = AllocServerSession(nullptr);
    session->socket = SocketAlloc();
    session->socket->descriptor = pair[0];
    session->tableSize = 1000;
    session->table = static_cast<uint32_t*>(calloc(1000, sizeof(uint32_t)));
    for (int32_t i = 0; i < c.nonZero; ++i) session->table[2 * i + 1] = static_cast<uint32_t>(i + 7);
    EXPECT_EQ(SendUploadReport(session), 1);
    std::vector<ssize_t> got;
    std::vector<uint8_t> all;
    uint8_t buffer[2048];
    pollfd p{pair[1], POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.push_back(n);
      all.insert(all.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, c.pieces) << c.nonZero;
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(GetBigEndian32(all.data()), static_cast<uint32_t>(c.nonZero));
    if (c.nonZero > 0) {
      EXPECT_EQ(GetBigEndian32(all.data() + 4), 1u);  // first index
      EXPECT_EQ(GetBigEndian32(all.data() + 8), 7u);  // its bytes
    }
    EndServerSession(session);  // closes pair[0]
    close(pair[1]);
  }
}

TEST(TcpSpeedServerUnit, TransferIdsAndRequestValuesAreBounded) {
  EXPECT_EQ(ReadTransferId("GET /tallyrun/plugin/speed/getupload?uploadid=1f2E HTTP/1.1\r\n", "uploadid="),
            0x1f2eu);
  EXPECT_EQ(ReadTransferId("GET /x?a=1&uploadid=ffffffffffffffff HTTP/1.1", "uploadid="),
            0xffffffffffffffffull);
  EXPECT_EQ(ReadTransferId("GET /x?uploadid=10000000000000000 HTTP/1.1", "uploadid="), 0u);  // 17
  EXPECT_EQ(ReadTransferId("GET /x?uploadid=12zz HTTP/1.1", "uploadid="), 0u);
  EXPECT_EQ(ReadTransferId("GET /x?xuploadid=12 HTTP/1.1", "uploadid="), 0u);
  EXPECT_EQ(ReadTransferId("GET /x HTTP/1.1\r\nCookie: uploadid=12\r\n", "uploadid="), 0u);
  EXPECT_EQ(ReadTransferId(nullptr, "uploadid="), 0u);
}

// ---- HTTP form -----------------------------------------------------------------------------------

// Head and body of an HTTP answer; the body length must equal its Content-Length.
bool SplitAnswer(const std::string& answer, std::string* body) {
  size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || end == std::string::npos) return false;
  size_t at = answer.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  long length = strtol(answer.c_str() + at + 16, nullptr, 10);
  *body = answer.substr(end + 4);
  return static_cast<long>(body->size()) == length;
}

TEST_F(TcpSpeedServerTest, HttpUploadAnswersGetuploadWithTextReport) {
  const char* request = "POST /tallyrun/llplugin/speed/uploadtest?uploadid=00a1b2&to=1000 HTTP/1.1\r\n"
                        "Host: x\r\nContent-Length: 40000000\r\n\r\n";
  ConnectionPair upload = MakePair();
  ASSERT_NE(upload.server, nullptr);
  ASSERT_EQ(StartHttpUpload(upload.server, request), 1);
  // A second upload with the same id is refused by closing its connection.
  ConnectionPair twin = MakePair();
  ASSERT_NE(twin.server, nullptr);
  EXPECT_EQ(StartHttpUpload(twin.server, request), 0);
  bool closed = false;
  test_common::ReceiveText(twin.client, 2000, 0, &closed);
  EXPECT_TRUE(closed);
  close(twin.client);

  std::string block = Filler(4096);
  uint64_t sent = 0;
  uint32_t start = GetMsClock();
  while (Since(start) < 300) {
    ASSERT_TRUE(test_common::SendAll(upload.client, block));
    sent += block.size();
  }
  close(upload.client);  // the client ends its POST short of the announced length
  SleepMs(200);          // what is in flight is read before the report request stops the count

  // An unknown id is left to the caller (which answers it).
  ConnectionPair stranger = MakePair();
  EXPECT_EQ(HandleUploadReportRequest(stranger.server,
                                      "GET /tallyrun/plugin/speed/getupload?uploadid=99 HTTP/1.1\r\n"),
            0);
  SocketClose(stranger.server);
  close(stranger.client);

  ConnectionPair report = MakePair();
  ASSERT_EQ(HandleUploadReportRequest(report.server,
                                      "GET /tallyrun/plugin/speed/getupload?uploadid=a1b2 HTTP/1.1\r\n"),
            1);
  std::string answer = test_common::ReceiveText(report.client, 5000, 0, &closed);
  EXPECT_TRUE(closed);
  close(report.client);
  std::string body;
  ASSERT_TRUE(SplitAnswer(answer, &body)) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
  // Count line, then one "ms,bytes" line per millisecond with data; nothing after them.
  unsigned count = 0;
  ASSERT_EQ(sscanf(body.c_str(), "len=%u\r\n", &count), 1);
  uint64_t sum = 0;
  unsigned lines = 0;
  size_t pos = body.find("\r\n") + 2;
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    unsigned ms = 0, bytes = 0;
    ASSERT_EQ(sscanf(body.c_str() + pos, "%u,%u", &ms, &bytes), 2);
    EXPECT_LT(ms, 1000u);
    sum += bytes;
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, count);
  EXPECT_GT(count, 0u);
  // The web server read the request itself; the body bytes all arrived after it.
  EXPECT_EQ(sum, sent);
}

TEST_F(TcpSpeedServerTest, HttpDownloadAnnouncesLimitAndEndsOnGetdownload) {
  ConnectionPair data = MakePair();
  ASSERT_NE(data.server, nullptr);
  ASSERT_EQ(StartHttpDownload(data.server, "GET /tallyrun/data.bin?downloadid=5eed HTTP/1.1\r\n\r\n"), 1);
  std::string head = test_common::ReceiveText(data.client, 3000, 4096);
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kTransferLimit) + "\r\n"), std::string::npos);

  ConnectionPair stranger = MakePair();
  EXPECT_EQ(HandleDownloadReportRequest(stranger.server, "GET /x/getdownload?downloadid=77 HTTP/1.1"), 0);
  SocketClose(stranger.server);
  close(stranger.client);

  ConnectionPair done = MakePair();
  uint32_t start = GetMsClock();
  ASSERT_EQ(HandleDownloadReportRequest(done.server,
                                        "GET /tallyrun/plugin/speed/getdownload?downloadid=5EED HTTP/1.1"),
            1);
  EXPECT_LT(Since(start), 40u);  // the 50 ms pause is not the caller's
  bool closed = false;
  std::string answer = test_common::ReceiveText(done.client, 3000, 0, &closed);
  std::string body;
  ASSERT_TRUE(SplitAnswer(answer, &body)) << answer;
  EXPECT_EQ(body, "&eof=yes");
  close(done.client);
  // The stream stops and the session goes at once, not after its 30 s wait.
  test_common::ReceiveFor(data.client, 5000, nullptr, 0, &closed);
  EXPECT_TRUE(closed);
  close(data.client);
  EXPECT_TRUE(WaitNoSessions(2000));
}

// ---- The program -------------------------------------------------------------------------------

TEST_F(TcpSpeedServerTest, ProgramServesUntilSigterm) {
  std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  test_common::ChildProcess process;
  ASSERT_TRUE(process.Start({program, "--parent", standin_->hostPort(), "--web-port", "0", "--download-port", "0",
                             "--upload-port", "0"}));
  process.WaitForOutput(test_common::ServerReady, 10000);
  const std::string text = process.Output();
  const int download = test_common::ListenPort(text, "speed.download");
  ASSERT_NE(download, 0) << text;
  EXPECT_NE(test_common::ListenPort(text, "speed.upload"), 0) << text;
  int fd = test_common::ConnectLoopback(static_cast<uint16_t>(download));
  ASSERT_GE(fd, 0);
  bool closed = false;
  EXPECT_EQ(test_common::ReceiveFor(fd, 20000, nullptr, 0, &closed), kSendTotal);
  close(fd);
  // SIGTERM ends it within 5 s, with exit status 0 (a SIGKILL after the grace time fails here).
  const int status = process.Stop(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
