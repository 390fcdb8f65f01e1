#include "engine/agent/measure/test_progress.h"

#include "engine/runtime/clock.h"

EngineError IntervalTestProgress(TestState state, uint32_t planned, uint32_t intervalMs,
                                 uint32_t timeoutMs, uint32_t startMs, int32_t* percent) {
  if (state == TEST_STATE_FAILED) return GetLastEngineError();
  int32_t p;
  if (state == TEST_STATE_COMPLETE) {
    p = 100;
  } else if (state < TEST_STATE_TESTING) {
    p = -1;
  } else {
    const uint64_t span = uint64_t{planned > 0 ? planned - 1 : 0} * intervalMs + timeoutMs;
    const uint64_t elapsed = GetMsClock() - startMs;
    p = span == 0 ? 100 : static_cast<int32_t>(elapsed * 100 / span > 100 ? 100 : elapsed * 100 / span);
  }
  if (percent != nullptr) *percent = p;
  return 0;
}
