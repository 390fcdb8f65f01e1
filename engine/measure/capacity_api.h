// Handle interface of the UDP capacity test (engine/measure/capacity_test.h): create,
// configure, start, poll, read results, delete. Every operation checks the tag first (-3 for a
// null or foreign handle). Pointers handed out stay owned by the handle until the next start or
// the delete.
//
// Result rule of the getters marked (result): states 1-6 give -1, state 8 the last error, and
// without the final result -7.
//
// Rates are 64-bit bits per second wherever they can pass 2^32 (cycle values); kbps fit 32 bits.
#pragma once

#include <cstdint>

#include "engine/runtime/identity.h"
#include "engine/measure/data_times.h"

struct UdpCapacityTest;

// direction 1 upload, anything else download; server "host[:port]"; packet size 0 gives 300,
// others are held to 46..1500 (logged when changed); echo >= 0 sets the log echo.
EngineError CreateUdpCapacityTest(int32_t direction, UdpCapacityTest** handle, const char* server,
                                  int32_t packetSize, uint32_t initialKbps, uint32_t spare1,
                                  uint32_t spare2, int32_t logEcho);
// -1 while the test runs; -18 (state 8) when the thread cannot start.
EngineError StartUdpCapacityTest(UdpCapacityTest* test, uint8_t wait);
EngineError TerminateUdpCapacityTest(UdpCapacityTest* test);
EngineError DeleteUdpCapacityTest(UdpCapacityTest* test);
UdpCapacityTest* CheckUdpCapacityTestHandle(UdpCapacityTest* test);

// Each value only when > 0 (confirmations at most 100, the delay at most 60,000 ms); the
// significant loss is then raised to the no-loss threshold when below it.
EngineError SetUdpCapacityTestLossParams(UdpCapacityTest* test, int32_t confirmations,
                                         int32_t delayAfterLossMs, int32_t significantLoss,
                                         int32_t noLossThreshold);
EngineError SetUdpCapacityTestOverrun(UdpCapacityTest* test, int32_t percent);  // >= 0
EngineError SetUdpCapacityTestFinalLength(UdpCapacityTest* test, int32_t ms);   // 501..29999
EngineError SetUdpCapacityTestMaxDataRate(UdpCapacityTest* test, uint32_t kiloBytesPerSecond);

EngineError GetUdpCapacityTestStatus(UdpCapacityTest* test, uint32_t* state);
EngineError GetUdpCapacityTestProgress(UdpCapacityTest* test, uint32_t* percent);
// (result) kbps, QoS per mille, two reserved values (-1); any out may be null.
EngineError GetUdpCapacityTestBandwidth(UdpCapacityTest* test, uint32_t* kbps, int32_t* qos,
                                        int32_t* reserved1, int32_t* reserved2);
// The last stream's rate in kbps, -1 when it measured none; state 8: the last error.
EngineError GetUdpCapacityTestCurrentBandwidth(UdpCapacityTest* test, int32_t* kbps);
// (result) the final stream's packet times (one pair per packet).
EngineError GetUdpCapacityTestPacketTimes(UdpCapacityTest* test, uint32_t* count,
                                          const DataTimePair** pairs);
// (result) count is 0 before any check.
EngineError GetUdpCapacityTestCycleArrays(UdpCapacityTest* test, const uint64_t** target,
                                          const uint64_t** measured, const uint32_t** loss,
                                          uint32_t* count);
EngineError GetUdpCapacityTestCycleCount(UdpCapacityTest* test, uint32_t* count);
// A negative index gives the first; -7 for an empty list, -15 for index >= count.
EngineError GetUdpCapacityTestCycle(UdpCapacityTest* test, int32_t index, uint64_t* target,
                                    uint64_t* measured, uint32_t* loss);
EngineError GetUdpCapacityTestStreamCount(UdpCapacityTest* test, uint32_t* count);
EngineError GetUdpCapacityTestPacketRate(UdpCapacityTest* test, uint32_t* rate);
EngineError GetUdpCapacityTestPacketSize(UdpCapacityTest* test, uint32_t* size);

// Creates an upload test, runs it to its end and deletes it.
EngineError RunUdpCapacityTest(const char* server, int32_t packetSize, uint32_t initialKbps,
                               uint32_t spare1, uint32_t spare2, int32_t logEcho);
