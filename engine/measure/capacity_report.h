// The report of a UDP capacity test run in one or both directions: one record per direction,
// filled by the caller from the capacity test handles, posted once (no retries) to the test
// server's report path as plugin "capacity": the common head, the capacity keys, every stream's
// target rate, achieved rate and loss, then the console and thread-log tail.
//
// Rates are kept and printed in 64 bits (a loopback run passes 2^32 bit/s).
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/identity.h"
#include "engine/measure/data_times.h"

struct SocketRecord;  // engine/runtime/socket.h

struct CapacityReportDirection {
  uint32_t capacityKbps;  // printed only when > 0 as a signed value; 0xFFFFFFFF after a reset
  int16_t qos;            // per mille; -1 = none
  uint16_t reserved1;
  uint16_t reserved2;
  uint32_t packets;       // packets per second of the final stream
  int16_t packetSize;     // -1 = none
  uint64_t maxBandwidth;  // bits per second
  DataTimePair* packetTimes;  // owned copy
  uint32_t packetTimesCount;
  uint64_t* targets;          // owned copies, bits per second
  uint64_t* achieved;
  uint32_t* losses;           // hundredths of a percent
  uint32_t cycleCount;
};

// Zero-filled; TAG_CAPACITY_REPORT is its first word.
struct TaskContext;  // engine/runtime/report.h

struct CapacityReport {
  uint32_t tag;
  char* sid;      // owned
  char* testTo;   // owned
  int32_t reportId;
  int32_t testId;
  int32_t testSpecId;
  uint8_t proxy;
  const TaskContext* task;  // the remote agent's task whose keys go into the head; not owned
  CapacityReportDirection down;
  CapacityReportDirection up;
};

EngineError CreateCapacityReport(CapacityReport** report);
EngineError DeleteCapacityReport(CapacityReport* report);
EngineError CheckCapacityReportHandle(void* handle, CapacityReport** report);
EngineError SetCapacityReportTestTo(CapacityReport* report, const char* text);
EngineError SetCapacityReportTestSpecId(CapacityReport* report, int32_t id);
EngineError SetCapacityReportTestId(CapacityReport* report, int32_t id);
EngineError GetCapacityReportTestId(CapacityReport* report, int32_t* id);
EngineError SetCapacityReportProxy(CapacityReport* report, uint8_t proxy);
// The remote agent's task (null: none): its keys go into the report's head.
EngineError SetCapacityReportTaskContext(CapacityReport* report, const TaskContext* task);
// The packet times are copied (none for a null pointer or a count below 1).
EngineError SetCapacityReportDownResult(CapacityReport* report, uint32_t capacityKbps, int16_t qos,
                                        uint16_t reserved1, uint16_t reserved2, uint32_t packets,
                                        int16_t packetSize, const DataTimePair* pairs,
                                        uint32_t count);
EngineError SetCapacityReportUpResult(CapacityReport* report, uint32_t capacityKbps, int16_t qos,
                                      uint16_t reserved1, uint16_t reserved2, uint32_t packets,
                                      int16_t packetSize, const DataTimePair* pairs,
                                      uint32_t count);
// direction 0 download, else upload.
EngineError SetCapacityReportCycles(CapacityReport* report, int32_t direction,
                                    const uint64_t* targets, const uint64_t* achieved,
                                    const uint32_t* losses, uint32_t count);
// Stored × 8000 as bits per second.
EngineError SetCapacityReportMaxBandwidth(CapacityReport* report, int32_t direction,
                                          uint32_t kiloBytesPerSecond);
// Posts once to "tallyrun/TallyrunServer/report" at server; sid null: the default sid. *reportId
// (may be null) gets the server's id, or -1 when the post did not get a 2xx. 0, or -3.
EngineError SendCapacityTestReport(CapacityReport* report, const char* server, const char* sid,
                                   int32_t* reportId);
// The family's location setter.
EngineError SetCapacityTestLocation(double lat, double lon, double rou, double value1,
                                    double value2);

// The body (an HttpContentFn with the report as argument): head, cycle sections, tail.
int32_t CapacityReportContent(SocketRecord* connection, void* report);
// The capacity keys of the head (after the common head), as SetPendingReportText gets them.
std::string FormatCapacityReportKeys(const CapacityReport* report);
// A loss in hundredths of a percent as "%d.%02d"; below -99 it prints 0.00.
std::string FormatCapacityLoss(int64_t loss);
