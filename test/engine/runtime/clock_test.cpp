#include "engine/runtime/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// ---- injectable clocks ---------------------------------------------------------

std::atomic<uint32_t> g_fakeMs{0};
std::atomic<int64_t> g_fakeSeconds{0};
uint32_t FakeMs() { return g_fakeMs.load(); }
int64_t FakeSeconds() { return g_fakeSeconds.load(); }

class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMsClockSourceForTest(FakeMs);
    SetSecondsSourceForTest(FakeSeconds);
    ResetClockBasesForTest();
  }
  void TearDown() override {
    SetMsClockSourceForTest(nullptr);
    SetSecondsSourceForTest(nullptr);
    ResetClockBasesForTest();
  }
};

TEST_F(FakeClock, EngineMsFirstCallIsZeroAndSurvivesWrap) {
  g_fakeMs = 0xFFFFFFF0u;
  g_fakeSeconds = 500;
  EXPECT_EQ(GetEngineMs(), 0u);
  // The first GetEngineMs took the uptime base too.
  g_fakeSeconds = 503;
  EXPECT_EQ(GetUptimeSeconds(), 3u);

  g_fakeMs = 0x10u;  // the 32-bit reading wrapped
  EXPECT_EQ(GetEngineMs(), 0x20u);
  EXPECT_EQ(GetMsClock() - 0xFFFFFFF0u, 0x20u);
}

TEST_F(FakeClock, UptimeFirstCallIsZeroAndResetLeavesIt) {
  g_fakeSeconds = 1000;
  EXPECT_EQ(GetUptimeSeconds(), 0u);
  g_fakeSeconds = 1000 + 90061;
  EXPECT_EQ(GetUptimeSeconds(), 90061u);

  g_fakeMs = 5000;
  EXPECT_EQ(GetEngineMs(), 0u);
  g_fakeMs = 7500;
  EXPECT_EQ(GetEngineMs(), 2500u);
  ResetEngineClock();
  EXPECT_EQ(GetEngineMs(), 0u);
  g_fakeMs = 7600;
  EXPECT_EQ(GetEngineMs(), 100u);
  EXPECT_EQ(GetUptimeSeconds(), 90061u);  // not touched by the reset
}

TEST_F(FakeClock, LocationExpiresOnlyAfterItsValidity) {
  g_fakeSeconds = 100;
  ASSERT_EQ(SetLocation(10, 51.5, -0.12, 7.0, 1.0, 2.0), 0);
  LocationRecord rec{};
  g_fakeSeconds = 110;  // exactly 10 s: still valid
  EXPECT_EQ(GetLocation(&rec), 1);
  EXPECT_DOUBLE_EQ(rec.lat, 51.5);
  EXPECT_DOUBLE_EQ(rec.lon, -0.12);
  EXPECT_DOUBLE_EQ(rec.rou, 7.0);
  EXPECT_DOUBLE_EQ(rec.value1, 1.0);
  EXPECT_DOUBLE_EQ(rec.value2, 2.0);
  EXPECT_EQ(rec.validity, 10u);
  g_fakeSeconds = 111;
  EXPECT_EQ(GetLocation(&rec), 0);
  EXPECT_EQ(rec.valid, 0);
  g_fakeSeconds = 100;  // once expired it stays invalid
  EXPECT_EQ(GetLocation(&rec), 0);

  ASSERT_EQ(SetLocation(0, 1, 2, 3, 4, 5), 0);
  g_fakeSeconds = 100 + 10'000'000;
  EXPECT_EQ(GetLocation(&rec), 1);
  EXPECT_EQ(ClearLocation(), 0);
  EXPECT_EQ(GetLocation(&rec), 0);
  EXPECT_DOUBLE_EQ(rec.lat, 1.0);  // the values are still copied out
}

// ---- real clock and sleeps ---------------------------------------------------------

TEST(Clock, SleepMsSleepsAtLeastTheTimeAsked) {
  uint32_t t0 = GetMsClock();
  SleepMs(30);
  EXPECT_GE(GetMsClock() - t0, 30u);
  SleepMs(0);
}

void OnSignal(int) {}

TEST(Clock, SleepMsSleepsTheFullTimeDespiteSignals) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the sleep is interrupted
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  struct Ctx {
    pthread_t target;
    std::atomic<bool>* done;
    std::atomic<int>* sent;
  } ctx{sleeper, &done, &sent};
  pthread_t poker;
  ASSERT_EQ(pthread_create(
                &poker, nullptr,
                [](void* p) -> void* {
                  auto* c = static_cast<Ctx*>(p);
                  for (int i = 0; i < 20 && !c->done->load(); ++i) {
                    pthread_kill(c->target, SIGUSR1);
                    c->sent->fetch_add(1);
                    SleepMs(10);
                  }
                  return nullptr;
                },
                &ctx),
            0);
  uint32_t t0 = GetMsClock();
  SleepMs(300);
  uint32_t elapsed = GetMsClock() - t0;
  done = true;
  pthread_join(poker, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(sent.load(), 1);
  EXPECT_GE(elapsed, 300u);
}

// ---- integer helpers ---------------------------------------------------------------

struct MulDivCase {
  uint32_t a, b, c, expected;
};

TEST(IntegerHelpers, RoundedMulDivTable) {
  const MulDivCase cases[] = {
      {5, 1, 2, 3},
      {1, 100, 3, 33},
      {2, 100, 3, 67},
      {3000000, 10000, 6000000, 5000},
      {7, 100, 0, 21474836},  // c == 0: 0x7FFFFFFF / b
      {10, 0, 3, 3},          // b == 0: a stands in for the product
      {0, 0, 0, 0x7FFFFFFFu},
      {0, 100, 7, 0},
      // Multipliers of 2^30 and more (the halving form never ended for these).
      {5, 1u << 30, 10, 1u << 29},
      {1, 1u << 30, 1, 1u << 30},
      {1, 0x80000000u, 3, 715827883},
      {3, 0xFFFFFFFFu, 0xFFFFFFFFu, 3},
      {1, 0xFFFFFFFFu, 0, 0},
      // a = 0xFFFFFFFF (its rounding-up halving overflowed to 0).
      {0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 100, 100, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 10000, 0xFFFFFFFFu, 10000},
      {0xFFFFFFFFu, 1, 2, 0x80000000u},
      {0xFFFFFFFFu, 2, 1, 0xFFFFFFFFu},  // beyond 32 bits: saturates
      {0xFFFFFFFFu, 10000, 0, 214748},
      // A rate: 1.25 GB in 1000 ms as kbit/s.
      {1250000000u, 8, 1000, 10000000},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(RoundedMulDiv(t.a, t.b, t.c), t.expected)
        << "a=" << t.a << " b=" << t.b << " c=" << t.c;
    EXPECT_EQ(RoundedRatio(t.a, t.c, t.b), t.expected);
  }
}

struct ShiftCase {
  uint32_t value;
  int32_t n;
  uint32_t expected;
};

TEST(IntegerHelpers, ShiftOrRotateTable) {
  const ShiftCase cases[] = {
      {0x80000001u, 0, 0x80000001u},
      {0x80000001u, -1, 0x00000003u},
      {0x80000001u, 1, 0x40000000u},
      {0x80000001u, 31, 0x00000001u},
      {0x80000001u, -31, 0xC0000000u},
      {0x80000001u, 32, 0},
      {0x80000001u, -32, 0x80000001u},
      {0x80000001u, 33, 0},
      {0x80000001u, -33, 0x00000003u},
      {0x12345678u, INT32_MAX, 0},
      {0x12345678u, INT32_MIN, 0x12345678u},
      {0x12345678u, -4, 0x23456781u},
      {0x12345678u, 4, 0x01234567u},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(ShiftOrRotate(t.value, t.n), t.expected) << std::hex << t.value << " n=" << std::dec << t.n;
  }
}

// ---- threads -------------------------------------------------------------------------

struct Body {
  std::atomic<uint8_t> running{0};
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  std::atomic<uint8_t> seenRunning{0};
};

void* JoinedBody(void* p) {
  auto* b = static_cast<Body*>(p);
  b->seenRunning = b->running.load();
  SleepMs(50);
  b->ran = true;
  b->running = 0;
  return nullptr;
}

void* WaitingBody(void* p) {
  auto* b = static_cast<Body*>(p);
  for (int i = 0; i < 500 && !b->release.load(); ++i) SleepMs(10);
  b->ran = true;
  b->running = 0;
  return nullptr;
}

TEST(Threads, JoinedStartReturnsAfterTheBody) {
  Body b;
  ASSERT_EQ(StartEngineThread(JoinedBody, &b, 1, &b.running), 1);
  EXPECT_TRUE(b.ran.load());
  EXPECT_EQ(b.seenRunning.load(), 1);
  EXPECT_EQ(b.running.load(), 0);
  ASSERT_EQ(StartEngineThread(JoinedBody, &b, 1, nullptr), 1);
}

TEST(Threads, DetachedStartReturnsAtOnceWithTheFlagSet) {
  static Body b;  // outlives a body that might not be released in time
  ASSERT_EQ(StartEngineThread(WaitingBody, &b, 0, &b.running), 1);
  EXPECT_EQ(b.running.load(), 1);
  EXPECT_FALSE(b.ran.load());
  b.release = true;
  for (int i = 0; i < 500 && b.running.load(); ++i) SleepMs(10);
  EXPECT_TRUE(b.ran.load());
  EXPECT_EQ(b.running.load(), 0);
}

TEST(Threads, ThreadIdentity) {
  EngineThreadId me = GetThreadId();
  EXPECT_TRUE(SameThread(me, GetThreadId()));
  struct Out {
    EngineThreadId id;
  } out{};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  static_cast<Out*>(p)->id = GetThreadId();
                  return nullptr;
                },
                &out),
            0);
  pthread_join(t, nullptr);
  EXPECT_FALSE(SameThread(me, out.id));
}

TEST(Threads, RunOnceFlag) {
  EXPECT_EQ(TakeRunOnceFlag(), 1);
  EXPECT_EQ(TakeRunOnceFlag(), 0);
  EXPECT_EQ(TakeRunOnceFlag(), 0);
}

// ---- random filler ---------------------------------------------------------------------

TEST(Filler, MakeRandomBytes) {
  EXPECT_EQ(MakeRandomBytes(-1), nullptr);
  uint8_t* zero = MakeRandomBytes(0);
  EXPECT_NE(zero, nullptr);
  free(zero);
  uint8_t* b = MakeRandomBytes(4096);
  ASSERT_NE(b, nullptr);
  int distinct = 0;
  for (int i = 1; i < 4096; ++i) distinct += b[i] != b[0];
  EXPECT_GT(distinct, 0);
  free(b);
}

TEST(Filler, GrowingKeepsEarlierBuffersReadable) {
  uint8_t* small = GetRandomBuffer(100);
  ASSERT_NE(small, nullptr);
  std::vector<uint8_t> copy(small, small + 100);
  uint8_t* large = GetRandomBuffer(100000);
  ASSERT_NE(large, nullptr);
  // A sender still holding the smaller buffer may go on reading it.
  EXPECT_EQ(memcmp(small, copy.data(), copy.size()), 0);
  EXPECT_EQ(GetRandomBuffer(50), large);
  EXPECT_EQ(GetRandomBuffer(100000), large);
  large[99999] ^= 0;  // the whole size is there
}

// ---- FIFO list -----------------------------------------------------------------------

struct Item {
  FifoNode link;
  int value;
};

TEST(Fifo, PushPopRemoveAndCounts) {
  FifoList list{};
  Item a{{nullptr}, 1}, b{{nullptr}, 2}, c{{nullptr}, 3}, stranger{{nullptr}, 9};
  EXPECT_EQ(FifoPopFront(&list), nullptr);

  FifoPushBack(&list, &a.link);
  FifoPushBack(&list, &b.link);
  FifoPushBack(&list, &c.link);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.maxCount, 3);
  EXPECT_EQ(list.head, &a.link);
  EXPECT_EQ(list.tail, &c.link);

  // Not in the list: null and nothing changes.
  FifoList before = list;
  EXPECT_EQ(FifoRemove(&list, &stranger.link), nullptr);
  EXPECT_EQ(memcmp(&before, &list, sizeof list), 0);

  // Removing the tail moves the tail back to its predecessor.
  EXPECT_EQ(FifoRemove(&list, &c.link), &c.link);
  EXPECT_EQ(list.tail, &b.link);
  EXPECT_EQ(b.link.next, nullptr);
  EXPECT_EQ(list.count, 2);

  FifoPushBack(&list, &c.link);
  EXPECT_EQ(FifoRemove(&list, &b.link), &b.link);  // from the middle
  EXPECT_EQ(a.link.next, &c.link);

  EXPECT_EQ(FifoPopFront(&list), &a.link);
  EXPECT_EQ(a.link.next, nullptr);
  EXPECT_EQ(FifoPopFront(&list), &c.link);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.maxCount, 3);
  EXPECT_EQ(list.minCount, 0);

  FifoPushBack(&list, &b.link);
  EXPECT_EQ(list.head, &b.link);
  EXPECT_EQ(list.tail, &b.link);
  EXPECT_EQ(FifoRemove(&list, &b.link), &b.link);
  EXPECT_EQ(list.tail, nullptr);
}

}  // namespace
