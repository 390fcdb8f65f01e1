// The UDP capacity server on loopback, spoken to datagram by datagram: limits, refusals, the
// token, upload recording and result pages, and senders that are not the session's.
#include "engine/agent/servers/udp_capacity_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent/servers/server_sessions.h"
#include "engine/measure/capacity_messages.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/peers/standin.h"

namespace {

// A client socket connected to the server.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = test_common::LoopbackAddress(port);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() { close(fd_); }
  void Send(const uint8_t* data, int32_t n) { ASSERT_EQ(send(fd_, data, static_cast<size_t>(n), 0), n); }
  // One datagram within ms; empty when none came.
  std::vector<uint8_t> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> b(4096);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // Every datagram until none came for quietMs.
  std::vector<std::vector<uint8_t>> ReceiveAll(int quietMs) {
    std::vector<std::vector<uint8_t>> all;
    for (int i = 0; i < 100000; ++i) {
      std::vector<uint8_t> d = Receive(quietMs);
      if (d.empty()) break;
      all.push_back(std::move(d));
    }
    return all;
  }
  uint16_t Type(const std::vector<uint8_t>& d) {
    CapacityHead h{};
    return ParseCapacityHead(d.data(), d.size(), &h) ? h.type : 0;
  }
  // The info exchange: the token into token_.
  bool Info(uint64_t key) {
    uint8_t req[kCapacityHeadBytes];
    Send(req, WriteCapacityHead(req, sizeof req, CAP_MSG_INFO_REQUEST, key, nullptr));
    std::vector<uint8_t> d = Receive(2000);
    CapacityInfo info{};
    if (!ParseCapacityInfoReply(d.data(), d.size(), &info)) return false;
    memcpy(token, info.token, sizeof token);
    maxTransfer = info.maxTransfer;
    maxBandwidth = info.maxBandwidth;
    maxPacketRate = info.maxPacketRate;
    return true;
  }
  int fd() const { return fd_; }

  uint8_t token[kCapacityTokenBytes] = {};
  uint32_t maxTransfer = 0, maxBandwidth = 0, maxPacketRate = 0;

 private:
  int fd_ = -1;
};

class UdpCapacityServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::FreshEngineLog();
    ResetUdpCapacityLimits();
    ASSERT_EQ(StartUdpCapacityServer(&server_, 0, -1), ERR_NONE);
    port_ = WaitUdpCapacityServerListening(server_, 5000);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_ != nullptr) TerminateUdpCapacityServer(server_);
    ResetUdpCapacityLimits();
  }
  UdpCapacityServer* server_ = nullptr;
  uint16_t port_ = 0;
};

constexpr uint64_t kKey = 0x1122334455667788ull;

TEST_F(UdpCapacityServerTest, InfoReplyCarriesTheKeyTokenAndLimits) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  EXPECT_EQ(peer.maxTransfer, kCapacityServerDefaultMaxTransfer);
  EXPECT_EQ(peer.maxBandwidth, kCapacityServerDefaultMaxBandwidth);
  EXPECT_EQ(peer.maxPacketRate, kCapacityServerDefaultMaxPacketRate);
  for (uint8_t c : peer.token) EXPECT_TRUE(isxdigit(c)) << static_cast<int>(c);
  ListenPortEntry entry{};
  EXPECT_TRUE(FindListenPort(port_, LISTEN_PROTOCOL_UDP, 0x7F000001u, &entry));
}

struct BeginCase {
  const char* name;
  uint32_t size;
  uint32_t rate;
  uint32_t count;
  bool refused;       // 515/4096 expected
  uint32_t datagram;  // length of the 514s when accepted
};

TEST_F(UdpCapacityServerTest, DownloadBeginsAgainstTheLimits) {
  const BeginCase cases[] = {
      {"10000 pps of 1000 bytes is within 12.5 MB/s", 1000, 10000, 20, false, 1000},
      {"10001 pps is beyond the rate", 1000, 10001, 20, true, 0},
      {"65536 + 100 pps must not pass as 100", 100, 65636, 20, true, 0},
      {"size x rate beyond the bandwidth", 1500, 9000, 20, true, 0},
      {"count x size beyond max transfer", 1500, 100, 70000, true, 0},
      {"a stream over 60 s", 100, 10, 700, true, 0},
      {"size 2000 sends 1500-byte datagrams", 2000, 100, 5, false, 1500},
      {"size 10 sends the 14-byte head", 10, 100, 5, false, 14},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(port_);
    ASSERT_TRUE(peer.Info(kKey));
    uint8_t req[kCapacityBeginDownloadBytes];
    peer.Send(req, WriteCapacityBeginDownload(req, sizeof req, kKey, peer.token, c.size, c.rate, c.count));
    std::vector<std::vector<uint8_t>> got = peer.ReceiveAll(500);
    ASSERT_FALSE(got.empty());
    if (c.refused) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(peer.Type(got[0]), CAP_MSG_ERROR);
      uint32_t code = 0;
      EXPECT_TRUE(ParseCapacityError(got[0].data(), got[0].size(), &code));
      EXPECT_EQ(code, kCapacityRefusedCode);
      continue;
    }
    EXPECT_EQ(got.size(), c.count);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(peer.Type(got[i]), CAP_MSG_DOWNLOAD_DATA);
      EXPECT_EQ(got[i].size(), c.datagram);
      CapacityHead h{};
      ParseCapacityHead(got[i].data(), got[i].size(), &h);
      EXPECT_EQ(h.key, kKey);
      uint32_t seq = 99;
      ParseCapacityDownloadData(got[i].data(), got[i].size(), &seq);
      EXPECT_EQ(seq, i);
    }
  }
}

TEST_F(UdpCapacityServerTest, BeginsWithoutAValidTokenAreDropped) {
  Peer peer(port_);
  uint8_t forged[kCapacityTokenBytes];
  memset(forged, '0', sizeof forged);
  uint8_t req[kCapacityBeginUploadBytes];
  peer.Send(req, WriteCapacityBeginDownload(req, sizeof req, kKey, forged, 100, 100, 5));
  peer.Send(req, WriteCapacityBeginUpload(req, sizeof req, kKey, forged, 100, 100, 5, 1));
  EXPECT_TRUE(peer.Receive(500).empty());
  EXPECT_EQ(server_->dropped.badToken.load(), 2u);
  // A token issued to this address is taken; one issued 31 minutes ago is not.
  ASSERT_TRUE(peer.Info(kKey));
  char old[21];
  uint32_t minute = 0;
  for (int i = 0; i < 8; ++i) minute = minute * 16 + static_cast<uint32_t>(isdigit(peer.token[i]) ? peer.token[i] - '0' : peer.token[i] - 'a' + 10);
  EXPECT_TRUE(CheckCapacityToken(server_, 0x7F000001u, minute + 30, peer.token));
  EXPECT_FALSE(CheckCapacityToken(server_, 0x7F000001u, minute + 31, peer.token));
  EXPECT_FALSE(CheckCapacityToken(server_, 0x7F000002u, minute, peer.token));
  MakeCapacityToken(server_, 0x7F000001u, minute, old);
  EXPECT_EQ(memcmp(old, peer.token, 20), 0);
}

// Sends count 520s of size with a pause of gapUs between them.
void SendUpload(Peer& peer, uint64_t id, uint32_t size, uint32_t count, int gapUs) {
  std::vector<uint8_t> packet(size);
  WriteCapacityUploadHead(packet.data(), static_cast<int32_t>(size), kKey, peer.token, id);
  for (uint32_t i = 0; i < count; ++i) {
    SetCapacityUploadSequence(packet.data(), i);
    peer.Send(packet.data(), static_cast<int32_t>(size));
    if (gapUs > 0) usleep(static_cast<useconds_t>(gapUs));
  }
}

uint64_t BeginUpload(Peer& peer, uint32_t size, uint32_t rate, uint32_t count, uint8_t record) {
  uint8_t req[kCapacityBeginUploadBytes];
  peer.Send(req, WriteCapacityBeginUpload(req, sizeof req, kKey, peer.token, size, rate, count, record));
  std::vector<uint8_t> d = peer.Receive(2000);
  uint64_t id = 0;
  EXPECT_EQ(peer.Type(d), CAP_MSG_UPLOAD_ACCEPTED);
  EXPECT_TRUE(ParseCapacityUploadAccepted(d.data(), d.size(), &id));
  return id;
}

std::vector<uint8_t> AskPage(Peer& peer, uint64_t id, uint8_t page, int waitMs = 2000) {
  uint8_t req[kCapacityResultRequestBytes];
  peer.Send(req, WriteCapacityResultRequest(req, sizeof req, kKey, peer.token, id, page));
  return peer.Receive(waitMs);
}

TEST_F(UdpCapacityServerTest, UploadWithoutRecordAnswersPageZeroWithoutPages) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  const uint64_t id = BeginUpload(peer, 1000, 1000, 1000, 0);
  EXPECT_EQ(static_cast<uint32_t>(id), 0x7F000001u);  // the client's address in the low word
  SendUpload(peer, id, 1000, 990, 0);
  SleepMs(100);
  std::vector<uint8_t> d = AskPage(peer, id, 0);
  CapacityResultPage page{};
  ASSERT_TRUE(ParseCapacityResultPage(d.data(), d.size(), &page));
  EXPECT_EQ(page.pageCount, 0);
  EXPECT_EQ(page.pairCount, 0u);
  EXPECT_EQ(page.loss, 100);  // 990 of 1000: 1.00 %
  EXPECT_EQ(page.bytes, 990000u);
}

TEST_F(UdpCapacityServerTest, RecordedUploadPagesCoverEverySlot) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  const uint64_t id = BeginUpload(peer, 200, 1000, 400, 1);
  SendUpload(peer, id, 200, 400, 1000);
  SleepMs(100);
  std::vector<uint8_t> d = AskPage(peer, id, 0);
  CapacityResultPage first{};
  ASSERT_TRUE(ParseCapacityResultPage(d.data(), d.size(), &first));
  ASSERT_GT(first.entryCount, 125u);
  const uint32_t pages = (first.entryCount + 124) / 125;
  EXPECT_EQ(first.pageCount, pages);
  uint32_t seen = 0;
  uint64_t bytes = 0;
  uint32_t lastMs = 0;
  for (uint32_t p = 0; p < pages; ++p) {
    std::vector<uint8_t> q = p == 0 ? d : AskPage(peer, id, static_cast<uint8_t>(p));
    CapacityResultPage page{};
    ASSERT_TRUE(ParseCapacityResultPage(q.data(), q.size(), &page)) << p;
    EXPECT_EQ(page.page, p);
    EXPECT_EQ(page.firstIndex, p * 125);
    for (uint32_t i = 0; i < page.pairCount; ++i) {
      uint32_t ms, b;
      GetCapacityResultPair(page, i, &ms, &b);
      EXPECT_GT(b, 0u);
      if (seen + i > 0) {
        EXPECT_GT(ms, lastMs);
      }
      lastMs = ms;
      bytes += b;
    }
    seen += page.pairCount;
  }
  EXPECT_EQ(seen, first.entryCount);
  EXPECT_EQ(bytes, 400u * 200u);
  EXPECT_TRUE(AskPage(peer, id, static_cast<uint8_t>(pages), 500).empty());
}

TEST_F(UdpCapacityServerTest, UploadDataFromAnotherSenderIsNotCounted) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  const uint64_t id = BeginUpload(peer, 100, 1000, 100, 0);
  Peer other(port_);
  memcpy(other.token, peer.token, sizeof other.token);
  SendUpload(other, id, 100, 50, 0);     // same id, key and token, another port
  std::vector<uint8_t> d = AskPage(other, id, 0, 500);
  EXPECT_TRUE(d.empty());
  SendUpload(peer, id, 100, 100, 0);
  SleepMs(50);
  d = AskPage(peer, id, 0);
  CapacityResultPage page{};
  ASSERT_TRUE(ParseCapacityResultPage(d.data(), d.size(), &page));
  EXPECT_EQ(page.bytes, 100u * 100u);
  EXPECT_EQ(page.loss, 0);
  EXPECT_GE(server_->dropped.foreignSender.load(), 51u);
}

TEST_F(UdpCapacityServerTest, ARepeatedBeginGetsTheSameUpload) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  const uint64_t a = BeginUpload(peer, 100, 100, 100, 1);
  const uint64_t b = BeginUpload(peer, 100, 100, 100, 1);
  EXPECT_EQ(a, b);
}

TEST_F(UdpCapacityServerTest, SixteenSessionsPerAddress) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  std::vector<std::unique_ptr<Peer>> peers;
  int accepted = 0, refused = 0;
  for (int i = 0; i < kCapacityServerSessionsPerAddress + 2; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    memcpy(peers.back()->token, peer.token, sizeof peer.token);
    uint8_t req[kCapacityBeginUploadBytes];
    peers.back()->Send(req, WriteCapacityBeginUpload(req, sizeof req, kKey + i, peer.token, 100, 10, 100, 0));
    std::vector<uint8_t> d = peers.back()->Receive(2000);
    if (peers.back()->Type(d) == CAP_MSG_UPLOAD_ACCEPTED) ++accepted;
    if (peers.back()->Type(d) == CAP_MSG_ERROR) ++refused;
  }
  EXPECT_EQ(accepted, kCapacityServerSessionsPerAddress);
  EXPECT_EQ(refused, 2);
}

TEST_F(UdpCapacityServerTest, TerminateEndsRunningSessions) {
  Peer peer(port_);
  ASSERT_TRUE(peer.Info(kKey));
  const uint64_t id = BeginUpload(peer, 100, 10, 100, 1);  // 10 s + 60 s linger
  (void)id;
  uint8_t req[kCapacityBeginDownloadBytes];
  peer.Send(req, WriteCapacityBeginDownload(req, sizeof req, kKey, peer.token, 100, 10, 500));
  SleepMs(200);
  const uint32_t start = GetMsClock();
  EXPECT_EQ(TerminateUdpCapacityServer(server_), ERR_NONE);
  server_ = nullptr;
  EXPECT_LT(GetMsClock() - start, 3000u);
  ListenPortEntry entry{};
  EXPECT_FALSE(FindListenPort(port_, LISTEN_PROTOCOL_UDP, 0, &entry));
}

TEST(UdpCapacityServerPages, PageCountBounds) {
  EXPECT_EQ(CapacityResultPageCount(false, 500), 0u);
  EXPECT_EQ(CapacityResultPageCount(true, 0), 1u);
  EXPECT_EQ(CapacityResultPageCount(true, 300), 3u);
  EXPECT_EQ(CapacityResultPageCount(true, 125), 1u);
  EXPECT_EQ(CapacityResultPageCount(true, 126), 2u);
  EXPECT_EQ(CapacityResultPageCount(true, 1000000), 255u);
}

TEST(UdpCapacityServerControl, HooksStartMoveAndStopTheServer) {
  ServerModeHooks hooks{};
  FillUdpCapacityServerHooks(&hooks);
  ASSERT_NE(hooks.setUdpCapacityServerPort, nullptr);
  const uint16_t a = test_common::FreeLoopbackPort();
  hooks.setUdpCapacityServerPort(a);
  UdpCapacityServer* first = GetUdpCapacityServer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitUdpCapacityServerListening(first, 5000), a);
  hooks.setUdpCapacityServerPort(a);  // same port: kept
  EXPECT_EQ(GetUdpCapacityServer(), first);
  hooks.setUdpCapacityLimits(500, 0, 0);
  EXPECT_EQ(GetCapacityMaxPacketRate(), 500u);
  EXPECT_EQ(GetCapacityMaxTransfer(), kCapacityServerDefaultMaxTransfer);
  hooks.setUdpCapacityServerPort(0);
  EXPECT_EQ(GetUdpCapacityServer(), nullptr);
  ResetUdpCapacityLimits();
}

uint32_t ModeOn() { return SERVER_MODE_ON; }

// The server-mode controller on the stand-in's satellite configuration: started on its capacity
// port with its limits, moved when the port changes, stopped when capacity is no longer offered.
TEST(UdpCapacityServerControl, ServerModeStartsMovesAndStopsFromTheSatelliteConfiguration) {
  test_common::FreshEngineLog();
  ResetUdpCapacityLimits();
  ServerModeHooks hooks{};
  hooks.getServerMode = ModeOn;
  FillUdpCapacityServerHooks(&hooks);
  SetServerModeHooks(&hooks);
  const uint16_t first = test_common::FreeLoopbackPort(), second = test_common::FreeLoopbackPort();
  struct Step {
    const char* plugins;
    uint16_t port;
    uint16_t expected;  // 0: no server
  };
  const Step steps[] = {{"capacity", first, first}, {"capacity", second, second}, {"speed", second, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.plugins) + " " + std::to_string(step.port));
    peers::Standin standin({"--satellite-plugins", step.plugins, "--capacity-port", std::to_string(step.port),
                            "--capacity-maxpps", "777", "--capacity-maxbw", "888888", "--download-port", "0",
                            "--upload-port", "0"});
    ASSERT_TRUE(standin.ok());
    FillParentServer(INADDR_LOOPBACK, static_cast<uint16_t>(standin.port()), nullptr, "127.0.0.1");
    ResetServerModeController();
    ApplyServerMode();
    UdpCapacityServer* server = GetUdpCapacityServer();
    if (step.expected == 0) {
      EXPECT_EQ(server, nullptr);
      continue;
    }
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(WaitUdpCapacityServerListening(server, 5000), step.expected);
    EXPECT_EQ(GetCapacityMaxPacketRate(), 777u);
    EXPECT_EQ(GetCapacityMaxBandwidth(), 888888u);
    Peer peer(step.expected);
    EXPECT_TRUE(peer.Info(kKey));
    EXPECT_EQ(peer.maxPacketRate, 777u);
  }
  SetServerModeHooks(nullptr);
  SetUdpCapacityServerPort(0);
  ResetUdpCapacityLimits();
}

}  // namespace

namespace {

// A firewall probe that reaches the capacity port is echoed by the responder, and the port's
// own exchange goes on beside it.
TEST_F(UdpCapacityServerTest, FirewallProbesOnThePortAreEchoed) {
  Peer peer(port_);
  const char probe[] = "test,0";
  peer.Send(reinterpret_cast<const uint8_t*>(probe), sizeof probe - 1);
  const std::vector<uint8_t> echo = peer.Receive(2000);
  EXPECT_EQ(std::string(echo.begin(), echo.end()), probe);
  EXPECT_TRUE(peer.Info(0x1234));
}

}  // namespace
