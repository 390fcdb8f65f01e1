// A page's test request (page command 12) as the dispatcher hands it to a test runner, and what
// a runner or driver needs from the dispatcher: a message to the requesting page and the status
// codes that command 08 reports. The drivers include this, not the dispatcher.
#pragma once

#include <cstdint>
#include <string>

class LPBTestInstance;

// Owned by whoever the starter hands it to; the runner deletes it when it ends.
struct TestRequest {
  LPBTestInstance* owner = nullptr;
  std::string text;     // the page message from "!!" to its end (a URL query)
  uint8_t proxy = 0;    // the requesting page session's proxy flag
  uint32_t socket = 0;  // the requesting page's connection id
};

// The runner's thread routine (argument: TestRequest*); defined by the test runner.
void* TestRunnerThread(void* request);
// Starts the runner for a request: 1 when started (the request is then the runner's), 0
// when not (the dispatcher deletes it; the page gets no answer, as for a failed start).
using TestRunnerStarter = int (*)(TestRequest* request);
// Until a starter is set, command 12 records the request and ends there.
void SetTestRunnerStarter(TestRunnerStarter starter);
TestRunnerStarter GetTestRunnerStarter();

// owner->SendToSocket(socket, message); nothing without an owner.
void SendToRequestingPage(LPBTestInstance* owner, uint32_t socket, const std::string& message);

// ---- Status texts reported by command 08 (under one status lock) ----
// CurrentTestTypeCode: "00" none, "01" VoIP, "02" speed, "03" route, "07" capacity,
// "12" firewall, "16" efficiency, "17" DHCP. AgentStatusCode: "00" idle ... "13" starting.
// A value that is not two characters is ignored.
std::string GetCurrentTestTypeCode();
std::string GetAgentStatusCode();
void SetCurrentTestTypeCode(const char* code);
void SetAgentStatusCode(const char* code);
void SetTestStatusCodes(const char* typeCode, const char* statusCode);  // one lock, both
// Both under one lock: type code followed by status code (the 4 digits of command 08).
std::string StatusCodesText();
