// Handle interface of the TCP speed test: create, configure, start, poll, read results, delete.
// The handle is the SpeedTest pointer; every operation checks its tag first (-3 for a null or
// foreign handle). Pointers handed out by getters point into the test and stay valid until the
// next StartSpeedTest or DeleteSpeedTest on it; the caller never frees them.
//
// Result rule of the getters (unless noted): states 1-6 give ERR_TEST_BUSY (-1), state 8 the
// engine's last error, results not valid ERR_NO_DATA (-7); otherwise the outs are written, 0.
#pragma once

#include <cstdint>

#include "engine/runtime/identity.h"
#include "engine/measure/data_times.h"

struct SpeedTest;  // engine/measure/speed_test.h

// ---- Life cycle and settings -------------------------------------------------------------------

// direction 0 download, 1 upload; server "host[:port]"; length < 1 means 8000 ms; echo >= 0 sets
// the log echo. 0 with the handle; -4 (and a null handle) when the record or the test cannot be
// made.
EngineError CreateSpeedTest(uint32_t direction, SpeedTest** handle, const char* server,
                            int32_t lengthMs, int32_t logEcho);
EngineError SetSpeedTestBuffers(SpeedTest* test, int32_t receiveBytes, int32_t sendBytes);
// Mode above 2: -15 and nothing stored.
EngineError SetSpeedTestTransport(SpeedTest* test, uint32_t mode);
EngineError SetSpeedTestRttCounts(SpeedTest* test, uint32_t before, uint32_t after);
// count 0 with the flag set asks for the pre-test; a count above 64 gives -15, nothing stored.
EngineError SetSpeedTestSessions(SpeedTest* test, uint32_t multiSession, uint32_t count);
EngineError SetSpeedTestPercentile(SpeedTest* test, int32_t percentile, int32_t requiredMbps);
// Clears the previous results and starts the test thread (wait set: returns when it ended).
// -1 while the test still runs; -18 (state 8) when the thread cannot start.
EngineError StartSpeedTest(SpeedTest* test, uint8_t wait);
// Sets stop and waits (1000 ms steps) until the test thread has ended.
EngineError TerminateSpeedTest(SpeedTest* test);
EngineError DeleteSpeedTest(SpeedTest* test);
// The handle when it carries the tag, else null.
SpeedTest* CheckSpeedTestHandle(SpeedTest* test);

// ---- Status and results ------------------------------------------------------------------------

// Always writes: the state, or 0 with -3 for a bad handle.
EngineError GetSpeedTestStatus(SpeedTest* test, uint32_t* state);
// State 8: the last error; else currentKbps (-1 before the first one-second window).
EngineError GetSpeedTestCurrentSpeed(SpeedTest* test, int32_t* kbps);
// State 8: the last error; else the ticket wait's or the data span's share, at most 100.
EngineError GetSpeedTestProgress(SpeedTest* test, uint32_t* percent);
// Either out may be null.
EngineError GetSpeedTestBandwidth(SpeedTest* test, uint32_t* kbps, int32_t* qos);
// State 8 with a last error of 0 goes on.
EngineError GetSpeedTestDataTimes(SpeedTest* test, uint32_t* count, const DataTimePair** pairs);
// From the merged set, else the before set, else the after set; -7 when none exists. State 8
// with a last error of 0 goes on.
EngineError GetSpeedTestRtt(SpeedTest* test, int32_t* minMs, int32_t* avgMs, int32_t* maxMs,
                            const int32_t** samples, int32_t* count);
EngineError GetSpeedTestLineSpeed(SpeedTest* test, int64_t* lineKbps, int32_t* maxPauseMs,
                                  int32_t* avgPauseMs);
// The array is null and the count 0 when no percentile analysis ran.
EngineError GetSpeedTestPercentile(SpeedTest* test, uint32_t* chosenPercentile,
                                   uint32_t* chosenKbps, const uint32_t** array, uint32_t* count);
EngineError GetSpeedTestSla(SpeedTest* test, uint32_t* highKbps, uint32_t* lowKbps);
EngineError GetSpeedTestRouteSpeed(SpeedTest* test, int32_t* kbps);
EngineError GetSpeedTestForcedIdle(SpeedTest* test, int32_t* perMille);
EngineError GetSpeedTestRouteConcurrency(SpeedTest* test, int32_t* tenths);
EngineError GetSpeedTestHttpUsed(SpeedTest* test, uint32_t* flag);
EngineError GetSpeedTestSessionCount(SpeedTest* test, int32_t* count);
// The record itself.
EngineError GetSpeedTestResults(SpeedTest* test, SpeedTest** record);
// The summed record's retransmission (x) and loss (ux) events.
EngineError GetSpeedTestRetransmitDetail(SpeedTest* test, uint32_t* size, const uint32_t** times,
                                         const uint32_t** bytes);
EngineError GetSpeedTestLossDetail(SpeedTest* test, uint32_t* size, const uint32_t** times,
                                   const uint32_t** bytes);

// TCP counters of the summed metrics record (result rule).
EngineError GetSpeedTestTcpMtu(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestRetransmitTimeouts(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestFastRetransmits(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPacketsRetransmitted(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestBytesRetransmitted(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestWindowCloses(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestWindowUpdates(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestAcksTooMuch(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestDuplicateAcks(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestProbesSent(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPersistTimeouts(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxFtl(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxNoal(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxSf(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxCrcErr(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxTrunc(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPacketsOutOfOrder(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestBytesOutOfOrder(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPacketsOutOfWindow(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestBytesOutOfWindow(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestDuplicatePackets(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestDuplicateBytes(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPartDuplicatePackets(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPartDuplicateBytes(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestChecksumErrors(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestBadOffsets(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestPacketsTooShort(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestProbesReceived(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestWindowUpdatesSent(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestBytesLost(SpeedTest* test, uint32_t* value);
EngineError GetSpeedTestEthRxOvr(SpeedTest* test, uint32_t* value);

// ---- Route ratios (shared with the speed report) ---------------------------------------------
// 64-bit intermediates: line speeds on loopback pass 2.1 Gbit/s.

// Rounded line/route in tenths when line >= 1, route >= 1 and route < line; else 10.
int32_t ComputeRouteConcurrency(int64_t routeKbps, int64_t lineKbps);
// Rounded per-mille share of the line the route cannot carry when line >= 1, route >= 1 and
// line > route; else 0.
int32_t ComputeForcedIdle(int64_t routeKbps, int64_t lineKbps);
