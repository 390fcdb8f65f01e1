// The DHCP probe's record and its run (the thread body). The handle API in dhcp_api.h is the
// way in; the record is here for the API and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct ServerRecord;
struct TaskContext;
struct SocketRecord;

struct DhcpTest {
  EngineHandleHead head;  // running byte, stop request, tag TAG_DHCP_TEST
  std::atomic<TestState> state;
  TaskContext* taskContext;  // the remote agent's task for the report head; null otherwise
  std::atomic<uint32_t> offerReceived;
  uint32_t* requested;  // option codes for option 55
  uint32_t requestedCount;
  uint32_t attempts;
  uint32_t timeoutS;
  std::atomic<uint32_t> startTime;
  std::atomic<uint32_t> progress;
  int32_t socketError;  // -4 or -6 when the socket could not be set up
  uint32_t offered;     // yiaddr, host order; 0 = none
  uint32_t serverAddress;
  uint32_t relayAddress;
  uint32_t dnsServer;
  char* requestedText;  // the options text from its first digit on
  char* receivedText;   // the codes received joined by '+'
  uint32_t receivedCapacity;
  ServerRecord* reportServer;  // own copy; null: no report
  char* sid;
  int32_t testSpecId;
  int32_t testId;
  uint8_t proxy;
  int32_t reportId;
};

// Parses the codes of an options text: every maximal run of digits is one code (saturating at
// UINT32_MAX). *requestedText gets the text from its first digit on (null without digits).
// 0, -15 for more than 255 codes, -4 when memory runs out; nothing stored on failure.
EngineError SetDhcpRequestedOptions(DhcpTest* test, const char* text);

// The test run: the exchange, then the report (or the plug-in error report after a refused
// bind). Also run directly, without a thread, by GetDhcpOfferedDnsServer.
void RunDhcpTest(DhcpTest* test);

// The report body (content function of the post; argument: the test).
int32_t DhcpReportContent(SocketRecord* connection, void* test);
