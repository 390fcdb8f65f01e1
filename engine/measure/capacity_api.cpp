#include "engine/measure/capacity_api.h"

#include <cstdlib>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/measure/capacity_test.h"

namespace {

bool Valid(const UdpCapacityTest* test) {
  return CheckHandle(test, TAG_UDP_CAPACITY_TEST) != nullptr;
}

EngineError ResultRule(const UdpCapacityTest* test) {
  return StatusForState(test->state.load(), test->finalAvailable.load() != 0);
}

}  // namespace

EngineError CreateUdpCapacityTest(int32_t direction, UdpCapacityTest** handle, const char* server,
                                  int32_t packetSize, uint32_t initialKbps, uint32_t spare1,
                                  uint32_t spare2, int32_t logEcho) {
  if (handle == nullptr) return ERR_INVALID_PARAM;
  *handle = nullptr;
  if (server == nullptr) return ERR_INVALID_PARAM;
  ApplyEchoArgument(logEcho);
  ServerRecord* record = CreateServerRecord(server);
  if (record == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    return ERR_NO_RESOURCE;
  }
  UdpCapacityTest* test = AllocUdpCapacityTest(record);
  DeleteServerRecord(record);
  if (test == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    return ERR_NO_RESOURCE;
  }
  test->direction = direction == static_cast<int32_t>(CAPACITY_UPLOAD) ? CAPACITY_UPLOAD : 0;
  test->packetSize = ClampCapacityPacketSize(packetSize);
  if (packetSize != 0 && test->packetSize != static_cast<uint32_t>(packetSize))
    LogPrintf("Packet size %d changed to %u bytes\n", packetSize, test->packetSize);
  test->initialKbps = initialKbps;
  test->spare1 = spare1;
  test->spare2 = spare2;
  test->logEcho = GetLogEcho();
  *handle = test;
  return ERR_NONE;
}

EngineError StartUdpCapacityTest(UdpCapacityTest* test, uint8_t wait) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  // A second start would reset the results under the running thread.
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->head.stopRequest.store(0);
  test->streamCount.store(0);
  test->finalStarted.store(0);
  test->finalAvailable.store(0);
  test->measuredRate.store(-1);
  test->resultRate = 0;
  test->qos = -1;
  test->state.store(TEST_STATE_INITIALISING);
  {
    std::lock_guard<std::mutex> lock(test->cycleLock);
    test->cycles.clear();
    free(test->cycleTargets);
    free(test->cycleMeasured);
    free(test->cycleLoss);
    test->cycleTargets = nullptr;
    test->cycleMeasured = nullptr;
    test->cycleLoss = nullptr;
    test->cycleArrayCount = 0;
  }
  free(test->packetTimes);
  test->packetTimes = nullptr;
  test->packetTimesCount = 0;
  return StartHandleThread(&test->head, UdpCapacityTestRun, test, wait, &test->state);
}

EngineError TerminateUdpCapacityTest(UdpCapacityTest* test) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteUdpCapacityTest(UdpCapacityTest* test) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  TerminateUdpCapacityTest(test);
  FreeUdpCapacityTest(test);
  return ERR_NONE;
}

UdpCapacityTest* CheckUdpCapacityTestHandle(UdpCapacityTest* test) {
  return Valid(test) ? test : nullptr;
}

EngineError SetUdpCapacityTestLossParams(UdpCapacityTest* test, int32_t confirmations,
                                         int32_t delayAfterLossMs, int32_t significantLoss,
                                         int32_t noLossThreshold) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (confirmations > 0)
    test->confirmations = confirmations < kCapacityMaxConfirmations ? confirmations : kCapacityMaxConfirmations;
  if (delayAfterLossMs > 0)
    test->delayAfterLossMs = static_cast<uint32_t>(delayAfterLossMs) < kCapacityMaxDelayAfterLossMs
                                 ? static_cast<uint32_t>(delayAfterLossMs)
                                 : kCapacityMaxDelayAfterLossMs;
  if (significantLoss > 0) test->significantLoss = significantLoss;
  if (noLossThreshold > 0) test->noLossThreshold = noLossThreshold;
  if (test->significantLoss < test->noLossThreshold) test->significantLoss = test->noLossThreshold;
  return ERR_NONE;
}

EngineError SetUdpCapacityTestOverrun(UdpCapacityTest* test, int32_t percent) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (percent >= 0) test->overrun = static_cast<uint32_t>(percent);
  return ERR_NONE;
}

EngineError SetUdpCapacityTestFinalLength(UdpCapacityTest* test, int32_t ms) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (ms >= 501 && ms <= 29999) test->finalLengthMs.store(static_cast<uint32_t>(ms));
  return ERR_NONE;
}

EngineError SetUdpCapacityTestMaxDataRate(UdpCapacityTest* test, uint32_t kiloBytesPerSecond) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  test->maxDataRateKBps = kiloBytesPerSecond;
  return ERR_NONE;
}

EngineError GetUdpCapacityTestStatus(UdpCapacityTest* test, uint32_t* state) {
  if (!Valid(test)) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state == nullptr) return ERR_INVALID_PARAM;
  *state = test->state.load();
  return ERR_NONE;
}

EngineError GetUdpCapacityTestProgress(UdpCapacityTest* test, uint32_t* percent) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (percent == nullptr) return ERR_INVALID_PARAM;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  const uint32_t delay = test->ticketDelayMs.load();
  uint64_t value;
  if (delay != 0) {
    value = RoundedMulDiv(GetMsClock() - test->ticketStartMs.load(), 100, delay);
  } else if (!test->finalStarted.load()) {
    value = static_cast<uint64_t>(test->streamCount.load()) * 10;
    if (value > 75) value = 75;
  } else {
    const uint32_t length = test->finalLengthMs.load();
    value = 75 + static_cast<uint64_t>(GetMsClock() - test->finalStartMs.load()) * 25 /
                     (length > 0 ? length : 1);
  }
  *percent = static_cast<uint32_t>(value > 100 ? 100 : value);
  return ERR_NONE;
}

EngineError GetUdpCapacityTestBandwidth(UdpCapacityTest* test, uint32_t* kbps, int32_t* qos,
                                        int32_t* reserved1, int32_t* reserved2) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  const EngineError rule = ResultRule(test);
  if (rule != ERR_NONE) return rule;
  if (kbps != nullptr) {
    const int64_t k = test->resultRate < 1 ? 0 : test->resultRate / 1000;
    *kbps = k > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(k);
  }
  if (qos != nullptr) *qos = test->qos;
  if (reserved1 != nullptr) *reserved1 = -1;
  if (reserved2 != nullptr) *reserved2 = -1;
  return ERR_NONE;
}

EngineError GetUdpCapacityTestCurrentBandwidth(UdpCapacityTest* test, int32_t* kbps) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (kbps == nullptr) return ERR_INVALID_PARAM;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  const int64_t rate = test->measuredRate.load();
  const int64_t k = rate < 1 ? -1 : rate / 1000;
  *kbps = k > INT32_MAX ? INT32_MAX : static_cast<int32_t>(k);
  return ERR_NONE;
}

EngineError GetUdpCapacityTestPacketTimes(UdpCapacityTest* test, uint32_t* count,
                                          const DataTimePair** pairs) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (count == nullptr || pairs == nullptr) return ERR_INVALID_PARAM;
  const EngineError rule = ResultRule(test);
  if (rule != ERR_NONE) return rule;
  *count = test->packetTimesCount;
  *pairs = test->packetTimes;
  return ERR_NONE;
}

EngineError GetUdpCapacityTestCycleArrays(UdpCapacityTest* test, const uint64_t** target,
                                          const uint64_t** measured, const uint32_t** loss,
                                          uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (target == nullptr || measured == nullptr || loss == nullptr || count == nullptr)
    return ERR_INVALID_PARAM;
  const EngineError rule = ResultRule(test);
  if (rule != ERR_NONE) return rule;
  std::lock_guard<std::mutex> lock(test->cycleLock);
  *target = test->cycleTargets;
  *measured = test->cycleMeasured;
  *loss = test->cycleLoss;
  *count = test->cycleArrayCount;
  return ERR_NONE;
}

EngineError GetUdpCapacityTestCycleCount(UdpCapacityTest* test, uint32_t* count) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (count == nullptr) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(test->cycleLock);
  *count = static_cast<uint32_t>(test->cycles.size());
  return ERR_NONE;
}

EngineError GetUdpCapacityTestCycle(UdpCapacityTest* test, int32_t index, uint64_t* target,
                                    uint64_t* measured, uint32_t* loss) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(test->cycleLock);
  if (test->cycles.empty()) return ERR_NO_DATA;
  const size_t i = index < 0 ? 0 : static_cast<size_t>(index);
  if (i >= test->cycles.size()) return ERR_INVALID_PARAM;
  const UdpCapacityCycle& c = test->cycles[i];
  if (target != nullptr) *target = c.target;
  if (measured != nullptr) *measured = c.measured;
  if (loss != nullptr) *loss = c.loss;
  return ERR_NONE;
}

EngineError GetUdpCapacityTestStreamCount(UdpCapacityTest* test, uint32_t* count) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (count != nullptr) *count = test->streamCount.load();
  return ERR_NONE;
}

EngineError GetUdpCapacityTestPacketRate(UdpCapacityTest* test, uint32_t* rate) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (rate != nullptr) *rate = test->packetRate.load();
  return ERR_NONE;
}

EngineError GetUdpCapacityTestPacketSize(UdpCapacityTest* test, uint32_t* size) {
  if (!Valid(test)) return ERR_INVALID_HANDLE;
  if (size != nullptr) *size = test->packetSize;
  return ERR_NONE;
}

EngineError RunUdpCapacityTest(const char* server, int32_t packetSize, uint32_t initialKbps,
                               uint32_t spare1, uint32_t spare2, int32_t logEcho) {
  UdpCapacityTest* test = nullptr;
  const EngineError created = CreateUdpCapacityTest(static_cast<int32_t>(CAPACITY_UPLOAD), &test, server,
                                                    packetSize, initialKbps, spare1, spare2, logEcho);
  if (created != ERR_NONE) {
    LogPrintf("%s\n", GetErrorText(created));
    return ERR_NONE;
  }
  StartUdpCapacityTest(test, 1);
  DeleteUdpCapacityTest(test);
  return ERR_NONE;
}
