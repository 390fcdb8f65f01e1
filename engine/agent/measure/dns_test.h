// DNS test: an A query for one name to a DNS server at a fixed interval for a duration; the
// per-query latency and the failure share are posted under "dnsns".
//
// Each query has a random ID and goes through the shared query (dns_query.h): a UDP socket
// connected to the server, so only the server's datagrams arrive and a refused port fails at
// once, and a reply walk that stays inside the datagram. A truncated reply fails (no retry over
// TCP). Without a server and no DHCP offer the test fails rather than query 0.0.0.0, which
// would reach a local resolver.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/agent/measure/dns_query.h"
#include "engine/runtime/identity.h"

struct ServerRecord;
struct TaskContext;

constexpr uint32_t kDnsMaxQueries = 100000;
constexpr int32_t kDnsMaxTimeoutMs = 60000;

// The task's DNS block; the task-definition layer fills it. The name is borrowed.
struct DnsTestBlock {
  const char* name;
  uint32_t server;    // IPv4 host order; 0 = from a DHCP offer
  uint32_t duration;  // minutes
  uint32_t interval;  // ms
  int32_t timeout;    // ms
  uint8_t connectCheck;
  uint8_t enable;
};

struct DnsTest {
  EngineHandleHead head;
  std::atomic<TestState> state;
  char* name;
  uint32_t server;
  uint16_t serverPort;  // 53
  uint32_t duration, interval;
  int32_t timeout;
  uint8_t connectCheck;
  TaskContext* taskContext;
  int32_t requests;
  uint32_t replies, failures;
  uint32_t planned;
  uint32_t minimum, maximum;
  int32_t average;
  int32_t connectResult;
  int32_t failureShare;  // tenths of a percent
  int32_t* rows;         // latency ms, -1 failed
  std::atomic<uint8_t> resultsReady;
  uint32_t startTime;
  ServerRecord* reportServer;
  char* sid;
  int32_t testId, reportId, testSpecId, proxy;
};

// One query to server:port with a random id (DNSQueryWithId): the latency in ms, or -1. test
// may be null; its stop request ends the wait, and a socket that cannot open fails it (state 8).
int32_t DnsTestQuery(DnsTest* test, const char* name, uint32_t server, uint16_t port,
                     uint32_t* address, int32_t timeoutMs);

EngineError CreateDnsTest(DnsTest** out, const char* sid, const char* server, const char* name,
                          const char* reportServer, uint8_t connectCheck, uint32_t duration,
                          uint32_t interval, int32_t timeout, int32_t echo);
EngineError SetDnsTestPort(DnsTest* test, uint16_t port);  // 53 unless a test says otherwise
EngineError StartDnsTest(DnsTest* test, uint8_t join);
EngineError TerminateDnsTest(DnsTest* test);
EngineError DeleteDnsTest(DnsTest* test);
EngineError GetDnsTestState(DnsTest* test, uint32_t* state);
EngineError GetDnsTestStatus(DnsTest* test);
EngineError GetDnsTestProgress(DnsTest* test, int32_t* percent);
EngineError GetDnsRequestCount(DnsTest* test, int32_t* count);
EngineError GetDnsFailurePercent(DnsTest* test, int32_t* percent);
EngineError GetDnsLatencies(DnsTest* test, int32_t* average, uint32_t* minimum, uint32_t* maximum);
EngineError GetDnsLatency(DnsTest* test, uint32_t index, int32_t* latency);
EngineError GetDnsFailure(DnsTest* test, uint32_t index, uint32_t* failure);
EngineError GetDnsReportId(DnsTest* test, int32_t* id);
EngineError GetDnsTestId(DnsTest* test, int32_t* id);
EngineError SetDnsTestId(DnsTest* test, int32_t id);
EngineError SetDnsTestSpecId(DnsTest* test, int32_t id);
EngineError SetDnsProxyFlag(DnsTest* test, int32_t proxy);
EngineError SetDnsTestSid(DnsTest* test, const char* sid);
EngineError SetDnsLocation(DnsTest* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou);

void RunDnsTest(DnsTest* test);
void RunDnsTestTask(const DnsTestBlock* block, TaskContext* task, const char* reportServer);
