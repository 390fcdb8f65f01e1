// The UDP capacity test end to end on loopback: the client against the engine's capacity server,
// with the stand-in test server for configuration and ticket; and against small fake servers that
// answer with the wrong key, stay silent or claim too many pages.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/measure/capacity_api.h"
#include "engine/measure/capacity_messages.h"
#include "engine/measure/capacity_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/peers/standin.h"

namespace {

struct RunResult {
  uint32_t state = 0;
  EngineError error = 0;
  uint32_t kbps = 0;
  int32_t qos = -1;
  uint32_t cycles = 0;
  uint32_t pairs = 0;
  uint32_t packetSize = 0;
  uint64_t lastMeasured = 0;
  uint32_t lastLoss = 0;
  uint32_t wrongKey = 0;
  std::string log;
};

// One bounded run: confirmations 1, a 1000 ms final stream.
RunResult RunCapacity(const std::string& server, int32_t direction, int32_t packetSize, uint32_t initialKbps,
              uint32_t maxKBps) {
  RunResult r;
  UdpCapacityTest* test = nullptr;
  EXPECT_EQ(CreateUdpCapacityTest(direction, &test, server.c_str(), packetSize, initialKbps, 0, 0, -1),
            ERR_NONE);
  if (test == nullptr) return r;
  SetUdpCapacityTestLossParams(test, 1, 200, 500, 100);
  SetUdpCapacityTestMaxDataRate(test, maxKBps);
  SetUdpCapacityTestFinalLength(test, 1000);
  StartUdpCapacityTest(test, 1);
  GetUdpCapacityTestStatus(test, &r.state);
  r.error = GetUdpCapacityTestBandwidth(test, &r.kbps, &r.qos, nullptr, nullptr);
  const uint64_t* t = nullptr;
  const uint64_t* m = nullptr;
  const uint32_t* l = nullptr;
  GetUdpCapacityTestCycleArrays(test, &t, &m, &l, &r.cycles);
  if (r.cycles > 0) {
    r.lastMeasured = m[r.cycles - 1];
    r.lastLoss = l[r.cycles - 1];
  }
  const DataTimePair* pairs = nullptr;
  GetUdpCapacityTestPacketTimes(test, &r.pairs, &pairs);
  GetUdpCapacityTestPacketSize(test, &r.packetSize);
  r.wrongKey = test->dropped.wrongKey.load();
  r.log = test_common::EngineLogText();
  DeleteUdpCapacityTest(test);
  return r;
}

class CapacityLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::FreshEngineLog(4 * 1024 * 1024);
    test_common::DirectEngineSettings();
    ClearServerConfigCache();
    ResetUdpCapacityLimits();
    ASSERT_EQ(StartUdpCapacityServer(&server_, 0, -1), ERR_NONE);
    port_ = WaitUdpCapacityServerListening(server_, 5000);
    ASSERT_NE(port_, 0);
    standin_ = std::make_unique<peers::Standin>(std::vector<std::string>{
        "--plugins", "speed,capacity", "--capacity-port", std::to_string(port_)});
    ASSERT_TRUE(standin_->ok());
  }
  void TearDown() override {
    standin_.reset();
    if (server_ != nullptr) TerminateUdpCapacityServer(server_);
    ClearServerConfigCache();
  }
  UdpCapacityServer* server_ = nullptr;
  uint16_t port_ = 0;
  std::unique_ptr<peers::Standin> standin_;
};

TEST_F(CapacityLoopback, DownloadReachesTheDataRateLimit) {
  // 2000 kB/s cap; the start is at the cap, so one search stream, then the final stream.
  RunResult r = RunCapacity(standin_->hostPort(), 0, 1000, 16000, 2000);
  ASSERT_EQ(r.state, TEST_STATE_COMPLETE) << r.log;
  EXPECT_EQ(r.error, ERR_NONE);
  EXPECT_GT(r.kbps, 14000u) << r.log;
  EXPECT_LT(r.kbps, 18000u) << r.log;
  EXPECT_GE(r.qos, 0);
  EXPECT_GE(r.cycles, 2u);
  EXPECT_EQ(r.pairs, 2000u);  // one pair per packet of the 1000 ms final stream at 2000 pps
  EXPECT_LE(r.lastLoss, 100u);
  EXPECT_EQ(r.wrongKey, 0u);
  EXPECT_NE(r.log.find("Bandwidth limit reached (16000000bps)"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("UDP downstream capacity is around"), std::string::npos);
}

TEST_F(CapacityLoopback, UploadReachesTheDataRateLimit) {
  RunResult r = RunCapacity(standin_->hostPort(), 1, 1000, 16000, 2000);
  ASSERT_EQ(r.state, TEST_STATE_COMPLETE) << r.log;
  EXPECT_GT(r.kbps, 14000u) << r.log;
  EXPECT_LT(r.kbps, 18000u) << r.log;
  EXPECT_GE(r.qos, 0);
  EXPECT_EQ(r.pairs, 2000u);
  EXPECT_NE(r.log.find("Results downloaded ok"), std::string::npos);
  EXPECT_NE(r.log.find("UDP upstream capacity is around"), std::string::npos);
}

TEST_F(CapacityLoopback, PacketSizeZeroUsesThreeHundredAndLargeOnesAreHeld) {
  UdpCapacityTest* test = nullptr;
  ASSERT_EQ(CreateUdpCapacityTest(0, &test, standin_->hostPort().c_str(), 0, 1000, 0, 0, -1), ERR_NONE);
  uint32_t size = 0;
  GetUdpCapacityTestPacketSize(test, &size);
  EXPECT_EQ(size, 300u);
  DeleteUdpCapacityTest(test);
  const int32_t sizes[][2] = {{10, 46}, {46, 46}, {1500, 1500}, {9000, 1500}, {-5, 46}};
  for (const auto& s : sizes) {
    ASSERT_EQ(CreateUdpCapacityTest(1, &test, standin_->hostPort().c_str(), s[0], 1000, 0, 0, -1), ERR_NONE);
    GetUdpCapacityTestPacketSize(test, &size);
    EXPECT_EQ(size, static_cast<uint32_t>(s[1])) << s[0];
    DeleteUdpCapacityTest(test);
  }
}

TEST_F(CapacityLoopback, StartWhileRunningAndTerminate) {
  UdpCapacityTest* test = nullptr;
  ASSERT_EQ(CreateUdpCapacityTest(0, &test, standin_->hostPort().c_str(), 1000, 1000, 0, 0, -1), ERR_NONE);
  SetUdpCapacityTestLossParams(test, 2, 200, 500, 100);
  ASSERT_EQ(StartUdpCapacityTest(test, 0), ERR_NONE);
  SleepMs(300);
  EXPECT_EQ(StartUdpCapacityTest(test, 0), ERR_TEST_BUSY);
  const uint32_t start = GetMsClock();
  TerminateUdpCapacityTest(test);
  EXPECT_LT(GetMsClock() - start, 2500u);
  uint32_t state = 0;
  GetUdpCapacityTestStatus(test, &state);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  EXPECT_EQ(GetUdpCapacityTestBandwidth(test, nullptr, nullptr, nullptr, nullptr), ERR_NO_DATA);
  DeleteUdpCapacityTest(test);
}

// A fake capacity service on its own socket, answering with a script.
class FakeService {
 public:
  using Answer = std::function<void(int fd, const sockaddr_in& from, const std::vector<uint8_t>& in)>;
  explicit FakeService(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = test_common::LoopbackAddress(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port = static_cast<uint16_t>(test_common::BoundPort(fd_));
    thread_ = std::thread([this] {
      std::vector<uint8_t> b(4096);
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) answer_(fd_, from, std::vector<uint8_t>(b.begin(), b.begin() + n));
      }
    });
  }
  ~FakeService() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Reply(int fd, const sockaddr_in& to, const uint8_t* data, int32_t n) {
  sendto(fd, data, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

TEST(CapacityFakeServer, WrongKeyInfoRepliesAreDroppedAndTheWaitGoesOn) {
  test_common::FreshEngineLog(1024 * 1024);
  test_common::DirectEngineSettings();
  ClearServerConfigCache();
  std::atomic<int> infos{0};
  FakeService fake([&](int fd, const sockaddr_in& from, const std::vector<uint8_t>& in) {
    CapacityHead h{};
    if (!ParseCapacityHead(in.data(), in.size(), &h)) return;
    uint8_t token[kCapacityTokenBytes] = {};
    uint8_t out[64];
    if (h.type == CAP_MSG_INFO_REQUEST) {
      ++infos;
      // First a reply with another key and a cut one, then the real one; the limits make every
      // stream too slow, so the test then fails cleanly.
      Reply(fd, from, out, WriteCapacityInfoReply(out, sizeof out, h.key ^ 1, token, 1000, 1000, 1));
      Reply(fd, from, out, WriteCapacityInfoReply(out, sizeof out, h.key, token, 1000, 1000, 1) - 5);
      Reply(fd, from, out, WriteCapacityInfoReply(out, sizeof out, h.key, token, 100000, 100, 1));
    }
  });
  peers::Standin standin({"--plugins", "capacity", "--capacity-port", std::to_string(fake.port)});
  ASSERT_TRUE(standin.ok());
  UdpCapacityTest* test = nullptr;
  ASSERT_EQ(CreateUdpCapacityTest(0, &test, standin.hostPort().c_str(), 1000, 1000, 0, 0, -1), ERR_NONE);
  StartUdpCapacityTest(test, 1);
  uint32_t state = 0;
  GetUdpCapacityTestStatus(test, &state);
  EXPECT_EQ(infos.load(), 1);  // the first try succeeded despite the two bad replies
  EXPECT_EQ(test->dropped.wrongKey.load(), 1u);
  EXPECT_EQ(test->dropped.tooShort.load(), 1u);
  EXPECT_EQ(test->maxBandwidth, 100u);
  // 100 B/s with 1000-byte packets: "Packet rate too low", state 8 with a code that is not 0.
  EXPECT_EQ(state, TEST_STATE_FAILED);
  EXPECT_EQ(GetUdpCapacityTestBandwidth(test, nullptr, nullptr, nullptr, nullptr), ERR_NO_DATA);
  EXPECT_NE(test_common::EngineLogText().find("Packet rate too low - test failed"), std::string::npos);
  DeleteUdpCapacityTest(test);
  ClearServerConfigCache();
}

TEST(CapacityFakeServer, ResultPagesBeyondThePacketCountAreNotFetched) {
  test_common::FreshEngineLog(1024 * 1024);
  test_common::DirectEngineSettings();
  ClearServerConfigCache();
  std::atomic<int> pageRequests{0};
  std::atomic<int> highestPage{0};
  FakeService fake([&](int fd, const sockaddr_in& from, const std::vector<uint8_t>& in) {
    CapacityHead h{};
    if (!ParseCapacityHead(in.data(), in.size(), &h)) return;
    uint8_t token[kCapacityTokenBytes] = {};
    uint8_t out[kCapacityResultPageMax];
    if (h.type == CAP_MSG_INFO_REQUEST)
      Reply(fd, from, out, WriteCapacityInfoReply(out, sizeof out, h.key, token, 100000000, 20000, 10000));
    if (h.type == CAP_MSG_BEGIN_UPLOAD)
      Reply(fd, from, out, WriteCapacityUploadAccepted(out, sizeof out, h.key, 42));
    if (h.type == CAP_MSG_RESULT_REQUEST) {
      CapacityUploadRef ref{};
      ParseCapacityUploadRef(in.data(), in.size(), false, &ref);
      ++pageRequests;
      if (ref.page > highestPage.load()) highestPage.store(ref.page);
      // 255 pages, a loss beyond 100 %, a first index near 2^32 and pairs past the count.
      int32_t n = WriteCapacityResultPageHead(out, sizeof out, h.key, 1000, 20000, 30000, ref.page, 255,
                                              0xFFFFFFF0u, 0xFFFFFFF0u + ref.page);
      for (int i = 0; i < 125; ++i) n = AppendCapacityResultPair(out, sizeof out, n, i, 100);
      Reply(fd, from, out, n);
    }
  });
  peers::Standin standin({"--plugins", "capacity", "--capacity-port", std::to_string(fake.port)});
  ASSERT_TRUE(standin.ok());
  UdpCapacityTest* test = nullptr;
  // 20000 B/s with 1000-byte packets: 20 pps, 40 packets per search stream: at most 1 page.
  ASSERT_EQ(CreateUdpCapacityTest(1, &test, standin.hostPort().c_str(), 1000, 160, 0, 0, -1), ERR_NONE);
  SetUdpCapacityTestLossParams(test, 1, 100, 500, 100);
  SetUdpCapacityTestFinalLength(test, 1000);
  StartUdpCapacityTest(test, 1);
  uint32_t state = 0;
  GetUdpCapacityTestStatus(test, &state);
  EXPECT_EQ(highestPage.load(), 0);
  // Loss clamped to 100 %: the search treats every stream as lost and ends too low.
  uint64_t target = 0, measured = 0;
  uint32_t loss = 0;
  uint32_t count = 0;
  GetUdpCapacityTestCycleCount(test, &count);
  if (count > 0) {
    GetUdpCapacityTestCycle(test, 0, &target, &measured, &loss);
    EXPECT_EQ(loss, 10000u);
  }
  EXPECT_EQ(state, TEST_STATE_FAILED);
  DeleteUdpCapacityTest(test);
  ClearServerConfigCache();
}

}  // namespace
