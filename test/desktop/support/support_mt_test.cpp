#include "desktop/support/support.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Probe {
  std::atomic<int> ran{0};
  std::atomic<int> detached{0};
};

void* Routine(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  int state = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getdetachstate(&attr, &state) == 0 && state == PTHREAD_CREATE_DETACHED)
      probe->detached.fetch_add(1);
    pthread_attr_destroy(&attr);
  }
  probe->ran.fetch_add(1);
  return nullptr;
}

bool WaitFor(const std::atomic<int>& value, int target) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (value.load() < target) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StartDetachedThreadTest, RunsRoutinesDetached) {
  static Probe probe;  // outlives the detached threads
  constexpr int kThreads = 32;
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(StartDetachedThread(Routine, &probe), 1);
  ASSERT_TRUE(WaitFor(probe.ran, kThreads));
  EXPECT_EQ(probe.detached.load(), kThreads);
}

}  // namespace
