// The session registry under many threads: the active limit holds exactly under bursts, a
// session found by a lookup stays valid while its thread ends, and ids never repeat 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"

namespace {

// Sessions wait here until the test hands out tokens; each token ends one session.
std::mutex gGateMutex;
std::condition_variable gGate;
int gTokens = 0;

void ReleaseSessions(int n) {
  {
    std::lock_guard<std::mutex> lock(gGateMutex);
    gTokens += n;
  }
  gGate.notify_all();
}

void* GatedBody(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  BeginServerSession(session);
  {
    std::unique_lock<std::mutex> lock(gGateMutex);
    gGate.wait(lock, [] { return gTokens > 0; });
    --gTokens;
  }
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

bool WaitActive(uint32_t wanted, uint32_t timeoutMs = 20000) {
  uint32_t start = GetMsClock();
  while (GetActiveServerSessionCount() != wanted) {
    if (static_cast<uint32_t>(GetMsClock() - start) > timeoutMs) return false;
    SleepMs(2);
  }
  return true;
}

// Ends every gated session still waiting and waits for the count to reach 0.
void DrainAll() {
  ReleaseSessions(static_cast<int>(kMaxServerSessions) + 64);
  ASSERT_TRUE(WaitActive(0));
  std::lock_guard<std::mutex> lock(gGateMutex);
  gTokens = 0;
}

SocketRecord* WrapDescriptor(int fd) {
  SocketRecord* record = SocketAlloc();
  record->descriptor = fd;
  return record;
}

TEST(ServerSessionsMt, LimitIsExactAndFreedSlotIsReused) {
  ASSERT_TRUE(WaitActive(0));
  ServerSession* list = nullptr;
  for (uint32_t i = 0; i < kMaxServerSessions; ++i) {
    ASSERT_NE(StartServerSession(nullptr, i, 0, 0, &list, GatedBody, "gated", 0, nullptr), nullptr)
        << "session " << i;
  }
  EXPECT_EQ(GetActiveServerSessionCount(), kMaxServerSessions);
  EXPECT_EQ(CountServerSessions(&list), static_cast<int32_t>(kMaxServerSessions));

  // The 1025th is refused and its socket closed: the client sees the end of the stream.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(StartServerSession(WrapDescriptor(pair[0]), 0, 0, 0, &list, GatedBody, "gated", 0,
                               nullptr),
            nullptr);
  char byte;
  EXPECT_EQ(read(pair[1], &byte, 1), 0);
  close(pair[1]);
  EXPECT_EQ(GetActiveServerSessionCount(), kMaxServerSessions);

  ReleaseSessions(1);
  ASSERT_TRUE(WaitActive(kMaxServerSessions - 1));
  EXPECT_NE(StartServerSession(nullptr, 0, 0, 0, &list, GatedBody, "gated", 0, nullptr), nullptr);
  EXPECT_EQ(StartServerSession(nullptr, 0, 0, 0, &list, GatedBody, "gated", 0, nullptr), nullptr);
  EXPECT_LE(GetHighestServerSessionCount(), kMaxServerSessions);
  DrainAll();
  EXPECT_EQ(CountServerSessions(&list), 0);
}

TEST(ServerSessionsMt, ConcurrentBurstNeverPassesTheLimit) {
  ASSERT_TRUE(WaitActive(0));
  ServerSession* lists[4] = {nullptr, nullptr, nullptr, nullptr};  // any mix of servers
  constexpr int kThreads = 16;
  constexpr int kAttempts = 100;  // 1600 attempts for 1024 slots
  std::atomic<int> accepted{0};
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (go.load() == 0) std::this_thread::yield();
      for (int i = 0; i < kAttempts; ++i) {
        if (StartServerSession(nullptr, static_cast<uint32_t>(t), static_cast<uint32_t>(i), 0,
                               &lists[t % 4], GatedBody, "burst", 0, nullptr) != nullptr) {
          accepted.fetch_add(1);
        }
      }
    });
  }
  go.store(1);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kMaxServerSessions));
  EXPECT_EQ(GetActiveServerSessionCount(), kMaxServerSessions);
  EXPECT_EQ(GetHighestServerSessionCount(), kMaxServerSessions);
  int listed = 0;
  for (ServerSession*& list : lists) listed += CountServerSessions(&list);
  EXPECT_EQ(listed, static_cast<int>(kMaxServerSessions));
  DrainAll();
}

// Sessions that end on their own while other threads look them up and write their flags: a
// found session must stay valid until it is released (the sanitizers watch the accesses).
void* ShortBody(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  BeginServerSession(session);
  SleepMs(session->peerPort % 4);
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

TEST(ServerSessionsMt, LookupKeepsSessionAliveWhileItsThreadEnds) {
  ASSERT_TRUE(WaitActive(0));
  ServerSession* list = nullptr;
  constexpr uint32_t kSessions = 300;
  std::atomic<int> stop{0};
  std::atomic<int> found{0};
  std::vector<std::thread> finders;
  for (int f = 0; f < 4; ++f) {
    finders.emplace_back([&, f] {
      std::mt19937 random(static_cast<uint32_t>(f) * 7919u + 1u);
      while (stop.load() == 0) {
        uint32_t i = random() % kSessions;
        ServerSession* s = FindServerSessionByPeer(&list, i, i, 7);
        if (s == nullptr) continue;
        found.fetch_add(1);
        s->stopFlag.store(1);
        std::this_thread::yield();  // hold it while its thread may be ending
        EXPECT_EQ(s->peerAddress, i);
        EXPECT_NE(s->id, 0u);
        ReleaseServerSession(s);
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    for (uint32_t i = 0; i < kSessions; ++i) {
      ASSERT_NE(StartServerSession(nullptr, i, i, 7, &list, ShortBody, "short", 0, nullptr), nullptr);
    }
    ASSERT_TRUE(WaitActive(0));
  }
  stop.store(1);
  for (std::thread& t : finders) t.join();
  EXPECT_EQ(CountServerSessions(&list), 0);
  EXPECT_GT(found.load(), 0);
}

TEST(ServerSessionsMt, IdsWrapPastZeroUnderConcurrentAllocation) {
  SetServerSessionIdCounterForTest(0xFFFFFFFFu - 50);
  ServerSession* list = nullptr;
  std::vector<std::thread> threads;
  std::mutex idsMutex;
  std::vector<uint32_t> ids;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ServerSession* s = AllocServerSession(&list);
        ASSERT_NE(s, nullptr);
        {
          std::lock_guard<std::mutex> lock(idsMutex);
          ids.push_back(s->id);
        }
        EndServerSession(s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no repeats
  EXPECT_EQ(ids.front(), 1u);  // 0 skipped
  EXPECT_EQ(ids.back(), 0xFFFFFFFFu);
  EXPECT_EQ(CountServerSessions(&list), 0);
  EXPECT_EQ(GetActiveServerSessionCount(), 0u);
}

}  // namespace
