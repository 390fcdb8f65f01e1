// The scheduler with the clock injected and runs stubbed: the interval grid (also across a
// wrap of the 32-bit clock), one run at a time outside simultaneous mode, finite counts, and a
// task that waits in admission is never started twice; every pass runs the server-mode
// controller, and a parent that accepts and never answers holds a pass at most 15 s.
#include "engine/agent/remote/scheduler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/task_records.h"
#include "engine/agent/remote/task_runner.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/server_config.h"

namespace {

std::atomic<uint32_t> gNow{0};
uint32_t FakeClock() { return gNow.load(); }

std::mutex gLock;
std::vector<std::string> gStarted;  // ids in start order
std::atomic<int32_t> gSimultaneous{0};
std::atomic<int32_t> gConfigOk{1};
std::atomic<int32_t> gErrors{0};

void RecordStart(TestDefinition* task) {
  std::lock_guard<std::mutex> guard(gLock);
  gStarted.push_back(task->spec.id);
}
// A run that stays in progress until Finish.
void BusyStart(TestDefinition* task) {
  RecordStart(task);
  task->runState.store(TASK_RUN_STARTING);
  GetJqnContext().runsInProgress.fetch_add(1);
}
void Finish(TestDefinition* task) {
  task->runState.store(0);
  GetJqnContext().runsInProgress.fetch_sub(1);
}
void InlineStart(TestDefinition* task) {
  RecordStart(task);
  StartTaskRun(task, 0);
}
void ThreadStart(TestDefinition* task) {
  RecordStart(task);
  StartTaskRun(task, 1);
}

int32_t One() { return 1; }
int32_t Simultaneous() { return gSimultaneous.load(); }
void NoAuth() {}
int32_t NoRefresh(const char*) { return 1; }
int32_t Config(ServerRecord*) { return gConfigOk.load(); }
void CountError(TestDefinition*, const char*) { ++gErrors; }
int32_t Admit(TestDefinition*) { return 1; }
std::vector<std::string> gCalls;  // outside calls of the passes, in order
void AuthCall() {
  std::lock_guard<std::mutex> guard(gLock);
  gCalls.push_back("auth");
}
void ServerModeCall() {
  std::lock_guard<std::mutex> guard(gLock);
  gCalls.push_back("mode");
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetJqnContext();
    ResetSchedulerCursor();
    SetStopAll(0);
    gNow = 100000;
    SetMsClockSourceForTest(FakeClock);
    gStarted.clear();
    gSimultaneous = 0;
    gConfigOk = 1;
    gErrors = 0;
    gCalls.clear();
    UseStart(BusyStart);
    SetTaskAdmitForTest(Admit);
    for (uint32_t p = 0; p < kTaskPluginCount; ++p) SetTaskPluginEntryForTest(p, Noop);
    GetJqnContext().flags.store(JQN_FLAG_INITIALISED);
    SetParentServer("127.0.0.1:1", nullptr);  // notices go nowhere
  }
  void TearDown() override {
    SetSchedulerHooksForTest(nullptr);
    SetTaskAdmitForTest(nullptr);
    for (uint32_t p = 0; p < kTaskPluginCount; ++p) SetTaskPluginEntryForTest(p, nullptr);
    ResetJqnContext();
    SetMsClockSourceForTest(nullptr);
  }
  static void Noop(TestDefinition*) {}
  void UseStart(void (*start)(TestDefinition*)) {
    SchedulerHooks hooks{};
    hooks.authTimer = AuthCall;
    hooks.refreshTasks = NoRefresh;
    hooks.getServerConfig = Config;
    hooks.startRun = start;
    hooks.postError = CountError;
    hooks.simultaneous = Simultaneous;
    hooks.parentConfigured = One;
    hooks.serverMode = ServerModeCall;
    SetSchedulerHooksForTest(&hooks);
  }
  TestDefinition* AddTask(int slot, const char* id, uint32_t type, uint32_t intervalMs,
                          uint16_t count = 0) {
    TestDefinition* task = CreateTestDefinition();
    task->spec.id = id;
    task->spec.flags = TASK_FLAG_RUN_NOW | type;
    task->spec.intervalMs = intervalMs;
    task->spec.count = count;
    task->spec.remaining = static_cast<int16_t>(count);
    task->spec.steps[0] = 1u << PLUGIN_ACTIONS;
    GetJqnContext().slots[slot] = task;
    return task;
  }
  size_t Starts() {
    std::lock_guard<std::mutex> guard(gLock);
    return gStarted.size();
  }
};

TEST(IntervalGrid, LatestPointAtOrBeforeNow) {
  struct Case {
    uint32_t tick, interval, now, expected;
  } cases[] = {
      {1000, 5000, 6000, 6000},            // exactly one interval behind: one step, no second run
      {1000, 5000, 5999, 1000},            // not yet due
      {1000, 5000, 1000 + 3 * 5000 + 200, 16000},  // a run over three intervals
      {0xFFFFF000u, 0x2000u, 0x1800u, 0x1000u},    // across the wrap
      {0xFFFFFC18u, 1000, 1024, 1000},
      {5, 0, 77, 77},                      // interval 0: now
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdvanceIntervalTick(c.tick, c.interval, c.now), c.expected)
        << c.tick << " " << c.interval << " " << c.now;
  }
}

TEST_F(SchedulerTest, TwoContinuousTasksNeverOverlap) {
  TestDefinition* a = AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 60000);
  TestDefinition* b = AddTask(1, "B2", TASK_TYPE_CONTINUOUS, 60000);
  SchedulerPass();
  ASSERT_EQ(Starts(), 1u);
  for (int i = 0; i < 5; ++i) {
    gNow += 1000;
    SchedulerPass();
  }
  EXPECT_EQ(Starts(), 1u) << "a second run started while one was in progress";
  Finish(a);
  gNow += 1000;
  SchedulerPass();
  ASSERT_EQ(Starts(), 2u);
  EXPECT_EQ(gStarted[1], "B2");
  Finish(b);
  gNow += 1000;
  SchedulerPass();
  EXPECT_EQ(Starts(), 2u) << "both are inside their interval";
}

TEST_F(SchedulerTest, LongRunLandsOnLatestGridPointAndOneIntervalRunsOnce) {
  TestDefinition* a = AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 5000);
  SchedulerPass();
  ASSERT_EQ(Starts(), 1u);
  const uint32_t origin = 100000;
  EXPECT_EQ(a->lastRunTick, origin);
  gNow = 100000 + 3 * 5000 + 400;  // the run held three intervals
  Finish(a);
  SchedulerPass();
  ASSERT_EQ(Starts(), 2u);
  EXPECT_EQ(a->lastRunTick, origin + 15000);
  Finish(a);
  gNow = origin + 20000;  // exactly one interval later
  SchedulerPass();
  ASSERT_EQ(Starts(), 3u);
  EXPECT_EQ(a->lastRunTick, origin + 20000);
  Finish(a);
  SchedulerPass();
  EXPECT_EQ(Starts(), 3u) << "a tick one interval behind must not give a second run";
}

// Passes on a 1000 ms grid, each reading the clock a little later than the one before (the
// first read 6 ms late, later ones less): every run still starts at the pass of its grid point.
TEST_F(SchedulerTest, GridPointsFallOnTheirPass) {
  TestDefinition* a = AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 30000);
  std::vector<uint32_t> starts;
  for (uint32_t pass = 0; pass <= 95; ++pass) {
    gNow = 100000 + pass * 1000 + (6 - pass % 7);  // wake latency of a few ms, varying
    size_t before = Starts();
    SchedulerPass(100000 + pass * 1000);
    if (Starts() != before) {
      starts.push_back(pass);
      Finish(a);
    }
  }
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 30, 60, 90}));
}

TEST_F(SchedulerTest, PassTickKeepsEachRunOnTheDeadlineOfItsGridPoint) {
  // The first pass reads the clock 40 ms after its deadline (its parent exchange), later ones
  // 2 ms: every run still starts at the pass due on its grid point, not one pass later.
  TestDefinition* a = AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 5000);
  gNow = 100040;
  SchedulerPass(100000);
  ASSERT_EQ(Starts(), 1u);
  EXPECT_EQ(a->lastRunTick, 100000u);
  Finish(a);
  for (uint32_t k = 1; k <= 10; ++k) {
    gNow = 100000 + 1000 * k + 2;
    SchedulerPass(100000 + 1000 * k);
    EXPECT_EQ(Starts(), 1u + k / 5) << "pass " << k;
    if (k % 5 == 0) Finish(a);
  }
  EXPECT_EQ(a->lastRunTick, 110000u);
  // A pass that reads the clock a whole pass after its deadline judges by the clock.
  gNow = 115000 + 1500;
  SchedulerPass(114000);
  EXPECT_EQ(Starts(), 4u);
  EXPECT_EQ(a->lastRunTick, 115000u);
}

TEST_F(SchedulerTest, ClockNearWrapKeepsTheGrid) {
  gNow = 0xFFFFFFFFu - 2500;
  TestDefinition* a = AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 5000);
  SchedulerPass();
  ASSERT_EQ(Starts(), 1u);
  Finish(a);
  for (int i = 0; i < 4; ++i) {
    gNow += 1000;  // wraps after the third step
    SchedulerPass();
  }
  EXPECT_EQ(Starts(), 1u);
  gNow += 1000;  // five seconds after the first run
  SchedulerPass();
  EXPECT_EQ(Starts(), 2u);
  EXPECT_EQ(a->lastRunTick, (0xFFFFFFFFu - 2500) + 5000u);
}

TEST_F(SchedulerTest, FiniteCountThreeRunsThriceThenFinished) {
  UseStart(InlineStart);
  TestDefinition* a = AddTask(0, "F1", TASK_TYPE_FINITE, 2000, 3);
  for (int i = 0; i < 12; ++i) {
    SchedulerPass();
    gNow += 1000;
  }
  EXPECT_EQ(Starts(), 3u);
  EXPECT_EQ(a->spec.remaining, 0);
  EXPECT_EQ(a->spec.runsDone, 3u);
  EXPECT_EQ(GetTaskRunStatus(), RUN_STATUS_FINISHED);
  EXPECT_EQ(AreAllTasksComplete(), 1);
}

TEST_F(SchedulerTest, UnreachableServerCostsARunAndPostsOneError) {
  gConfigOk = 0;
  TestDefinition* a = AddTask(0, "F1", TASK_TYPE_FINITE, 60000, 2);
  SchedulerPass();
  EXPECT_EQ(Starts(), 0u);
  EXPECT_EQ(gErrors.load(), 1);
  EXPECT_EQ(a->spec.remaining, 1);
  EXPECT_EQ(a->spec.runsDone, 1u);
}

TEST_F(SchedulerTest, NoParentRunsNothing) {
  SchedulerHooks hooks{};
  hooks.authTimer = NoAuth;
  hooks.startRun = BusyStart;
  hooks.simultaneous = Simultaneous;
  SetSchedulerHooksForTest(&hooks);
  SetParentServer("NONE", nullptr);
  AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 1000);
  SchedulerPass();
  EXPECT_EQ(IsParentConfigured(), 0);
  EXPECT_EQ(Starts(), 0u);
}

// Simultaneous mode: a type-5 task waiting five seconds for its ticket is due at every pass;
// the busy mark set before the thread starts keeps it to one run.
std::atomic<int32_t> gAdmitted{0};
std::atomic<bool> gRelease{false};
int32_t SlowAdmit(TestDefinition*) {
  ++gAdmitted;
  for (int i = 0; i < 500 && !gRelease.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

TEST_F(SchedulerTest, SimultaneousInfiniteTaskWaitingForTicketStartsOnce) {
  gSimultaneous = 1;
  gRelease = false;
  gAdmitted = 0;
  UseStart(ThreadStart);
  SetTaskAdmitForTest(SlowAdmit);
  TestDefinition* a = AddTask(0, "I1", TASK_TYPE_INFINITE, 0);
  for (int i = 0; i < 5; ++i) {
    SchedulerPass();
    gNow += 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Starts(), 1u);
  gRelease = true;
  for (int i = 0; i < 500 && GetJqnContext().runsInProgress.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
  EXPECT_EQ(gAdmitted.load(), 1);
  EXPECT_EQ(a->runState.load(), 0u);
}

TEST_F(SchedulerTest, StopAllEndsAWaitAndThePass) {
  SetStopAll(1);
  uint32_t start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch()).count());
  SetMsClockSourceForTest(nullptr);
  EXPECT_EQ(SleepUnlessStopAll(600000), 0);
  uint32_t spent = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch()).count()) - start;
  EXPECT_LT(spent, 1500u);
  SetMsClockSourceForTest(FakeClock);
  // A pass with runs in progress keeps stop-all, and starts nothing.
  GetJqnContext().runsInProgress.store(1);
  AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 1000);
  gSimultaneous = 1;
  SchedulerPass();
  EXPECT_EQ(Starts(), 0u);
  GetJqnContext().runsInProgress.store(0);
  SetStopAll(0);
}

TEST_F(SchedulerTest, EveryPassRunsTheServerModeControllerAfterTheAuthorisation) {
  AddTask(0, "A1", TASK_TYPE_CONTINUOUS, 60000);
  for (int i = 0; i < 3; ++i) {
    SchedulerPass();
    gNow += 1000;
  }
  {
    std::lock_guard<std::mutex> guard(gLock);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"auth", "mode", "auth", "mode", "auth", "mode"}));
    gCalls.clear();
  }
  // A pass that ends for want of a parent runs neither.
  SchedulerHooks hooks{};
  hooks.authTimer = AuthCall;
  hooks.serverMode = ServerModeCall;
  hooks.simultaneous = Simultaneous;
  SetSchedulerHooksForTest(&hooks);
  SetParentServer("NONE", nullptr);
  SchedulerPass();
  std::lock_guard<std::mutex> guard(gLock);
  EXPECT_TRUE(gCalls.empty());
}

// A peer that accepts connections and never answers (nor closes them).
class StallPeer {
 public:
  StallPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i < 1000 && !stop_.load(); ++i) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        std::lock_guard<std::mutex> guard(lock_);
        held_.push_back(c);
      }
    });
  }
  ~StallPeer() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    for (int c : held_) close(c);
  }
  uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> held_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int32_t CountContent(SocketRecord*, void*) { return 0; }

// The cap bounds a GET whatever its own timeout, and a POST's reply wait; scopes nest.
TEST(HttpTimeCap, AStalledPeerEndsAtTheCap) {
  StallPeer peer;
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(GetHttpTimeCapMs(), 0u);
  {
    HttpTimeCapScope outer(1500);
    {
      HttpTimeCapScope looser(20000);
      EXPECT_EQ(GetHttpTimeCapMs(), 1500u) << "the tighter cap holds";
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/x", nullptr, nullptr, 1, nullptr, 60000), 0);
    double get = SecondsSince(start);
    EXPECT_GE(get, 1.3);
    EXPECT_LT(get, 4.0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpPost("127.0.0.1", peer.port(), "/y", CountContent, nullptr, nullptr, nullptr), 0);
    double post = SecondsSince(start);
    EXPECT_GE(post, 1.3);
    EXPECT_LT(post, 4.0);
  }
  EXPECT_EQ(GetHttpTimeCapMs(), 0u);
  EXPECT_GE(peer.Accepted(), 2u);
}

int32_t gPassCap = -1;
void RecordCap() { gPassCap = static_cast<int32_t>(GetHttpTimeCapMs()); }

TEST_F(SchedulerTest, AStalledParentHoldsAPassAtMostTheRequestLimit) {
  // Under the pass every exchange is capped; the cap ends with the pass.
  SchedulerHooks hooks{};
  hooks.authTimer = RecordCap;
  hooks.refreshTasks = NoRefresh;
  hooks.simultaneous = Simultaneous;
  hooks.parentConfigured = One;
  hooks.serverMode = ServerModeCall;
  SetSchedulerHooksForTest(&hooks);
  SchedulerPass();
  EXPECT_EQ(gPassCap, static_cast<int32_t>(kParentRequestLimitMs));
  EXPECT_EQ(GetHttpTimeCapMs(), 0u);

  // The real authorisation against a parent that never answers, on the real clock. The
  // statistics' DNS probe goes to a closed loopback port.
  StallPeer peer;
  ASSERT_NE(peer.port(), 0);
  setenv("LPA_NETSTATS_DNS_SERVER", "127.0.0.1:9", 1);
  SetMsClockSourceForTest(nullptr);
  ResetRemoteProtocol();
  SetParentServer(peer.hostPort().c_str(), nullptr);
  hooks.authTimer = nullptr;
  SetSchedulerHooksForTest(&hooks);
  auto start = std::chrono::steady_clock::now();
  SchedulerPass();
  double spent = SecondsSince(start);
  unsetenv("LPA_NETSTATS_DNS_SERVER");
  EXPECT_GE(peer.Accepted(), 1u);
  EXPECT_GE(spent, kParentRequestLimitMs / 1000.0 - 1.0);
  EXPECT_LT(spent, kParentRequestLimitMs / 1000.0 + 6.0) << "a stalled parent held the pass";
  EXPECT_EQ(GetRemoteAuthState().authorised, 0);
  ResetRemoteProtocol();
}

}  // namespace
