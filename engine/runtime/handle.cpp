#include "engine/runtime/handle.h"

#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

bool HandleHasTag(const EngineHandleHead* head, uint32_t tag) {
  return head != nullptr && head->tag == tag;
}

void ApplyEchoArgument(int32_t echo) {
  if (echo >= 0) SetLogEcho(static_cast<uint8_t>(echo & 0xFF));
}

EngineError StatusForState(TestState state, bool resultsReady) {
  if (state >= TEST_STATE_INITIALISING && state <= TEST_STATE_REPORTING) return ERR_TEST_BUSY;
  if (state == TEST_STATE_FAILED) return GetLastEngineError();
  return resultsReady ? ERR_NONE : ERR_NO_DATA;
}

EngineError StartHandleThread(EngineHandleHead* head, EngineThreadFn routine, void* argument,
                              uint8_t join, std::atomic<TestState>* state) {
  head->stopRequest.store(0);
  if (StartEngineThread(routine, argument, join, &head->running)) return ERR_NONE;
  if (state) {
    SetLastEngineError(ERR_THREAD_START);
    state->store(TEST_STATE_FAILED);
  }
  return ERR_THREAD_START;
}

EngineError TerminateHandleRun(EngineHandleHead* head, const char* terminatingText,
                               const char* terminatedText, uint32_t stepMs) {
  LogString(terminatingText);
  head->stopRequest.store(1);
  while (head->running.load()) SleepMs(stepMs);
  LogString(terminatedText);
  return ERR_NONE;
}
