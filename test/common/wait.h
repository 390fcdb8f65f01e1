// Bounded waits of the tests.
#pragma once

#include <chrono>
#include <thread>

namespace test_common {

// Polls cond every stepMs until it holds or ms pass; true when it held (the last look is
// taken at the deadline, so a condition met just in time still counts).
template <typename F>
bool WaitFor(int ms, F cond, int stepMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

}  // namespace test_common
