// DNS test: A queries at an interval through the shared query, and the "dnsns" report.
#include "engine/agent/measure/dns_test.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/measure/dns_query.h"
#include "engine/measure/dhcp_api.h"
#include "engine/agent/measure/report_pieces.h"
#include "engine/agent/measure/test_progress.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

DnsTest* Valid(DnsTest* test) { return CheckHandle(test, TAG_DNS_TEST); }

bool Stopping(const DnsTest* test) {
  return (test != nullptr && test->head.stopRequest.load() != 0) || IsStopAllSet() != 0;
}

uint16_t RandomId() {
  uint8_t* bytes = MakeRandomBytes(2);
  const uint16_t id = bytes != nullptr ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1])
                                       : static_cast<uint16_t>(GetMsClock() * 2654435761u >> 16);
  free(bytes);
  return id;
}

bool SafeName(const char* name) {
  uint8_t scratch[kDnsQuerySize];
  return BuildDnsQuery(scratch, sizeof scratch, name, 0) > 0;
}

std::string Keys(const DnsTest* test) {
  std::string keys = FormatText("&dnsns.failure=%d.%d&dnsns.latency=%d&dnsns.qname=", test->failureShare / 10,
                            test->failureShare % 10, test->average);
  return keys + (test->name != nullptr ? test->name : "");  // a checked host name: no reserved bytes
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const DnsTest*>(context);
  if (test == nullptr) return -1;
  if (index == 0) {
    const std::string to = IPv4ToText(test->server);
    return FormatReportHead(destination, room, test->taskContext, "dnsns", to.c_str(),
                            test->testSpecId, test->testId, test->sid,
                            static_cast<uint8_t>(test->proxy));
  }
  if (index == 1) {
    const std::string keys = Keys(test);
    SetPendingReportText(keys.c_str());
    return PutReportPiece(keys, destination, room);
  }
  return -1;
}

int32_t ListSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const DnsTest*>(context);
  if (test == nullptr || index < 0 || test->rows == nullptr) return -1;
  const uint32_t n = static_cast<uint32_t>(test->requests > 0 ? test->requests : 0);
  const uint32_t per = n + 1;
  const uint32_t list = static_cast<uint32_t>(index) / per, item = static_cast<uint32_t>(index) % per;
  if (list == 2) {
    return item == 0 ? PutReportPiece(std::string("&detail.qname=") + (test->name ? test->name : ""), destination, room)
                     : -1;
  }
  if (list > 2) return -1;
  if (item == 0) return PutReportPiece(list == 0 ? "&detail.failure=" : "&detail.latency=", destination, room);
  const int32_t latency = test->rows[item - 1];
  if (list == 0) return PutReportPiece(latency < 0 ? "100," : "0,", destination, room);
  return PutReportPiece(FormatText("%d,", latency), destination, room);
}

int32_t DnsReportContent(SocketRecord* connection, void* context) {
  auto* test = static_cast<DnsTest*>(context);
  if (test == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, test);
  total += SendReportSection(connection, ListSection, test);
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

void* TestThread(void* argument) {
  auto* test = static_cast<DnsTest*>(argument);
  RunDnsTest(test);
  UnregisterThreadLog();
  test->head.running.store(0);
  return nullptr;
}

uint32_t Planned(uint32_t duration, uint32_t interval) {
  const uint64_t span = uint64_t{duration} * 60000u;
  uint64_t n = interval != 0 && interval < span ? span / interval : 1;
  if (n > kDnsMaxQueries) n = kDnsMaxQueries;
  return static_cast<uint32_t>(n < 1 ? 1 : n);
}

}  // namespace

int32_t DnsTestQuery(DnsTest* test, const char* name, uint32_t server, uint16_t port,
                     uint32_t* address, int32_t timeoutMs) {
  uint8_t noSocket = 0;
  const int32_t latency = DNSQueryWithId(test != nullptr ? &test->head.stopRequest : nullptr, name,
                                         server, port, RandomId(), address, timeoutMs, &noSocket);
  if (noSocket != 0 && test != nullptr) test->state.store(TEST_STATE_FAILED);
  return latency;
}

void RunDnsTest(DnsTest* test) {
  if (Valid(test) == nullptr) return;
  test->state.store(TEST_STATE_TESTING);
  if (test->server == 0) {
    LogPrintf("DNS server not specified. Trying DHCP...\n");
    test->server = GetDhcpOfferedDnsServer();
    if (test->server == 0) {
      // Nothing goes to 0.0.0.0: that would ask whatever resolves on this host.
      LogPrintf("No DNS server from DHCP\n");
      test->failureShare = 1000;
      SetLastEngineError(ERR_SERVER_UNREACHABLE);
      test->state.store(TEST_STATE_FAILED);
      return;
    }
    LogPrintf("%s obtained from DHCP\n", IPv4ToText(test->server));
  }
  if (test->connectCheck) {
    test->connectResult = MeasureConnectRtt(IPv4ToText(test->server), test->serverPort, 0);
    if (test->connectResult < 0) {
      test->failureShare = 1000;
      test->average = -1;
      SetLastEngineError(ERR_SERVER_UNREACHABLE);
      test->state.store(TEST_STATE_FAILED);
      return;
    }
  }
  LogPrintf("\nStarting DNS Test to %s\n", IPv4ToText(test->server));
  LogPrintf("Look-up       = %s\n", test->name);
  LogPrintf("Duration      = %umins\n", test->duration);
  LogPrintf("Test interval = %ums\n", test->interval);
  LogPrintf("Test timeout  = %dms\n", test->timeout);
  SleepMs(1);
  free(test->rows);
  test->rows = static_cast<int32_t*>(calloc(test->planned, sizeof(int32_t)));
  if (test->rows == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    test->state.store(TEST_STATE_FAILED);
    return;
  }
  test->startTime = GetMsClock();
  uint64_t sum = 0;
  uint32_t i = 0;
  while (i < test->planned && !Stopping(test) && test->state.load() == TEST_STATE_TESTING) {
    const uint32_t elapsed = GetMsClock() - test->startTime;
    if (uint64_t{elapsed} < uint64_t{test->interval} * i) {
      SleepMs(10);
      continue;
    }
    LogPrintf("\nDNS Req %u sent at %u\n", i + 1, elapsed);
    uint32_t address = 0;
    const int32_t latency = DnsTestQuery(test, test->name, test->server, test->serverPort,
                                         &address, test->timeout);
    test->rows[i] = latency;
    if (latency >= 0) {
      const uint32_t t = static_cast<uint32_t>(latency);
      if (test->replies == 0 || t < test->minimum) test->minimum = t;
      if (test->replies == 0 || t > test->maximum) test->maximum = t;
      sum += t;
      ++test->replies;
    } else {
      ++test->failures;
    }
    ++i;
  }
  if (Stopping(test)) {
    SetLastEngineError(ERR_TERMINATED);
    test->state.store(TEST_STATE_TERMINATED);
    return;
  }
  if (test->state.load() != TEST_STATE_TESTING) return;
  test->requests = static_cast<int32_t>(i);
  if (i > 0) test->failureShare = static_cast<int32_t>((uint64_t{test->failures} * 1000 + i / 2) / i);
  if (test->replies > 0) test->average = static_cast<int32_t>((sum + test->replies / 2) / test->replies);
  LogPrintf("\n%u of %u replies received. Tmin=%u, Tmax=%u, Tav=%d\n", test->replies, i,
            test->minimum, test->maximum, test->average);
  if (test->reportServer != nullptr) {
    test->state.store(TEST_STATE_REPORTING);
    PostTestReport(test->reportServer, "DNS", DnsReportContent, KeepReportIds<DnsTest>, test, test->taskContext);
  }
  test->resultsReady.store(1);
  test->state.store(TEST_STATE_COMPLETE);
}

EngineError CreateDnsTest(DnsTest** out, const char* sid, const char* server, const char* name,
                          const char* reportServer, uint8_t connectCheck, uint32_t duration,
                          uint32_t interval, int32_t timeout, int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  uint32_t address = 0;
  if (server == nullptr || (*server != '\0' && ParseIPv4(&address, server) != 1)) return ERR_INVALID_PARAM;
  ApplyEchoArgument(echo);
  if (!SafeName(name) || timeout < 0 || timeout > kDnsMaxTimeoutMs) return ERR_INVALID_PARAM;
  if (sid != nullptr && (strnlen(sid, 256) > 255 || strpbrk(sid, "\r\n") != nullptr)) return ERR_INVALID_PARAM;
  auto* test = static_cast<DnsTest*>(calloc(1, sizeof(DnsTest)));
  if (test == nullptr) return ERR_NO_RESOURCE;
  test->head.tag = TAG_DNS_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  SetStringField(&test->name, name);
  test->server = address;
  test->serverPort = 53;
  test->connectCheck = connectCheck;
  test->duration = duration;
  test->interval = interval;
  test->timeout = timeout;
  test->planned = Planned(duration, interval);
  test->testSpecId = -1;
  test->reportId = -1;
  if (sid != nullptr && *sid != '\0')
    SetStringField(&test->sid, sid);
  else
    test->sid = MakeDefaultSid();
  if (reportServer != nullptr && *reportServer != '\0') {
    test->reportServer = CreateServerRecord(reportServer);
    if (test->reportServer == nullptr) {
      DeleteDnsTest(test);
      return ERR_NO_RESOURCE;
    }
  }
  *out = test;
  return 0;
}

EngineError SetDnsTestPort(DnsTest* test, uint16_t port) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->serverPort = port != 0 ? port : 53;
  return 0;
}

EngineError StartDnsTest(DnsTest* test, uint8_t join) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->resultsReady.store(0);
  test->state.store(TEST_STATE_INITIALISING);
  return StartHandleThread(&test->head, TestThread, test, join, &test->state);
}

EngineError TerminateDnsTest(DnsTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteDnsTest(DnsTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&test->head);
  test->head.tag = 0;
  free(test->name);
  free(test->sid);
  free(test->rows);
  DeleteServerRecord(test->reportServer);
  free(test);
  return 0;
}

EngineError GetDnsTestState(DnsTest* test, uint32_t* state) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (state != nullptr) *state = test->state.load();
  return 0;
}

EngineError GetDnsTestStatus(DnsTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return StatusForState(test->state.load(), test->resultsReady.load() != 0);
}

EngineError GetDnsTestProgress(DnsTest* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return IntervalTestProgress(test->state.load(), test->planned, test->interval, static_cast<uint32_t>(test->timeout),
                              test->startTime, percent);
}

EngineError GetDnsRequestCount(DnsTest* test, int32_t* count) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (count != nullptr) *count = test->requests;
  return 0;
}

EngineError GetDnsFailurePercent(DnsTest* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (percent != nullptr) *percent = test->failureShare / 10;
  return 0;
}

EngineError GetDnsLatencies(DnsTest* test, int32_t* average, uint32_t* minimum, uint32_t* maximum) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (average != nullptr) *average = test->average;
  if (minimum != nullptr) *minimum = test->minimum;
  if (maximum != nullptr) *maximum = test->maximum;
  return 0;
}

EngineError GetDnsLatency(DnsTest* test, uint32_t index, int32_t* latency) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->rows == nullptr || index >= test->planned || test->head.running.load()) return ERR_NO_DATA;
  if (latency != nullptr) *latency = test->rows[index];
  return 0;
}

EngineError GetDnsFailure(DnsTest* test, uint32_t index, uint32_t* failure) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->rows == nullptr || index >= test->planned || test->head.running.load()) return ERR_NO_DATA;
  if (failure != nullptr) *failure = test->rows[index] < 0 ? 100 : 0;
  return 0;
}

EngineError GetDnsReportId(DnsTest* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->reportId;
  return 0;
}

EngineError GetDnsTestId(DnsTest* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->testId;
  return 0;
}

EngineError SetDnsTestId(DnsTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testId = id;
  return 0;
}

EngineError SetDnsTestSpecId(DnsTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testSpecId = id;
  return 0;
}

EngineError SetDnsProxyFlag(DnsTest* test, int32_t proxy) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->proxy = proxy;
  return 0;
}

EngineError SetDnsTestSid(DnsTest* test, const char* sid) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (sid != nullptr && strpbrk(sid, "\r\n") != nullptr) return ERR_INVALID_PARAM;
  SetStringField(&test->sid, sid);
  return 0;
}

EngineError SetDnsLocation(DnsTest* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  SetLocation(validitySeconds, latitude, longitude, rou, 0, 0);
  return 0;
}

void RunDnsTestTask(const DnsTestBlock* block, TaskContext* task, const char* reportServer) {
  if (block == nullptr || block->enable == 0 || IsStopAllSet()) return;
  std::string name = block->name != nullptr ? block->name : "";
  if ((name.empty() || name.find("CLIENT") != std::string::npos) && task != nullptr &&
      task->testServer != nullptr && task->testServer->host != nullptr)
    name = task->testServer->host;
  const std::string server = block->server != 0 ? IPv4ToText(block->server) : "";
  DnsTest* test = nullptr;
  if (CreateDnsTest(&test, nullptr, server.c_str(), name.c_str(), reportServer, block->connectCheck,
                    block->duration, block->interval, block->timeout, -1) != 0)
    return;
  test->taskContext = task;
  test->head.running.store(1);
  RunDnsTest(test);
  test->head.running.store(0);
  DeleteDnsTest(test);
}
