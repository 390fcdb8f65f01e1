// One test request of a page becomes one runner thread: the runner picks the driver by the
// page key "testtype", creates it, runs CLPBTest::Execute (which runs CLPBTest::RunLoop) and
// deletes it and the request. TestRequest and the thread routine's declaration come with
// desktop/server/test_request.h; the dispatcher starts runners through the starter it is given.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/drivers/driver_base.h"
#include "desktop/server/test_request.h"

// ---- Starting runners ----

// The thread routine (argument: TestRequest*, deleted at the end); 0. Never throws.
void* TestRunnerThread(void* request);

// The dispatcher's runner starter: starts TestRunnerThread detached with the request.
// 1 started (the request is the runner's), 0 not started (the caller keeps it).
// Installed with SetTestRunnerStarter(StartTestRunner) at the agent's start.
int StartTestRunner(TestRequest* request);

// ---- Driver table ----

// Makes a driver for a request (the request stays the runner's); null when it cannot.
using DriverFactory = CLPBTest* (*)(const TestRequest& request);

struct DriverEntry {
  const char* testType;  // the "testtype" value, compared exactly and whole
  const char* typeCode;  // CurrentTestTypeCode while this driver runs (two digits)
  DriverFactory create;
};

// Convenience for the table: new T(request).
template <typename T>
CLPBTest* MakeDriver(const TestRequest& request) {
  return new T(request);
}

// The entry for a "testtype" value, null for none. A test entry (below) is looked at first.
const DriverEntry* FindDriver(const std::string& testType);

// Tests: one extra entry consulted before the table (null removes it). The entry must
// outlive every runner that may read it.
void SetTestDriverEntryForTest(const DriverEntry* entry);

// ---- Interface-type detection ----

// The detection's thread routine. Its argument is a std::string* holding the test server
// host, which the routine owns and deletes.
using InterfaceTypeThreadRoutine = void* (*)(void* hostCopy);
// Execute starts this routine detached (when one is set) with its own copy of the host.
void SetInterfaceTypeThreadRoutine(InterfaceTypeThreadRoutine routine);
InterfaceTypeThreadRoutine GetInterfaceTypeThreadRoutine();

// ---- Run loop ----

constexpr int32_t kRunLoopPollMs = 2;
constexpr int32_t kTestLogBufferSize = 32000;
constexpr const char* kTestAuditTitle = "LPA Test Audit\n";
constexpr const char* kDefaultSid = "LPA";

// The session id from a "sid" value: "LPA" for none, one leading '*' dropped.
std::string SessionIdFromParams(const std::string& params);

// A "testto" value the agent will talk to: a host name or dotted IPv4 address (letters,
// digits, '-', '.', '_'), or a bracketed IPv6 address, with an optional ":port" of 1 to
// 65535; at most kMaxTestServerLength characters. Anything else (blanks, CR/LF, '/', '@',
// a leading '-') could bend the requests made to it, and is refused.
constexpr size_t kMaxTestServerLength = 261;  // 253 for the name, ":" and 5 digits, 2 spare
bool IsValidTestServer(const std::string& host);

// Console form of the progress display (nothing in the agent calls it): "%d%%\r", flushed.
void PrintProgress(int pct);

// Tests: replaces the whole-seconds clock of the run loop's repeat timing (null: monotonic).
void SetRunLoopSecondsForTest(int64_t (*seconds)());
