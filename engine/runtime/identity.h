// The engine's shared vocabulary: status codes and their texts, test states, the
// common handle head and its rules, the one last error, and identity texts.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/clock.h"

// ---- Status codes ----------------------------------------------------------

using EngineError = int32_t;

constexpr EngineError ERR_NONE = 0;
constexpr EngineError ERR_TEST_BUSY = -1;
constexpr EngineError ERR_INVALID_HANDLE = -3;
constexpr EngineError ERR_NO_RESOURCE = -4;
constexpr EngineError ERR_SERVER_UNREACHABLE = -5;
constexpr EngineError ERR_SOCKET_OPEN = -6;
constexpr EngineError ERR_NO_DATA = -7;
constexpr EngineError ERR_SERVER_BANDWIDTH = -8;
constexpr EngineError ERR_STREAM_LIMIT = -9;
constexpr EngineError ERR_TERMINATED = -10;
constexpr EngineError ERR_SERVER_BUSY = -11;
constexpr EngineError ERR_DNS_LOOKUP = -12;
constexpr EngineError ERR_INVALID_PARAM = -15;
constexpr EngineError ERR_FILE_ACCESS = -16;
constexpr EngineError ERR_OS_UNSUPPORTED = -17;
constexpr EngineError ERR_THREAD_START = -18;

// Fixed text of a code; "Unknown Error" for codes outside the table. Never null.
const char* GetErrorText(int32_t code);

// ---- Test states -----------------------------------------------------------

using TestState = uint32_t;

constexpr TestState TEST_STATE_INVALID = 0;
constexpr TestState TEST_STATE_INITIALISING = 1;
constexpr TestState TEST_STATE_CONNECTING = 2;
constexpr TestState TEST_STATE_WAITING = 3;
constexpr TestState TEST_STATE_TESTING = 4;
constexpr TestState TEST_STATE_PROCESSING = 5;
constexpr TestState TEST_STATE_REPORTING = 6;
constexpr TestState TEST_STATE_COMPLETE = 7;
constexpr TestState TEST_STATE_FAILED = 8;
constexpr TestState TEST_STATE_TERMINATED = 9;

// "Unknown" outside 1 to 9.
const char* GetTestStateName(int32_t state);

// ---- The last error (process-wide, most recent failure of any test) --------

int32_t GetLastEngineError();
void SetLastEngineError(int32_t code);

// ---- Identity texts --------------------------------------------------------

constexpr uint32_t ENGINE_API_VERSION = 0x03000027;  // 3.0.0.39
constexpr const char* ENGINE_BUILD_DATE = "Nov 30 2023";

uint32_t GetEngineApiVersion();
// One-line notice text (build setting LPA_ENGINE_NOTICE).
const char* GetCopyrightText();
// Operating-system name of this build ("Linux").
const char* GetOsName();
// "%u days, %u hours, %u mins" of GetUptimeSeconds. The text lives in a
// per-thread buffer, overwritten by that thread's next call.
const char* GetUptimeText();

// ---- Handle tags -----------------------------------------------------------

constexpr uint32_t TAG_SPEED_TEST = 0x9FA36183;
constexpr uint32_t TAG_UDP_CAPACITY_TEST = 0x9FA36182;
constexpr uint32_t TAG_TCP_CAPACITY_TEST = 0xC710A529;
constexpr uint32_t TAG_VOIP_TEST = 0x9E5712BC;
constexpr uint32_t TAG_DHCP_TEST = 0x61924EE8;
constexpr uint32_t TAG_FIREWALL_TEST = 0x5AB038F7;
constexpr uint32_t TAG_ROUTE_TEST = 0x9361FA72;
constexpr uint32_t TAG_VIDEO_TEST = 0xAB66DAC4;
constexpr uint32_t TAG_FTP_TEST = 0x8EC70994;
constexpr uint32_t TAG_DNS_TEST = 0x49AF27E6;
constexpr uint32_t TAG_WEB_TEST = 0x7CB610A5;
constexpr uint32_t TAG_TCP_SPEED_SERVER = 0x95A0208B;
constexpr uint32_t TAG_UDP_CAPACITY_SERVER = 0x985170BA;
constexpr uint32_t TAG_VOIP_SERVER = 0x2BA83E0F;
constexpr uint32_t TAG_SIP_SERVER = 0x73E8A03B;
constexpr uint32_t TAG_VIDEO_SERVER = 0x1896EB7A;
constexpr uint32_t TAG_SPEED_REPORT = 0x8932A783;     // first word
constexpr uint32_t TAG_CAPACITY_REPORT = 0x16902543;  // first word
constexpr uint32_t TAG_TEST_SPEC = 0x3B8DC19F;        // first word
constexpr uint32_t TAG_STRING_MAP = 0x5204AF7E;       // third word
constexpr uint32_t TAG_SOCKET_RECORD = 0x50CC50CC;    // last word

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

// Terminate rule: logs terminatingText, sets the stop request, sleeps in 1000 ms
// steps while the running byte is set, logs terminatedText; 0.
EngineError TerminateHandleRun(EngineHandleHead* head,
                               const char* terminatingText = kTestTerminatingText,
                               const char* terminatedText = kTestTerminatedText);
