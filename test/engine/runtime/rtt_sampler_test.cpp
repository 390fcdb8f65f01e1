#include "engine/runtime/rtt_sampler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/config_record.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"

namespace {

// A loopback listener that accepts and holds every connection. At each accept it checks whether
// an earlier connection has already been closed by the peer.
class HoldingListener {
 public:
  explicit HoldingListener(std::function<void(int)> onAccept = nullptr)
      : onAccept_(std::move(onAccept)) {
    fd_ = test_common::ListenLoopback(0, 64);
    port_ = static_cast<uint16_t>(test_common::BoundPort(fd_));
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingListener() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(accepted_.size());
  }
  // Accept number (from 1) at which an earlier connection was first seen closed; 0 = never.
  int closedSeenAt() const { return closedSeenAt_; }
  // Waits (bounded) until n connections were accepted.
  bool WaitAccepted(int n) {
    for (int i = 0; i < 500 && accepted() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return accepted() >= n;
  }
  // Waits (bounded) until the peer closed every accepted connection.
  bool AllClosedByPeer() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c : accepted_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      char byte;
      if (recv(c, &byte, 1, MSG_DONTWAIT) != 0) return false;
    }
    return true;
  }

 private:
  void Run() {
    for (int i = 0; i < 2000 && !stop_; ++i) {  // at most 20 s
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int earlier : accepted_) {
          pollfd q{earlier, POLLIN, 0};
          if (poll(&q, 1, 0) > 0 && closedSeenAt_ == 0) {
            closedSeenAt_ = static_cast<int>(accepted_.size()) + 1;
          }
        }
        accepted_.push_back(c);
        n = static_cast<int>(accepted_.size());
      }
      if (onAccept_) onAccept_(n);
    }
  }

  std::function<void(int)> onAccept_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closedSeenAt_{0};
  std::mutex mutex_;
  std::vector<int> accepted_;
};

struct SetDeleter {
  void operator()(RttSamples* s) const { DeleteRttSamples(s); }
};
using SetPtr = std::unique_ptr<RttSamples, SetDeleter>;

SetPtr MakeSet(std::vector<int32_t> samples, int32_t min, int32_t avg, int32_t max) {
  SetPtr set(CreateRttSamples(static_cast<int32_t>(samples.size())));
  for (size_t i = 0; i < samples.size(); ++i) set->samples[i] = samples[i];
  set->minimum = min;
  set->average = avg;
  set->maximum = max;
  set->routeSpeed = RttToRouteSpeed(min);
  return set;
}

class RttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    test_common::FreshEngineLog();
  }
};

TEST(RttFigures, RouteSpeedTable) {
  struct Case {
    int32_t rtt, kbps;
  } cases[] = {{1, 524280}, {10, 52428}, {3, 174760}, {0, 0}, {-1, 0}, {524280, 1}, {2000000, 0}};
  for (const Case& c : cases) EXPECT_EQ(RttToRouteSpeed(c.rtt), c.kbps) << c.rtt;
}

TEST(RttFigures, CreateBounds) {
  EXPECT_EQ(CreateRttSamples(-1), nullptr);
  EXPECT_EQ(CreateRttSamples(kRttMaxSamples + 1), nullptr);
  SetPtr empty(CreateRttSamples(0));
  ASSERT_NE(empty, nullptr);
  SetPtr set(CreateRttSamples(3));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->count, 3);
  EXPECT_EQ(set->samples[2], 0);
  EXPECT_EQ(set->minimum, -1);
  EXPECT_EQ(set->average, -1);
  EXPECT_EQ(set->maximum, -1);
  EXPECT_EQ(set->routeSpeed, 0);
  DeleteRttSamples(nullptr);
}

TEST(RttFigures, MergeIgnoresFailedSamplesAndUnsetMinima) {
  SetPtr a = MakeSet({10, 20, 30}, 10, 20, 30);
  SetPtr b = MakeSet({40, 50}, 40, 45, 50);
  SetPtr merged(MergeRttSamples(a.get(), b.get()));
  ASSERT_NE(merged, nullptr);
  ASSERT_EQ(merged->count, 5);
  EXPECT_EQ(std::vector<int32_t>(merged->samples, merged->samples + 5),
            (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(merged->average, 30);
  EXPECT_EQ(merged->minimum, 10);
  EXPECT_EQ(merged->maximum, 50);
  EXPECT_EQ(merged->routeSpeed, 52428);

  SetPtr failed = MakeSet({-1, -1}, -1, -1, -1);
  SetPtr good = MakeSet({5, 8}, 5, 6, 8);
  merged.reset(MergeRttSamples(failed.get(), good.get()));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->count, 4);
  EXPECT_EQ(merged->minimum, 5);
  EXPECT_EQ(merged->average, 6);
  EXPECT_EQ(merged->maximum, 8);
  EXPECT_EQ(merged->routeSpeed, RttToRouteSpeed(5));

  merged.reset(MergeRttSamples(failed.get(), failed.get()));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->minimum, -1);
  EXPECT_EQ(merged->average, -1);
  EXPECT_EQ(merged->maximum, -1);
  EXPECT_EQ(merged->routeSpeed, 0);
  EXPECT_EQ(MergeRttSamples(nullptr, good.get()), nullptr);
  EXPECT_EQ(MergeRttSamples(good.get(), nullptr), nullptr);
}

TEST_F(RttTest, PrintFormat) {
  SetPtr set = MakeSet({10, 20}, 10, 15, 20);
  PrintRttSamples("Upload RTT", set.get());
  EXPECT_NE(test_common::EngineLogText().find("Upload RTT: 2 samples\n   10ms\n   20ms\n"
                           "Min=10ms, Max=20ms, Avg=15ms. Route speed=52428Kbps\n"),
            std::string::npos)
      << test_common::EngineLogText();
}

TEST_F(RttTest, SamplesAgainstALoopbackListenerStayOpenUntilDone) {
  HoldingListener listener;
  SetPtr set(CreateRttSamples(5));
  ASSERT_EQ(RunRttTest("127.0.0.1", listener.port(), 80, 1, set.get(), nullptr), 0);
  for (int i = 0; i < 5; ++i) EXPECT_GE(set->samples[i], 1) << i;
  EXPECT_GE(set->minimum, 1);
  EXPECT_LE(set->minimum, set->average);
  EXPECT_LE(set->average, set->maximum);
  EXPECT_EQ(set->routeSpeed, RttToRouteSpeed(set->minimum));
  EXPECT_TRUE(listener.WaitAccepted(5));
  EXPECT_EQ(listener.accepted(), 5);
  // The run closes everything right after the last connect, so only the accepts before the
  // last one can tell; at those every earlier connection must still be open.
  int closedAt = listener.closedSeenAt();
  EXPECT_TRUE(closedAt == 0 || closedAt == 5) << "a connection was closed before sample " << closedAt;
  EXPECT_TRUE(listener.AllClosedByPeer());
  EXPECT_EQ(test_common::EngineLogText().find("Switching to HTTP"), std::string::npos);
}

TEST_F(RttTest, ClosedTestPortFallsBackToTheHttpPort) {
  HoldingListener http;
  uint16_t closed = test_common::FreeLoopbackPort();
  SetPtr set(CreateRttSamples(3));
  ASSERT_EQ(RunRttTest("localhost", closed, http.port(), 1, set.get(), nullptr), 0);
  std::string log = test_common::EngineLogText();
  EXPECT_NE(log.find("Rtt test failed to 127.0.0.1 port " + std::to_string(closed) +
                     ". Switching to HTTP\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(test_common::CountOf(log, "Switching to HTTP"), 1);
  EXPECT_EQ(log.find("Failed to open socket"), std::string::npos);
  EXPECT_TRUE(http.WaitAccepted(3));
  EXPECT_EQ(http.accepted(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_GE(set->samples[i], 1) << i;
  EXPECT_GE(set->minimum, 1);
}

TEST_F(RttTest, NoSuccessfulConnectLeavesFiguresUnset) {
  uint16_t closed = test_common::FreeLoopbackPort();
  struct Case {
    uint8_t fallback;
    uint16_t httpPort;
  } cases[] = {{0, test_common::FreeLoopbackPort()}, {1, closed}, {1, test_common::FreeLoopbackPort()}};
  for (const Case& c : cases) {
    ResetLog(0, nullptr);
    SetPtr set(CreateRttSamples(3));
    set->minimum = set->average = set->maximum = 77;
    set->routeSpeed = 77;
    ASSERT_EQ(RunRttTest("127.0.0.1", closed, c.httpPort, c.fallback, set.get(), nullptr), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set->samples[i], -1);
    EXPECT_EQ(set->minimum, -1);
    EXPECT_EQ(set->average, -1);
    EXPECT_EQ(set->maximum, -1);
    EXPECT_EQ(set->routeSpeed, 0);
    std::string log = test_common::EngineLogText();
    EXPECT_EQ(test_common::CountOf(log, "Rtt Test: Failed to open socket\n"), 3);
    bool switched = c.fallback != 0 && c.httpPort != closed;
    EXPECT_EQ(log.find("Switching to HTTP") != std::string::npos, switched);
  }
}

TEST_F(RttTest, StopBetweenSamplesKeepsTheSamplesTaken) {
  std::atomic<uint8_t> stop{0};
  HoldingListener listener([&](int n) {
    if (n == 1) stop = 1;
  });
  SetPtr set(CreateRttSamples(10));
  ASSERT_EQ(RunRttTest("127.0.0.1", listener.port(), 80, 1, set.get(), &stop), ERR_TERMINATED);
  EXPECT_GE(set->samples[0], 1);
  int taken = 0;
  while (taken < 10 && set->samples[taken] >= 1) ++taken;
  EXPECT_LT(taken, 10);
  for (int i = taken; i < 10; ++i) EXPECT_EQ(set->samples[i], -1) << i;
  EXPECT_TRUE(listener.WaitAccepted(taken));
  EXPECT_EQ(listener.accepted(), taken);
  EXPECT_GE(set->minimum, 1);
  EXPECT_TRUE(listener.AllClosedByPeer());

  // A stop set before the run takes nothing.
  SetPtr none(CreateRttSamples(3));
  EXPECT_EQ(RunRttTest("127.0.0.1", listener.port(), 80, 1, none.get(), &stop), ERR_TERMINATED);
  EXPECT_EQ(none->samples[0], -1);
  EXPECT_EQ(none->minimum, -1);
}

TEST_F(RttTest, UnresolvableHost) {
  SetPtr set(CreateRttSamples(2));
  EXPECT_EQ(RunRttTest("", 80, 80, 1, set.get(), nullptr), ERR_DNS_LOOKUP);
  EXPECT_NE(test_common::EngineLogText().find("Rtt test: DNS lookup failed\n"), std::string::npos);
  EXPECT_EQ(RunRttTest("127.0.0.1", 80, 80, 1, nullptr, nullptr), ERR_INVALID_PARAM);
}

}  // namespace
