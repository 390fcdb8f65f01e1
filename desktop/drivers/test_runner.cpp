#include "desktop/drivers/test_runner.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "desktop/drivers/route_driver.h"
#include "desktop/drivers/firewall_driver.h"
#include "desktop/drivers/speed_driver.h"
#include "desktop/drivers/dhcp_driver.h"
#include "desktop/drivers/efficiency_driver.h"
#include "desktop/drivers/capacity_driver.h"
#include "desktop/drivers/voip_driver.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

// Every driver joins with one line, its "testtype" value and type code:
//   {"voip", "01", &MakeDriver<CVoIPTest>},        {"speed", "02", &MakeDriver<CSpeedTest>},
//   {"route", "03", &MakeDriver<CRouteTest>},      {"capacity", "07", &MakeDriver<CCapacityTest>},
//   {"firewall", "12", &MakeDriver<CFirewallTest>}, {"efficiency", "16", ...CEfficiencyTest},
//   {"dhcp", "17", &MakeDriver<CDhcpTest>}.
const DriverEntry kDriverTable[] = {
    {"voip", "01", &MakeDriver<CVoIPTest>},
    {"speed", "02", &MakeDriver<CSpeedTest>},
    {"efficiency", "16", &MakeDriver<CEfficiencyTest>},
    {"dhcp", "17", &MakeDriver<CDhcpTest>},
    {"route", "03", &MakeDriver<CRouteTest>},
    {"firewall", "12", &MakeDriver<CFirewallTest>},
    {"capacity", "07", &MakeDriver<CCapacityTest>},
    {nullptr, nullptr, nullptr},  // end of the table
};

std::atomic<const DriverEntry*> g_testEntry{nullptr};
std::atomic<InterfaceTypeThreadRoutine> g_interfaceRoutine{nullptr};
std::atomic<int64_t (*)()> g_secondsOverride{nullptr};

int64_t MonotonicSeconds() {
  if (auto source = g_secondsOverride.load()) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

bool IsV6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
         c == ':' || c == '.';
}

// Unknown "testtype": the page learns that no test ran (102, 107 and 120, empty payloads).
const char* const kUnknownTypeMessages[] = {kHeadUnknownTestType, kHeadResults, kHeadNoReport};

}  // namespace

// ---- Starting runners ----

int StartTestRunner(TestRequest* request) {
  if (request == nullptr) return 0;
  return StartDetachedThread(TestRunnerThread, request);
}

void* TestRunnerThread(void* argument) {
  std::unique_ptr<TestRequest> request(static_cast<TestRequest*>(argument));
  if (!request) return nullptr;
  try {
    const std::string type = GetQueryValue(request->text, "testtype", "");
    const DriverEntry* entry = FindDriver(type);
    if (entry != nullptr) {
      SetCurrentTestTypeCode(entry->typeCode);
      std::unique_ptr<CLPBTest> driver(entry->create(*request));
      if (driver) driver->Execute();
      // The driver is gone here, and nothing below uses it.
    } else {
      for (const char* message : kUnknownTypeMessages)
        SendToRequestingPage(request->owner, request->socket, message);
    }
  } catch (const std::exception& e) {
    DebugLog("Test runner ended early: %s\n", e.what());
  } catch (...) {
    DebugLog("Test runner ended early\n");
  }
  return nullptr;
}

// ---- Driver table ----

const DriverEntry* FindDriver(const std::string& testType) {
  if (const DriverEntry* extra = g_testEntry.load()) {
    if (extra->testType != nullptr && testType == extra->testType) return extra;
  }
  for (const DriverEntry& e : kDriverTable) {
    if (e.testType != nullptr && e.create != nullptr && testType == e.testType) return &e;
  }
  return nullptr;
}

void SetTestDriverEntryForTest(const DriverEntry* entry) { g_testEntry.store(entry); }

// ---- Interface-type detection ----

void SetInterfaceTypeThreadRoutine(InterfaceTypeThreadRoutine routine) {
  g_interfaceRoutine.store(routine);
}

InterfaceTypeThreadRoutine GetInterfaceTypeThreadRoutine() { return g_interfaceRoutine.load(); }

// ---- Helpers ----

std::string SessionIdFromParams(const std::string& params) {
  std::string sid = GetQueryValue(params, "sid", kDefaultSid);
  if (!sid.empty() && sid[0] == '*') sid.erase(0, 1);
  return sid;
}

bool IsValidTestServer(const std::string& host) {
  if (host.empty() || host.size() > kMaxTestServerLength) return false;
  size_t end;  // one past the host part
  if (host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos || end == 1) return false;
    for (size_t i = 1; i < end; ++i)
      if (!IsV6Char(host[i])) return false;
    ++end;
  } else {
    end = host.find(':');
    if (end == std::string::npos) end = host.size();
    if (end == 0 || host[0] == '-' || host[0] == '.') return false;
    for (size_t i = 0; i < end; ++i)
      if (!IsNameChar(host[i])) return false;
  }
  if (end == host.size()) return true;
  if (host[end] != ':') return false;
  const std::string port = host.substr(end + 1);
  if (port.empty() || port.size() > 5) return false;
  int32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

void PrintProgress(int pct) {
  std::printf("%d%%\r", pct);
  std::fflush(stdout);
}

void SetRunLoopSecondsForTest(int64_t (*seconds)()) { g_secondsOverride.store(seconds); }

// ---- CLPBTest::Execute and CLPBTest::RunLoop ----

void CLPBTest::Execute() {
  m_sid = SessionIdFromParams(m_params);
  const std::string testto = GetQueryValue(m_params, "testto", "");
  if (!testto.empty()) {
    // The host reaches request lines, Host headers and a child's argv: only a plain host.
    if (!IsValidTestServer(testto)) {
      DebugLog("Test refused: the test server is not a host name\n");
      SendToPage(ErrorMessageForCode(ERR_INVALID_PARAM));
      SetAgentStatusCode("00");
      return;
    }
    m_server = testto;
  }

  if (InterfaceTypeThreadRoutine routine = g_interfaceRoutine.load()) {
    auto* hostCopy = new std::string(m_server);
    if (StartDetachedThread(routine, hostCopy) == 0) delete hostCopy;
  }

  SetConfigDirectory(nullptr);  // the configuration stays in memory
  InitLogBuffer(kTestLogBufferSize);
  RestartLog(0, kTestAuditTitle, nullptr);
  RunLoop(m_sid.c_str());
}

void CLPBTest::RunLoop(const char* sid) {
  // Local on purpose: a driver may run a second loop from inside OnTestComplete.
  const std::string progressHead = kHeadProgress;
  const std::string startHead = kHeadStarted;
  std::string lastProgress;
  int64_t repeatTime = MonotonicSeconds();
  int64_t repeatCounter = 0;

  m_testServer = m_server;
  m_hasReportServer = ReportToTestServer.load() != 0;
  m_reportServer = m_hasReportServer ? m_testServer : std::string();

  int result = Init(sid);
  if (result != 0) {
    DebugLog("Test Init Failed. Error: %s\n", GetErrorText(result));
    return;
  }
  result = Start();
  if (result != 0) {
    DebugLog("Test Start Failed. Error: %s\n", GetErrorText(result));
    return;
  }
  SendToPage(startHead + GetStartText());

  for (;;) {
    const int pct = GetProgress();
    const int code = GetLastEngineError();
    const char* err = GetErrorText(code);
    const int state = GetState();
    bool ended = false;
    switch (state) {
      case TEST_STATE_INVALID:
        DebugLog("Test Invalid. Error: %s\n", err);
        SetAgentStatusCode("00");
        ended = true;
        break;
      case TEST_STATE_INITIALISING:
        SendToPage(kHeadInitialising);
        break;
      case TEST_STATE_CONNECTING:
        SendToPage(kHeadConnecting);
        break;
      case TEST_STATE_WAITING:
        SendToPage(kHeadWaiting);
        break;
      case TEST_STATE_TESTING: {
        SetAgentStatusCode("04");
        const std::string detail = GetProgressDetail();
        const std::string text = FormatPercent(pct) + detail;
        if (text != lastProgress) {
          lastProgress = text;
          SendToPage(progressHead + text);
        } else if (repeatCounter > 0) {
          SendToPage(progressHead + text);
          repeatCounter = 0;
          repeatTime = MonotonicSeconds();
        } else {
          repeatCounter = MonotonicSeconds() - repeatTime;
        }
        break;
      }
      case TEST_STATE_PROCESSING:
        break;
      case TEST_STATE_REPORTING:
        SetAgentStatusCode("06");
        SendToPage(progressHead + FormatPercent(95));
        break;
      case TEST_STATE_COMPLETE:
        SetAgentStatusCode("07");
        OnTestComplete();
        ended = true;
        break;
      case TEST_STATE_FAILED:
        DebugLog("Test Failed. Error: %s\n", err);
        SendToPage(ErrorMessageForCode(code));
        OnTestComplete();
        SetAgentStatusCode("08");
        ended = true;
        break;
      case TEST_STATE_TERMINATED:
        SetAgentStatusCode("09");
        DebugLog("Test Terminated. Error: %s\n", err);
        ended = true;
        break;
      default:
        break;
    }
    SleepMs(kRunLoopPollMs);
    if (ended) break;
  }
}
