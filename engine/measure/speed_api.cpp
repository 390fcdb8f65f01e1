#include "engine/measure/speed_api.h"

#include <cstdlib>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/runtime/server_config.h"
#include "engine/measure/speed_test.h"

namespace {

// The result rule. *go tells whether the outs are to be written. allowFailedClean: state 8 with a
// last error of 0 goes on to the validity check.
EngineError ResultRule(const SpeedTest* test, bool allowFailedClean, bool* go) {
  *go = false;
  const TestState state = test->state.load();
  if (state >= TEST_STATE_INITIALISING && state <= TEST_STATE_REPORTING) return ERR_TEST_BUSY;
  if (state == TEST_STATE_FAILED) {
    const EngineError error = GetLastEngineError();
    if (error != 0 || !allowFailedClean) return error;
  }
  if (!test->resultsValid.load()) return ERR_NO_DATA;
  *go = true;
  return 0;
}

int64_t Clamp64To32(int64_t value) {
  if (value > 2147483647LL) return 2147483647LL;
  if (value < -2147483648LL) return -2147483648LL;
  return value;
}

}  // namespace

// ---- Life cycle and settings -------------------------------------------------------------------

EngineError CreateSpeedTest(uint32_t direction, SpeedTest** handle, const char* server, int32_t lengthMs,
                            int32_t logEcho) {
  if (handle == nullptr) return ERR_INVALID_PARAM;
  *handle = nullptr;
  if (server == nullptr || direction > SPEED_UPLOAD || lengthMs > kSpeedMaxLengthMs) return ERR_INVALID_PARAM;
  ApplyEchoArgument(logEcho);
  ServerRecord* record = CreateServerRecord(server);
  if (record == nullptr) return ERR_NO_RESOURCE;
  SpeedTest* test = AllocSpeedTest(record);
  DeleteServerRecord(record);
  if (test == nullptr) return ERR_NO_RESOURCE;
  test->direction = direction;
  test->lengthMs.store(lengthMs < 1 ? kSpeedDefaultLengthMs : static_cast<uint32_t>(lengthMs));
  test->qos = -1;
  test->currentKbps.store(-1);
  test->lineKbps = -1;
  test->routeKbps = -1;
  test->maxPauseMs = -1;
  test->avgPauseMs = -1;
  test->ticketDelayMs.store(0);
  test->ticketStartMs.store(0);
  test->receiveBuffer = 0;
  test->sendBuffer = 0;
  test->sessionCount = 1;
  *handle = test;
  return 0;
}

EngineError SetSpeedTestBuffers(SpeedTest* test, int32_t receiveBytes, int32_t sendBytes) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  test->receiveBuffer = receiveBytes;
  test->sendBuffer = sendBytes;
  return 0;
}

EngineError SetSpeedTestTransport(SpeedTest* test, uint32_t mode) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (mode > SPEED_TRANSPORT_HTTP) return ERR_INVALID_PARAM;
  test->transport = mode;
  return 0;
}

EngineError SetSpeedTestRttCounts(SpeedTest* test, uint32_t before, uint32_t after) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (before > static_cast<uint32_t>(kRttMaxSamples) || after > static_cast<uint32_t>(kRttMaxSamples))
    return ERR_INVALID_PARAM;
  test->rttCountBefore = before;
  test->rttCountAfter = after;
  return 0;
}

EngineError SetSpeedTestSessions(SpeedTest* test, uint32_t multiSession, uint32_t count) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (count > static_cast<uint32_t>(kSpeedMaxSessions)) return ERR_INVALID_PARAM;
  test->multiSession = multiSession;
  test->sessionCount = static_cast<int32_t>(count);
  return 0;
}

EngineError SetSpeedTestPercentile(SpeedTest* test, int32_t percentile, int32_t requiredMbps) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  test->percentile.percentileRequest = percentile;
  test->percentile.requiredMbps = requiredMbps;
  return 0;
}

EngineError StartSpeedTest(SpeedTest* test, uint8_t wait) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  // A second start would free the results under the running thread.
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->head.stopRequest.store(0);
  test->state.store(TEST_STATE_INITIALISING);
  test->resultsValid.store(0);
  free(test->dataTimes);
  test->dataTimes = nullptr;
  test->dataTimesCount = 0;
  delete[] test->perMsBytes;
  test->perMsBytes = nullptr;
  test->perMsLength = 0;
  ResetTcpMetrics(&test->metrics);
  DeleteRttSamples(test->rttBefore);
  DeleteRttSamples(test->rttAfter);
  DeleteRttSamples(test->rttAll);
  test->rttBefore = nullptr;
  test->rttAfter = nullptr;
  test->rttAll = nullptr;
  return StartHandleThread(&test->head, SpeedTestMain, test, wait, &test->state);
}

EngineError TerminateSpeedTest(SpeedTest* test) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteSpeedTest(SpeedTest* test) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  TerminateSpeedTest(test);
  FreeSpeedTest(test);
  return 0;
}

SpeedTest* CheckSpeedTestHandle(SpeedTest* test) { return CheckHandle(test, TAG_SPEED_TEST); }

// ---- Status and results ------------------------------------------------------------------------

EngineError GetSpeedTestStatus(SpeedTest* test, uint32_t* state) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state == nullptr) return ERR_INVALID_PARAM;
  *state = test->state.load();
  return 0;
}

EngineError GetSpeedTestCurrentSpeed(SpeedTest* test, int32_t* kbps) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (kbps == nullptr) return ERR_INVALID_PARAM;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  *kbps = test->currentKbps.load();
  return 0;
}

EngineError GetSpeedTestProgress(SpeedTest* test, uint32_t* percent) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (percent == nullptr) return ERR_INVALID_PARAM;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  const uint32_t delay = test->ticketDelayMs.load();
  uint32_t value;
  if (delay != 0)
    value = RoundedMulDiv(GetMsClock() - test->ticketStartMs.load(), 100, delay);
  else
    value = RoundedMulDiv(test->dataSpanMs.load(), 100, test->lengthMs.load());
  *percent = value > 100 ? 100 : value;
  return 0;
}

EngineError GetSpeedTestBandwidth(SpeedTest* test, uint32_t* kbps, int32_t* qos) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  bool go;
  const EngineError result = ResultRule(test, false, &go);
  if (!go) return result;
  if (kbps != nullptr) *kbps = test->kbps;
  if (qos != nullptr) *qos = test->qos;
  return 0;
}

EngineError GetSpeedTestDataTimes(SpeedTest* test, uint32_t* count, const DataTimePair** pairs) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (count == nullptr || pairs == nullptr) return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, true, &go);
  if (!go) return result;
  *count = test->dataTimesCount;
  *pairs = test->dataTimes;
  return 0;
}

EngineError GetSpeedTestRtt(SpeedTest* test, int32_t* minMs, int32_t* avgMs, int32_t* maxMs,
                            const int32_t** samples, int32_t* count) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (minMs == nullptr || avgMs == nullptr || maxMs == nullptr || samples == nullptr || count == nullptr)
    return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, true, &go);
  if (!go) return result;
  const RttSamples* set = test->rttAll != nullptr ? test->rttAll
                          : test->rttBefore != nullptr ? test->rttBefore
                                                       : test->rttAfter;
  if (set == nullptr) return ERR_NO_DATA;
  *minMs = set->minimum;
  *avgMs = set->average;
  *maxMs = set->maximum;
  *samples = set->samples;
  *count = set->count;
  return 0;
}

EngineError GetSpeedTestLineSpeed(SpeedTest* test, int64_t* lineKbps, int32_t* maxPauseMs, int32_t* avgPauseMs) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (lineKbps == nullptr || maxPauseMs == nullptr || avgPauseMs == nullptr) return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, false, &go);
  if (!go) return result;
  *lineKbps = test->lineKbps;
  *maxPauseMs = test->maxPauseMs;
  *avgPauseMs = test->avgPauseMs;
  return 0;
}

EngineError GetSpeedTestPercentile(SpeedTest* test, uint32_t* chosenPercentile, uint32_t* chosenKbps,
                                   const uint32_t** array, uint32_t* count) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (chosenPercentile == nullptr || chosenKbps == nullptr || array == nullptr || count == nullptr)
    return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, false, &go);
  if (!go) return result;
  *chosenPercentile = test->percentile.chosenPercentile;
  *chosenKbps = test->percentile.chosenKbps;
  *array = test->percentile.percentiles;
  *count = test->percentile.percentiles != nullptr ? test->percentile.percentileCount : 0;
  return 0;
}

EngineError GetSpeedTestSla(SpeedTest* test, uint32_t* highKbps, uint32_t* lowKbps) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (highKbps == nullptr || lowKbps == nullptr) return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, false, &go);
  if (!go) return result;
  *highKbps = test->percentile.slaHighKbps;
  *lowKbps = test->percentile.slaLowKbps;
  return 0;
}

#define LPA_SPEED_GETTER(Name, Type, expression)             \
  EngineError Name(SpeedTest* test, Type* out) {             \
    if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;             \
    if (out == nullptr) return ERR_INVALID_PARAM;            \
    bool go;                                                 \
    const EngineError result = ResultRule(test, false, &go); \
    if (!go) return result;                                  \
    *out = (expression);                                     \
    return 0;                                                \
  }

LPA_SPEED_GETTER(GetSpeedTestRouteSpeed, int32_t, test->routeKbps)
LPA_SPEED_GETTER(GetSpeedTestForcedIdle, int32_t, ComputeForcedIdle(test->routeKbps, test->lineKbps))
LPA_SPEED_GETTER(GetSpeedTestRouteConcurrency, int32_t, ComputeRouteConcurrency(test->routeKbps, test->lineKbps))
LPA_SPEED_GETTER(GetSpeedTestHttpUsed, uint32_t, test->httpUsed.load())
LPA_SPEED_GETTER(GetSpeedTestSessionCount, int32_t, test->sessionCount)
LPA_SPEED_GETTER(GetSpeedTestResults, SpeedTest*, test)

LPA_SPEED_GETTER(GetSpeedTestTcpMtu, uint32_t, test->metrics.tcpmtu)
LPA_SPEED_GETTER(GetSpeedTestRetransmitTimeouts, uint32_t, test->metrics.tcptxrtxtmo)
LPA_SPEED_GETTER(GetSpeedTestFastRetransmits, uint32_t, test->metrics.tcptxrtxfast)
LPA_SPEED_GETTER(GetSpeedTestPacketsRetransmitted, uint32_t, test->metrics.tcptxpretx)
LPA_SPEED_GETTER(GetSpeedTestBytesRetransmitted, uint32_t, test->metrics.tcptxbretx)
LPA_SPEED_GETTER(GetSpeedTestWindowCloses, uint32_t, test->metrics.tcptxsndwinclose)
LPA_SPEED_GETTER(GetSpeedTestWindowUpdates, uint32_t, test->metrics.tcptxrcvwinupd)
LPA_SPEED_GETTER(GetSpeedTestAcksTooMuch, uint32_t, test->metrics.tcptxrcvacktoomuch)
LPA_SPEED_GETTER(GetSpeedTestDuplicateAcks, uint32_t, test->metrics.tcptxrcvdupack)
LPA_SPEED_GETTER(GetSpeedTestProbesSent, uint32_t, test->metrics.tcptxsndprobe)
LPA_SPEED_GETTER(GetSpeedTestPersistTimeouts, uint32_t, test->metrics.tcptxpersisttimeo)
LPA_SPEED_GETTER(GetSpeedTestEthRxFtl, uint32_t, test->metrics.ethrxftl)
LPA_SPEED_GETTER(GetSpeedTestEthRxNoal, uint32_t, test->metrics.ethrxnoal)
LPA_SPEED_GETTER(GetSpeedTestEthRxSf, uint32_t, test->metrics.ethrxsf)
LPA_SPEED_GETTER(GetSpeedTestEthRxCrcErr, uint32_t, test->metrics.ethrxcrcerr)
LPA_SPEED_GETTER(GetSpeedTestEthRxTrunc, uint32_t, test->metrics.ethrxtrunc)
LPA_SPEED_GETTER(GetSpeedTestPacketsOutOfOrder, uint32_t, test->metrics.tcprxpooo)
LPA_SPEED_GETTER(GetSpeedTestBytesOutOfOrder, uint32_t, test->metrics.tcprxbooo)
LPA_SPEED_GETTER(GetSpeedTestPacketsOutOfWindow, uint32_t, test->metrics.tcprxpow)
LPA_SPEED_GETTER(GetSpeedTestBytesOutOfWindow, uint32_t, test->metrics.tcprxbow)
LPA_SPEED_GETTER(GetSpeedTestDuplicatePackets, uint32_t, test->metrics.tcprxdop)
LPA_SPEED_GETTER(GetSpeedTestDuplicateBytes, uint32_t, test->metrics.tcprxdob)
LPA_SPEED_GETTER(GetSpeedTestPartDuplicatePackets, uint32_t, test->metrics.tcprxpdp)
LPA_SPEED_GETTER(GetSpeedTestPartDuplicateBytes, uint32_t, test->metrics.tcprxpdb)
LPA_SPEED_GETTER(GetSpeedTestChecksumErrors, uint32_t, test->metrics.tcprxcrcerr)
LPA_SPEED_GETTER(GetSpeedTestBadOffsets, uint32_t, test->metrics.tcprxboff)
LPA_SPEED_GETTER(GetSpeedTestPacketsTooShort, uint32_t, test->metrics.tcprxts)
LPA_SPEED_GETTER(GetSpeedTestProbesReceived, uint32_t, test->metrics.tcprxprobe)
LPA_SPEED_GETTER(GetSpeedTestWindowUpdatesSent, uint32_t, test->metrics.tcprxwinzeroup)
LPA_SPEED_GETTER(GetSpeedTestBytesLost, uint32_t, test->metrics.tcpbyteslost)
LPA_SPEED_GETTER(GetSpeedTestEthRxOvr, uint32_t, test->metrics.ethrxovr)

#undef LPA_SPEED_GETTER

namespace {

EngineError GetDetail(SpeedTest* test, bool loss, uint32_t* size, const uint32_t** times, const uint32_t** bytes) {
  if (!CheckHandle(test, TAG_SPEED_TEST)) return ERR_INVALID_HANDLE;
  if (size == nullptr || times == nullptr || bytes == nullptr) return ERR_INVALID_PARAM;
  bool go;
  const EngineError result = ResultRule(test, false, &go);
  if (!go) return result;
  const TcpMetricsDetail& detail = loss ? test->metrics.ux : test->metrics.x;
  *size = detail.size > 0 ? static_cast<uint32_t>(detail.size) : 0;
  *times = detail.times;
  *bytes = detail.bytes;
  return 0;
}

}  // namespace

EngineError GetSpeedTestRetransmitDetail(SpeedTest* test, uint32_t* size, const uint32_t** times,
                                         const uint32_t** bytes) {
  return GetDetail(test, false, size, times, bytes);
}

EngineError GetSpeedTestLossDetail(SpeedTest* test, uint32_t* size, const uint32_t** times, const uint32_t** bytes) {
  return GetDetail(test, true, size, times, bytes);
}

// ---- Route ratios --------------------------------------------------------------------------------

int32_t ComputeRouteConcurrency(int64_t routeKbps, int64_t lineKbps) {
  if (lineKbps >= 1 && routeKbps >= 1 && routeKbps < lineKbps)
    return static_cast<int32_t>(Clamp64To32((10 * lineKbps + routeKbps / 2) / routeKbps));
  return 10;
}

int32_t ComputeForcedIdle(int64_t routeKbps, int64_t lineKbps) {
  if (lineKbps >= 1 && routeKbps >= 1 && lineKbps > routeKbps)
    return static_cast<int32_t>(((lineKbps - routeKbps) * 1000 + lineKbps / 2) / lineKbps);
  return 0;
}
