#include "engine/runtime/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/runtime/log.h"

namespace {

TEST(Identity, ErrorTexts) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {ERR_NONE, "No Error"},
      {ERR_TEST_BUSY, "Test Busy"},
      {-2, "Unknown Error"},
      {ERR_INVALID_HANDLE, "Invalid Handle"},
      {ERR_NO_RESOURCE, "Failed to allocate resource"},
      {ERR_SERVER_UNREACHABLE, "Server Unreachable"},
      {ERR_SOCKET_OPEN, "Failed to open socket"},
      {ERR_NO_DATA, "No data"},
      {ERR_SERVER_BANDWIDTH, "Insufficient bandwidth from server"},
      {ERR_STREAM_LIMIT, "The server's maximum bandwidth to stream limit was reached"},
      {ERR_TERMINATED, "Unknown Error"},
      {ERR_SERVER_BUSY, "Server Busy"},
      {ERR_DNS_LOOKUP, "DNS lookup failed"},
      {-13, "Unknown Error"},
      {-14, "Unknown Error"},
      {ERR_INVALID_PARAM, "Invalid test parameter(s)"},
      {ERR_FILE_ACCESS, "Error accessing the specified file"},
      {ERR_OS_UNSUPPORTED, "The OS does not support this test"},
      {ERR_THREAD_START, "Failed to create test thread"},
      {-20, "Unknown Error"},
      {1, "Unknown Error"},
      {INT32_MIN, "Unknown Error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetErrorText(c.code), c.text) << c.code;
  // The constants carry the documented values.
  EXPECT_EQ(ERR_NO_RESOURCE, -4);
  EXPECT_EQ(ERR_SERVER_BUSY, -11);
  EXPECT_EQ(ERR_THREAD_START, -18);
}

TEST(Identity, TestStateNames) {
  const char* names[] = {"Unknown",        "Initialising", "Connecting",   "Waiting for server",
                         "Testing",        "Processing",   "Sending report", "Test complete",
                         "Test failed",    "Test terminated", "Unknown"};
  for (int32_t s = 0; s <= 10; ++s) EXPECT_STREQ(GetTestStateName(s), names[s]) << s;
  EXPECT_STREQ(GetTestStateName(-1), "Unknown");
  EXPECT_EQ(TEST_STATE_TERMINATED, 9u);
}

TEST(Identity, VersionAndTexts) {
  uint32_t v = GetEngineApiVersion();
  EXPECT_EQ(v, 0x03000027u);
  EXPECT_EQ(v >> 24, 3u);
  EXPECT_EQ(v & 0xFF, 39u);
  EXPECT_STREQ(GetOsName(), "Linux");
  ASSERT_NE(GetCopyrightText(), nullptr);
  EXPECT_GT(strlen(GetCopyrightText()), 0u);
  EXPECT_EQ(strchr(GetCopyrightText(), '\n'), nullptr);  // one line
}

std::atomic<int64_t> g_seconds{0};
int64_t FakeSeconds() { return g_seconds.load(); }

TEST(Identity, UptimeTextCountsDaysHoursMinutes) {
  SetSecondsSourceForTest(FakeSeconds);
  ResetClockBasesForTest();
  g_seconds = 1000;
  EXPECT_STREQ(GetUptimeText(), "0 days, 0 hours, 0 mins");
  const struct {
    int64_t s;
    const char* text;
  } cases[] = {
      {86400 + 3600 + 60 + 1, "1 days, 1 hours, 1 mins"},  // seconds are not shown
      {59, "0 days, 0 hours, 0 mins"},
      {3599, "0 days, 0 hours, 59 mins"},
      {86399, "0 days, 23 hours, 59 mins"},
      {10 * 86400 + 5 * 3600 + 7 * 60, "10 days, 5 hours, 7 mins"},
  };
  for (const auto& c : cases) {
    g_seconds = 1000 + c.s;
    EXPECT_STREQ(GetUptimeText(), c.text);
  }

  // Each thread has its own text: another thread's call does not overwrite ours.
  g_seconds = 1000 + 86400 + 3600 + 60;
  const char* mine = GetUptimeText();
  std::string theirs;
  std::thread([&] {
    g_seconds = 1000 + 3 * 86400;
    theirs = GetUptimeText();
  }).join();
  EXPECT_STREQ(mine, "1 days, 1 hours, 1 mins");
  EXPECT_EQ(theirs, "3 days, 0 hours, 0 mins");
  SetSecondsSourceForTest(nullptr);
  ResetClockBasesForTest();
}

TEST(HandleRules, StatusForState) {
  SetLastEngineError(ERR_SERVER_UNREACHABLE);
  for (TestState s = TEST_STATE_INITIALISING; s <= TEST_STATE_REPORTING; ++s) {
    EXPECT_EQ(StatusForState(s, true), ERR_TEST_BUSY) << s;
  }
  // A failed handle reports whatever failed last anywhere.
  EXPECT_EQ(StatusForState(TEST_STATE_FAILED, true), ERR_SERVER_UNREACHABLE);
  SetLastEngineError(ERR_DNS_LOOKUP);
  EXPECT_EQ(StatusForState(TEST_STATE_FAILED, false), ERR_DNS_LOOKUP);
  for (TestState s : {TEST_STATE_INVALID, TEST_STATE_COMPLETE, TEST_STATE_TERMINATED}) {
    EXPECT_EQ(StatusForState(s, true), ERR_NONE) << s;
    EXPECT_EQ(StatusForState(s, false), ERR_NO_DATA) << s;
  }
  SetLastEngineError(0);
  EXPECT_EQ(GetLastEngineError(), 0);
}

struct FakeTest {
  EngineHandleHead head;
  std::atomic<TestState> state;
  std::atomic<int> loops;
  int maxLoops;  // 0: run until stopped (bounded at 1000 passes)
};

void* FakeRun(void* p) {
  auto* t = static_cast<FakeTest*>(p);
  t->state = TEST_STATE_TESTING;
  int limit = t->maxLoops ? t->maxLoops : 1000;
  for (int i = 0; i < limit && !t->head.stopRequest.load(); ++i) {
    t->loops.fetch_add(1);
    SleepMs(5);
  }
  t->state = t->head.stopRequest.load() ? TEST_STATE_TERMINATED : TEST_STATE_COMPLETE;
  t->head.running = 0;
  UnregisterThreadLog();
  return nullptr;
}

TEST(HandleRules, TagCheck) {
  FakeTest t{};
  t.head.tag = TAG_VOIP_TEST;
  EXPECT_TRUE(HandleHasTag(&t.head, TAG_VOIP_TEST));
  EXPECT_FALSE(HandleHasTag(&t.head, TAG_DHCP_TEST));
  EXPECT_FALSE(HandleHasTag(nullptr, TAG_VOIP_TEST));
}

TEST(HandleRules, StartThenTerminateStopsTheRun) {
  InitLogBuffer(0);
  static FakeTest t{};  // static: a run that outlives a failed assertion stays valid
  t.head.tag = TAG_SPEED_TEST;
  t.head.stopRequest = 1;  // start clears a stale stop request
  ASSERT_EQ(StartHandleThread(&t.head, FakeRun, &t, 0, &t.state), ERR_NONE);
  EXPECT_EQ(t.head.stopRequest.load(), 0);
  for (int i = 0; i < 200 && t.loops.load() == 0; ++i) SleepMs(5);
  EXPECT_EQ(TerminateHandleRun(&t.head), ERR_NONE);
  EXPECT_EQ(t.head.running.load(), 0);
  EXPECT_EQ(t.state.load(), TEST_STATE_TERMINATED);

  std::string log;
  ASSERT_EQ(CopyTestLogText(&log), ERR_NONE);
  EXPECT_NE(log.find("Terminating Test\nTest Terminated\n"), std::string::npos);
}

TEST(HandleRules, TerminateOnAnEndedRunReturnsAtOnce) {
  FakeTest t{};
  t.head.tag = TAG_SPEED_TEST;
  ASSERT_EQ(StartHandleThread(&t.head, FakeRun, &t, 0, nullptr), ERR_NONE);
  t.head.stopRequest = 1;
  for (int i = 0; i < 400 && t.head.running.load(); ++i) SleepMs(5);
  ASSERT_EQ(t.head.running.load(), 0);
  uint32_t t0 = GetMsClock();
  EXPECT_EQ(TerminateHandleRun(&t.head), ERR_NONE);
  EXPECT_LT(GetMsClock() - t0, 1000u);  // no 1000 ms step was slept
}

TEST(HandleRules, JoinedStartRunsToCompletion) {
  FakeTest t{};
  t.head.tag = TAG_ROUTE_TEST;
  t.maxLoops = 3;
  // A joined run ends by itself after its loops.
  ASSERT_EQ(StartHandleThread(&t.head, FakeRun, &t, 1, &t.state), ERR_NONE);
  EXPECT_EQ(t.state.load(), TEST_STATE_COMPLETE);
  EXPECT_EQ(t.head.running.load(), 0);
}

TEST(HandleRules, EchoArgument) {
  SetLogEcho(1);
  const struct {
    int32_t echo;
    uint8_t expected;
  } cases[] = {{-1, 1}, {0, 0}, {-5, 0}, {1, 1}, {256, 0}, {257, 1}};
  for (const auto& c : cases) {
    ApplyEchoArgument(c.echo);
    EXPECT_EQ(GetLogEcho(), c.expected) << c.echo;
  }
  SetLogEcho(0);
}

}  // namespace
