#include "engine/runtime/identity.h"

#include <atomic>
#include <cstdio>

#ifndef LPA_ENGINE_NOTICE
#define LPA_ENGINE_NOTICE "Copyright (c) Lumoprobe Ltd. All rights reserved."
#endif

namespace {
std::atomic<int32_t> g_lastError{0};
}

const char* GetErrorText(int32_t code) {
  switch (code) {
    case ERR_NONE: return "No Error";
    case ERR_TEST_BUSY: return "Test Busy";
    case ERR_INVALID_HANDLE: return "Invalid Handle";
    case ERR_NO_RESOURCE: return "Failed to allocate resource";
    case ERR_SERVER_UNREACHABLE: return "Server Unreachable";
    case ERR_SOCKET_OPEN: return "Failed to open socket";
    case ERR_NO_DATA: return "No data";
    case ERR_SERVER_BANDWIDTH: return "Insufficient bandwidth from server";
    case ERR_STREAM_LIMIT: return "The server's maximum bandwidth to stream limit was reached";
    case ERR_SERVER_BUSY: return "Server Busy";
    case ERR_DNS_LOOKUP: return "DNS lookup failed";
    case ERR_INVALID_PARAM: return "Invalid test parameter(s)";
    case ERR_FILE_ACCESS: return "Error accessing the specified file";
    case ERR_OS_UNSUPPORTED: return "The OS does not support this test";
    case ERR_THREAD_START: return "Failed to create test thread";
    default: return "Unknown Error";  // ERR_TERMINATED included
  }
}

const char* GetTestStateName(int32_t state) {
  switch (state) {
    case 1: return "Initialising";
    case 2: return "Connecting";
    case 3: return "Waiting for server";
    case 4: return "Testing";
    case 5: return "Processing";
    case 6: return "Sending report";
    case 7: return "Test complete";
    case 8: return "Test failed";
    case 9: return "Test terminated";
    default: return "Unknown";
  }
}

int32_t GetLastEngineError() { return g_lastError.load(); }
void SetLastEngineError(int32_t code) { g_lastError.store(code); }

uint32_t GetEngineApiVersion() { return ENGINE_API_VERSION; }

const char* GetCopyrightText() { return LPA_ENGINE_NOTICE; }

const char* GetOsName() { return "Linux"; }

const char* GetUptimeText() {
  // Every test's audit header calls this; a per-thread buffer keeps concurrent
  // callers from overwriting each other's text.
  thread_local char text[50];
  uint32_t s = GetUptimeSeconds();
  snprintf(text, sizeof text, "%u days, %u hours, %u mins", s / 86400, (s / 3600) % 24,
           (s / 60) % 60);
  return text;
}
