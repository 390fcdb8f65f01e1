#include "engine/measure/dhcp_api.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "engine/measure/dhcp_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

namespace {

DhcpTest* Valid(DhcpTest* test) { return CheckHandle(test, TAG_DHCP_TEST); }

void* DhcpThread(void* argument) {
  auto* test = static_cast<DhcpTest*>(argument);
  try {
    RunDhcpTest(test);
  } catch (...) {
    // Out of memory while reading a reply: a failure, never an exception out of the thread.
    SetLastEngineError(ERR_NO_RESOURCE);
    test->state.store(TEST_STATE_FAILED);
  }
  test->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

void FreeDhcpTest(DhcpTest* test) {
  test->head.tag = 0;
  DeleteServerRecord(test->reportServer);
  free(test->requested);
  free(test->requestedText);
  free(test->receivedText);
  free(test->sid);
  test->~DhcpTest();
  free(test);
}

std::mutex g_apiServerLock;
std::string g_apiServer = kDhcpApiTestServerDefault;

}  // namespace

DhcpTest* AllocDhcpTest(const char* options, const ServerRecord* reportServer) {
  void* memory = calloc(1, sizeof(DhcpTest));
  if (memory == nullptr) return nullptr;
  auto* test = new (memory) DhcpTest();
  test->head.tag = TAG_DHCP_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  test->attempts = kDhcpDefaultAttempts;
  test->timeoutS = kDhcpDefaultTimeoutS;
  if (SetDhcpRequestedOptions(test, options) != 0) {
    FreeDhcpTest(test);
    return nullptr;
  }
  if (reportServer != nullptr) {
    test->reportServer = CopyServerRecord(reportServer);
    if (test->reportServer == nullptr) {
      FreeDhcpTest(test);
      return nullptr;
    }
  }
  return test;
}

EngineError CreateDhcpTest(DhcpTest** handle, const char* options, const char* sid,
                           int32_t testSpecId, const char* reportServer, int32_t logEcho) {
  if (handle == nullptr) return ERR_INVALID_PARAM;
  *handle = nullptr;
  ApplyEchoArgument(logEcho);
  ServerRecord* record = nullptr;
  if (reportServer != nullptr && *reportServer != '\0') {
    record = CreateServerRecord(reportServer);
    if (record == nullptr) return ERR_NO_RESOURCE;
  }
  // A text with more codes than option 55 can carry is refused, not cut.
  DhcpTest probe{};
  probe.head.tag = TAG_DHCP_TEST;
  const EngineError parsed = SetDhcpRequestedOptions(&probe, options);
  free(probe.requested);
  free(probe.requestedText);
  if (parsed != 0) {
    DeleteServerRecord(record);
    SetLastEngineError(parsed);
    return parsed;
  }
  DhcpTest* test = AllocDhcpTest(options, record);
  DeleteServerRecord(record);
  if (test == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    return ERR_NO_RESOURCE;
  }
  test->testSpecId = testSpecId;
  SetDhcpTestSid(test, sid);
  *handle = test;
  return 0;
}

EngineError SetDhcpTestRetries(DhcpTest* test, int32_t retries, int32_t timeoutS) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (retries > kDhcpMaxRetries || timeoutS > kDhcpMaxTimeoutS) return ERR_INVALID_PARAM;
  if (retries >= 0) test->attempts = static_cast<uint32_t>(retries) + 1;
  if (timeoutS > 0) test->timeoutS = static_cast<uint32_t>(timeoutS);
  return 0;
}

EngineError SetDhcpTestSid(DhcpTest* test, const char* sid) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (sid == nullptr) {
    char* made = MakeDefaultSid();
    free(test->sid);
    test->sid = made;
  } else {
    SetStringField(&test->sid, sid);
  }
  return 0;
}

EngineError SetDhcpTestTestSpecId(DhcpTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testSpecId = id;
  return 0;
}

EngineError SetDhcpTestTestId(DhcpTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testId = id;
  return 0;
}

EngineError SetDhcpTestProxy(DhcpTest* test, uint8_t proxy) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->proxy = proxy;
  return 0;
}

EngineError GetDhcpTestTestId(DhcpTest* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->testId;
  return 0;
}

EngineError StartDhcpTest(DhcpTest* test, uint8_t wait) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->startTime.store(GetMsClock());
  test->progress.store(0);
  test->state.store(TEST_STATE_INITIALISING);
  return StartHandleThread(&test->head, DhcpThread, test, wait, &test->state);
}

EngineError TerminateDhcpTest(DhcpTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteDhcpTest(DhcpTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateDhcpTest(test);
  FreeDhcpTest(test);
  return 0;
}

EngineError GetDhcpTestStatus(DhcpTest* test, uint32_t* state) {
  if (Valid(test) == nullptr) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state != nullptr) *state = test->state.load();
  return 0;
}

EngineError GetDhcpTestProgress(DhcpTest* test, uint32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (percent != nullptr) *percent = test->progress.load();
  return 0;
}

EngineError GetDhcpTestReportId(DhcpTest* test, int32_t* reportId) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (reportId != nullptr) *reportId = test->reportId;
  return 0;
}

EngineError GetDhcpTestOptionsReceived(DhcpTest* test, const char** text) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (text != nullptr) *text = test->receivedText;
  return test->receivedText != nullptr ? 0 : ERR_NO_DATA;
}

EngineError GetDhcpTestOptionsRequested(DhcpTest* test, const char** text) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (text != nullptr) *text = test->requestedText;
  return test->requestedText != nullptr ? 0 : ERR_NO_DATA;
}

EngineError GetDhcpTestOfferReceived(DhcpTest* test, uint32_t* offered) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (offered != nullptr) *offered = (test->offerReceived.load() != 0 && test->offered != 0) ? 1 : 0;
  return 0;
}

EngineError GetDhcpTestResult(DhcpTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return StatusForState(test->state.load(), test->offerReceived.load() != 0);
}

EngineError GetDhcpTestOfferAddresses(DhcpTest* test, uint32_t* offered, uint32_t* server,
                                      uint32_t* relay, uint32_t* dns) {
  const EngineError rc = GetDhcpTestResult(test);
  if (rc != 0) return rc;
  if (offered != nullptr) *offered = test->offered;
  if (server != nullptr) *server = test->serverAddress;
  if (relay != nullptr) *relay = test->relayAddress;
  if (dns != nullptr) *dns = test->dnsServer;
  return 0;
}

uint32_t GetDhcpOfferedDnsServer() {
  DhcpTest* test = AllocDhcpTest(nullptr, nullptr);
  if (test == nullptr) return 0;
  try {
    RunDhcpTest(test);
  } catch (...) {
    test->offerReceived.store(0);
  }
  const uint32_t dns = test->offerReceived.load() != 0 ? test->dnsServer : 0;
  FreeDhcpTest(test);
  return dns;
}

void SetDhcpApiTestServer(const char* hostPort) {
  std::lock_guard<std::mutex> lock(g_apiServerLock);
  g_apiServer = (hostPort != nullptr && *hostPort != '\0') ? hostPort : kDhcpApiTestServerDefault;
}

EngineError TestDHCPAPI() {
  std::string server;
  {
    std::lock_guard<std::mutex> lock(g_apiServerLock);
    server = g_apiServer;
  }
  DhcpTest* test = nullptr;
  EngineError rc = CreateDhcpTest(&test, "2+42+66+129+150+159+160+1+3+54+6", "TestDHCPAPI", 0,
                                  server.c_str(), 1);
  if (rc != 0) return rc;
  InitLogBuffer(30000);
  ResetLog(1, "DHCP API Test\n");
  SetDhcpTestRetries(test, 2, 4);
  if (StartDhcpTest(test, 0) == 0) {
    uint32_t lastProgress = UINT32_MAX;
    uint32_t state = 0;
    // Bounded by the run: 3 attempts of 4 s, the report post and a margin.
    for (int i = 0; i < 600; ++i) {
      uint32_t progress = 0;
      GetDhcpTestProgress(test, &progress);
      if (progress != lastProgress) {
        printf("  %d%%\n", static_cast<int>(progress));
        lastProgress = progress;
      }
      GetDhcpTestStatus(test, &state);
      if (state >= TEST_STATE_COMPLETE) break;
      SleepMs(1000);
    }
    printf("Status=%s\n", GetTestStateName(static_cast<int32_t>(state)));
    if (state == TEST_STATE_COMPLETE) {
      printf("\nDHCP test complete.");
      uint32_t offered = 0;
      GetDhcpTestOfferReceived(test, &offered);
      printf(offered != 0 ? "  An address offer was received" : "  An address offer was not received");
      const char* text = nullptr;
      if (GetDhcpTestOptionsRequested(test, &text) == 0)
        printf("  Options requested: %s\n", text);
      else
        printf("No options requested");
      if (GetDhcpTestOptionsReceived(test, &text) == 0)
        printf("   Options received: %s\n", text);
      else
        printf("No response received");
    }
  }
  DeleteDhcpTest(test);
  return 0;
}
