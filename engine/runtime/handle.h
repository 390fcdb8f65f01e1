// The common head of every engine handle (test objects and test servers) and the
// rules every handle follows: the tag check, status, start and terminate.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/error_codes.h"
#include "engine/runtime/thread.h"

// ---- Common handle head and rules ------------------------------------------

// The head every test object and test server starts with. The running byte is
// handed to StartEngineThread as the running flag and cleared by the thread body
// just before it ends; the stop request is polled by every loop of the run.
struct EngineHandleHead {
  std::atomic<uint8_t> running;
  std::atomic<uint8_t> stopRequest;
  uint32_t tag;
};

// True for a non-null head carrying that tag.
bool HandleHasTag(const EngineHandleHead* head, uint32_t tag);

// The one handle check: the handle itself when it is non-null and carries tag, else null.
// Test and server objects embed EngineHandleHead as `head`; report objects carry `tag` as
// their first word.
template <typename T>
T* CheckHandle(T* handle, uint32_t tag) {
  if (handle == nullptr) return nullptr;
  if constexpr (requires { handle->head.tag; }) {
    return handle->head.tag == tag ? handle : nullptr;
  } else {
    return handle->tag == tag ? handle : nullptr;
  }
}

// Applies a create operation's echo argument: 0 or more sets the log echo flag
// (low byte), negative leaves it.
void ApplyEchoArgument(int32_t echo);

// Status rule: states 1 to 6 give ERR_TEST_BUSY; 8 the last error; otherwise 0
// when results are ready, else ERR_NO_DATA.
EngineError StatusForState(TestState state, bool resultsReady);

// Start rule: clears the stop request and starts routine(argument) on an engine
// thread with the head's running byte as the running flag; 0 when it started, else
// ERR_THREAD_START. A test passes its state: a failed start then also makes the
// last error ERR_THREAD_START and *state TEST_STATE_FAILED. A server passes null:
// its failed start is no test's failure and leaves the last error alone. The
// caller records its own start time.
EngineError StartHandleThread(EngineHandleHead* head, EngineThreadFn routine, void* argument,
                              uint8_t join, std::atomic<TestState>* state);

// The log lines around a terminate: a test's, and a server's listener thread's.
constexpr const char* kTestTerminatingText = "Terminating Test\n";
constexpr const char* kTestTerminatedText = "Test Terminated\n";
constexpr const char* kServerTerminatingText = "Terminating Server Thread\n";
constexpr const char* kServerTerminatedText = "Server Thread Terminated\n";

// A server's listener notices a stop within its 100 ms accept wait: its terminate looks this
// often rather than every second, so a server is moved or stopped at once.
constexpr uint32_t kServerTerminateStepMs = 10;

// Terminate rule: logs terminatingText, sets the stop request, sleeps in stepMs steps (1000
// for a test) while the running byte is set, logs terminatedText; 0.
EngineError TerminateHandleRun(EngineHandleHead* head,
                               const char* terminatingText = kTestTerminatingText,
                               const char* terminatedText = kTestTerminatedText,
                               uint32_t stepMs = 1000);
