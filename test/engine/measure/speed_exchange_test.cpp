// Framing of the speed exchange: marker scanning across reads, the binary and text upload
// reports, the createupload reply, the test-length announcement, and the client's report and
// metrics reads against a scripted peer on a socket pair.
#include "engine/measure/speed_exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/measure/speed_test.h"
#include "engine/measure/tcp_metrics.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Offsets just past each marker found when the stream is fed in the given pieces (offsets are
// into the whole stream).
std::vector<size_t> ScanPieces(const Bytes& stream, const std::vector<size_t>& cuts, bool stopMark) {
  std::vector<size_t> found;
  MarkerScan scan;
  MarkerScanReset(&scan);
  size_t begin = 0;
  std::vector<size_t> bounds = cuts;
  bounds.push_back(stream.size());
  for (size_t end : bounds) {
    size_t at = begin;
    while (at < end) {
      const int32_t length = static_cast<int32_t>(end - at);
      const int32_t r = stopMark ? ScanForStopMark(&scan, stream.data() + at, length)
                                 : ScanForMetricsMarker(&scan, stream.data() + at, length);
      if (r < 0) break;
      at += static_cast<size_t>(r);
      found.push_back(at);
    }
    begin = end;
  }
  return found;
}

TEST(MarkerScan, FindsMarkersAfterFalseStartsAtEverySplit) {
  const Bytes metrics = {0x55, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x26};
  struct Case {
    const char* name;
    Bytes stream;
    bool stopMark;
    std::vector<size_t> expected;
  } cases[] = {
      {"plain stop mark", FromText("abc**STOP**"), true, {11}},
      {"stop mark after a star", FromText("x***STOP**tail"), true, {10}},
      {"stop after a broken stop", FromText("**ST**STOP**"), true, {12}},
      {"two stop marks", FromText("**STOP****STOP**"), true, {8, 16}},
      {"no stop mark", FromText("**STO**SOTP*"), true, {}},
      {"metrics after a false start", metrics, false, {11}},
      {"metrics marker at once", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, false, {8}},
      {"metrics with a gap", Bytes{1, 2, 3, 4, 9, 5, 6, 7, 8}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanPieces(c.stream, {}, c.stopMark), c.expected);
    for (size_t cut = 1; cut < c.stream.size(); ++cut)
      EXPECT_EQ(ScanPieces(c.stream, {cut}, c.stopMark), c.expected) << "cut at " << cut;
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.stream.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(ScanPieces(c.stream, everyByte, c.stopMark), c.expected) << "byte by byte";
  }
}

TEST(MarkerScan, PartialMatchCarriesOverAndResetsAfterAFind) {
  MarkerScan scan;
  MarkerScanReset(&scan);
  const uint8_t head[] = {'*', '*', 'S'};
  EXPECT_EQ(ScanForStopMark(&scan, head, 3), -1);
  EXPECT_EQ(scan.matched, 3);
  const uint8_t tail[] = {'T', 'O', 'P', '*', '*', 'x'};
  EXPECT_EQ(ScanForStopMark(&scan, tail, 6), 5);
  EXPECT_EQ(scan.matched, 0);
}

// ---- Binary upload report --------------------------------------------------------------------------

struct Collected {
  std::vector<std::pair<uint32_t, uint32_t>> samples;
};

void Collect(uint32_t ms, uint32_t bytes, void* context) {
  static_cast<Collected*>(context)->samples.emplace_back(ms, bytes);
}

Bytes EncodeReport(uint32_t count, const std::vector<std::pair<uint32_t, uint32_t>>& samples) {
  Bytes out(4);
  EncodeUploadReportCount(out.data(), count);
  for (const auto& s : samples) {
    uint8_t piece[8];
    EncodeUploadReportSample(piece, s.first, s.second);
    out.insert(out.end(), piece, piece + 8);
  }
  return out;
}

TEST(UploadReport, PiecesOfAnySizeGiveTheSameSamples) {
  std::vector<std::pair<uint32_t, uint32_t>> samples;
  for (uint32_t i = 0; i < 40; ++i) samples.emplace_back(i * 3, 0x01020300u + i);
  const Bytes report = EncodeReport(40, samples);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{100}, report.size()}) {
    SCOPED_TRACE(piece);
    UploadReportReader reader;
    UploadReportReaderReset(&reader);
    Collected got;
    int32_t result = UPLOAD_REPORT_MORE;
    for (size_t at = 0; at < report.size(); at += piece) {
      const int32_t n = static_cast<int32_t>(std::min(piece, report.size() - at));
      int32_t used = -1;
      result = UploadReportFeed(&reader, report.data() + at, n, Collect, &got, &used);
      EXPECT_EQ(used, n);
    }
    EXPECT_EQ(result, UPLOAD_REPORT_COMPLETE);
    EXPECT_EQ(got.samples, samples);
    EXPECT_EQ(UploadReportWanted(&reader), 0);
  }
}

TEST(UploadReport, SizeBoundsZeroCountAndTrailingBytes) {
  struct Case {
    uint32_t count;
    int32_t result;
    int32_t wanted;
  } cases[] = {
      {1048575, UPLOAD_REPORT_MORE, 100},
      {1048576, UPLOAD_REPORT_REJECTED, 0},
      {0xFFFFFFFFu, UPLOAD_REPORT_REJECTED, 0},
      {0, UPLOAD_REPORT_COMPLETE, 0},
      {2, UPLOAD_REPORT_MORE, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    UploadReportReader reader;
    UploadReportReaderReset(&reader);
    EXPECT_EQ(UploadReportWanted(&reader), 4);
    uint8_t head[4];
    EncodeUploadReportCount(head, c.count);
    EXPECT_EQ(UploadReportFeed(&reader, head, 2, nullptr, nullptr, nullptr), UPLOAD_REPORT_MORE);
    EXPECT_EQ(UploadReportWanted(&reader), 2);
    EXPECT_EQ(UploadReportFeed(&reader, head + 2, 2, nullptr, nullptr, nullptr), c.result);
    EXPECT_EQ(UploadReportWanted(&reader), c.wanted);
  }
  // Bytes after the last sample are left to the caller.
  Bytes report = EncodeReport(1, {{5, 6}});
  report.push_back('&');
  UploadReportReader reader;
  UploadReportReaderReset(&reader);
  Collected got;
  int32_t used = 0;
  EXPECT_EQ(UploadReportFeed(&reader, report.data(), static_cast<int32_t>(report.size()), Collect, &got, &used),
            UPLOAD_REPORT_COMPLETE);
  EXPECT_EQ(used, 12);
  EXPECT_EQ(got.samples.size(), 1u);
}

// ---- HTTP upload report ------------------------------------------------------------------------

struct HttpResult {
  Collected samples;
  uint8_t done = 0;
  uint32_t mtu = 0;
  uint32_t rxts = 0;
};

HttpResult FeedHttpReport(const std::string& body, size_t piece) {
  HttpResult out;
  HttpUploadReportReader reader;
  HttpUploadReportReaderReset(&reader);
  NameValueParser parser;
  NameValueParserReset(&parser);
  TcpMetrics metrics{};
  for (size_t at = 0; at < body.size(); at += piece) {
    const int32_t n = static_cast<int32_t>(std::min(piece, body.size() - at));
    HttpUploadReportFeed(&reader, body.data() + at, n, Collect, &out.samples, &parser, &metrics);
  }
  out.done = reader.reportDone;
  out.mtu = metrics.tcpmtu;
  out.rxts = metrics.tcprxts;
  ResetTcpMetrics(&metrics);
  return out;
}

TEST(HttpUploadReport, LinesCountsAndMetricsAtEverySplit) {
  const std::string longLine(45, '7');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<uint32_t, uint32_t>> samples;
    uint8_t done;
    uint32_t mtu;
  } cases[] = {
      {"CR LF lines and metrics", "len=3\r\n0,100\r\n1,200\r\n2,300\r\n&tcpmtu=1500&tcprxts=4&eof=yes",
       {{0, 100}, {1, 200}, {2, 300}}, 1, 1500},
      {"capital count, LF and CR ends, empty lines", "LEN=2\n\n\r5,50\r\r7,70\n", {{5, 50}, {7, 70}}, 1, 0},
      {"a 40+ character line is dropped", "len=2\r\n" + longLine + "\r\n3,30\r\n4,40\r\n", {{3, 30}, {4, 40}}, 1, 0},
      {"zero samples complete at once", "len=0\r\n&tcpmtu=1400&eof=", {}, 1, 1400},
      {"lines before the count are ignored", "junk\r\n1,1\r\nlen=1\r\n9,90\r\n", {{9, 90}}, 1, 0},
      {"count beyond the bound is refused", "len=1048576\r\n1,1\r\n", {}, 0, 0},
      {"short report", "len=3\r\n1,10\r\n", {{1, 10}}, 0, 0},
      {"unreadable sample lines do not count", "len=1\r\nx,1\r\n8,80\r\n", {{8, 80}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece = 1; piece <= c.body.size(); ++piece) {
      const HttpResult r = FeedHttpReport(c.body, piece);
      EXPECT_EQ(r.samples.samples, c.samples) << "piece " << piece;
      EXPECT_EQ(r.done, c.done) << "piece " << piece;
      EXPECT_EQ(r.mtu, c.mtu) << "piece " << piece;
    }
  }
  EXPECT_EQ(FeedHttpReport(cases[0].body, 5).rxts, 4u);
}

TEST(HttpUploadReport, SamplesBeyondTheArrayAreDropped) {
  SpeedTest test{};
  std::atomic<uint32_t> cells[4] = {};
  test.perMsBytes = cells;
  test.perMsLength = 4;
  HttpUploadReportReader reader;
  HttpUploadReportReaderReset(&reader);
  const std::string body = "len=4\r\n0,10\r\n3,30\r\n4,40\r\n-1,50\r\n";
  EXPECT_EQ(HttpUploadReportFeed(&reader, body.data(), static_cast<int32_t>(body.size()), AddSpeedTestSample, &test,
                                 nullptr, nullptr),
            1);
  EXPECT_EQ(cells[0].load(), 10u);
  EXPECT_EQ(cells[3].load(), 30u);
  EXPECT_EQ(cells[1].load() + cells[2].load(), 0u);
  test.perMsBytes = nullptr;
}

TEST(CreateUploadReply, UploadIdFromTheResultSetLine) {
  struct Case {
    const char* body;
    int32_t ok;
    const char* id;
  } cases[] = {
      {"resultset=0000abcd\r\n", 1, "0000abcd"},
      {"status=ok\nResultSet=  1f2e\n", 1, "1f2e"},
      {"resultset=0123456789abcdef0123456789", 1, "0123456789abcdef012"},
      {"resultset=12ab&x=1 HTTP/1.1\r\n", 1, "12ab"},
      {"resultset=\r\n", 0, ""},
      {"nothing here\r\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    char id[kUploadIdMax + 1];
    memset(id, 'z', sizeof(id));
    EXPECT_EQ(ParseCreateUploadReply(c.body, static_cast<int32_t>(strlen(c.body)), id), c.ok);
    EXPECT_STREQ(id, c.id);
  }
}

TEST(TestLengthAnnouncement, FormatAndParse) {
  char text[kTestLengthTextRoom];
  EXPECT_EQ(FormatTestLengthAnnouncement(text, sizeof(text), 8000), 19);
  EXPECT_STREQ(text, "**TESTLENGTH=8000**");
  EXPECT_EQ(FormatTestLengthAnnouncement(text, 10, 8000), 0);

  struct Case {
    const char* head;
    int32_t ok;
    int32_t length;
  } cases[] = {
      {"**TESTLENGTH=8000**xxxxxxxxxxxxx", 1, 8000},
      {"**testlength=250**", 1, 250},
      {"**TESTLENGTH=**", 1, 0},
      {"**TESTLENGTH=99999999999**", 1, 0},
      {"**TESTLENGT", 0, -5},
      {"random filler bytes of a stream", 0, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    int32_t length = -5;
    EXPECT_EQ(ParseTestLengthAnnouncement(c.head, static_cast<int32_t>(strlen(c.head)), &length), c.ok);
    EXPECT_EQ(length, c.length);
  }
}

// ---- Client reads against a scripted peer --------------------------------------------------------

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDefaultLogBuffer();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = SocketAlloc();
    client_->descriptor = fds[0];
    peer_ = fds[1];
    test_.lengthMs.store(100);
    test_.perMsBytes = cells_;
    test_.perMsLength = 100;
    session_.owner = &test_;
    session_.socket = client_;
    session_.index = 2;
    NameValueParserReset(&session_.parser);
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    SocketClose(client_);
    if (peer_ >= 0) close(peer_);
    ResetTcpMetrics(&session_.metrics);
    test_.perMsBytes = nullptr;
  }
  // The peer reads the stop mark, then writes the pieces with a short pause between them.
  void Answer(std::vector<Bytes> pieces, bool closeAfter = false) {
    thread_ = std::thread([this, pieces = std::move(pieces), closeAfter] {
      std::string got;
      char buffer[64];
      while (got.find("**STOP**") == std::string::npos) {
        ssize_t n = read(peer_, buffer, sizeof(buffer));
        if (n <= 0) return;
        got.append(buffer, static_cast<size_t>(n));
      }
      for (const Bytes& piece : pieces) {
        if (write(peer_, piece.data(), piece.size()) < 0) return;
        usleep(2000);
      }
      if (closeAfter) {
        close(peer_);
        peer_ = -1;
      }
    });
  }

  std::atomic<uint32_t> cells_[100] = {};
  SpeedTest test_{};
  SpeedSession session_{};
  SocketRecord* client_ = nullptr;
  int peer_ = -1;
  std::thread thread_;
};

TEST_F(ScriptedPeer, UploadReportTrickledInThreeBytePieces) {
  const Bytes report = EncodeReport(3, {{0, 1000}, {50, 2000}, {150, 3000}});
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < report.size(); at += 3)
    pieces.emplace_back(report.begin() + static_cast<long>(at),
                        report.begin() + static_cast<long>(std::min(at + 3, report.size())));
  Answer(pieces);
  EXPECT_EQ(ReadUploadReport(&session_), 1);
  EXPECT_EQ(cells_[0].load(), 1000u);
  EXPECT_EQ(cells_[50].load(), 2000u);  // 150 lies beyond the 100-entry array
}

TEST_F(ScriptedPeer, UploadReportOfZeroSamplesCompletesAtOnce) {
  Answer({EncodeReport(0, {})});
  EXPECT_EQ(ReadUploadReport(&session_), 1);
}

TEST_F(ScriptedPeer, ShortReportFailsWhenThePeerClosesAndKeepsWhatCame) {
  Bytes report = EncodeReport(3, {{7, 70}});
  Answer({report}, true);
  EXPECT_EQ(ReadUploadReport(&session_), 0);
  EXPECT_EQ(cells_[7].load(), 70u);
}

TEST_F(ScriptedPeer, MetricsAfterAMarkerSplitAcrossReads) {
  Bytes stream(300, 0xAA);  // stream data still in flight when the stop mark went out
  const uint8_t marker[] = {1, 2, 1, 2, 3, 4};
  stream.insert(stream.end(), marker, marker + 6);
  Bytes second = {5, 6, 7, 8};
  const std::string text = "&tcpmtu=1460&tcprxts=9&eof=yes&tcptxrtxtmo=5";
  second.insert(second.end(), text.begin(), text.end());
  Answer({stream, second});
  EXPECT_EQ(ReceiveSessionTcpMetrics(&session_, 1), 1);
  EXPECT_EQ(session_.metrics.tcpmtu, 1460u);
  EXPECT_EQ(session_.metrics.tcprxts, 9u);
  EXPECT_EQ(session_.metrics.tcptxrtxtmo, 0u);  // after eof
}

TEST_F(ScriptedPeer, MetricsWithoutMarkerAndAClosedPeer) {
  Answer({FromText("&tcptxrtxfast=3&")}, true);
  EXPECT_EQ(ReceiveServerTcpMetrics(client_, &session_.parser, &session_.metrics, 0), 0);
  EXPECT_EQ(session_.metrics.tcptxrtxfast, 3u);
}

}  // namespace
