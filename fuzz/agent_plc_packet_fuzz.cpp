// Runs a PLC interval on arbitrary data packets with arbitrary arrival times (from the input),
// then the analysis: the counts stay within the interval's slots, the window and the packets fed,
// and the consistency is -1 or a share of 0 to 100.0 %.
#include <cstdint>
#include <cstdlib>

#include "engine/agent/measure/plc_test.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool logInit = (InitLogBuffer(1 << 16), true);
  (void)logInit;
  if (size < 4) return 0;
  PlcTestBlock block{};
  block.enable = 1;
  block.payloadSize = 8;
  block.consolidation = 1 + data[0] % 200;
  block.lossWindow = 1 + data[1] % block.consolidation;
  block.packetRate = 1 + data[2] % 50;
  block.totalPackets = block.consolidation;
  PlcRun* run = CreatePlcRun(&block, nullptr);
  if (run == nullptr) abort();
  ResetPlcInterval(run);
  run->sessionId = data[3] % 2;
  uint32_t now = 1000;
  uint32_t fed = 0;
  for (size_t at = 4; at + 5 <= size; at += 5) {
    uint8_t packet[4] = {0, static_cast<uint8_t>(data[at] & 1), data[at + 1], data[at + 2]};
    now += static_cast<uint32_t>(data[at + 3]) | (static_cast<uint32_t>(data[at + 4] & 3) << 8);
    ProcessPlcPacket(run, packet, static_cast<int32_t>(sizeof packet), now);
    ++fed;
  }
  AnalysePlcInterval(run);
  const uint32_t n = block.consolidation;
  if (run->lost > n || run->contiguousLoss > run->lost) abort();
  if (run->distributedLoss > block.lossWindow || run->distributedLoss > run->lost) abort();
  if (run->duplicates > fed || run->outOfOrder > fed) abort();
  if (run->consistency != -1 && (run->consistency < 0 || run->consistency > 1000)) abort();
  FreePlcRun(run);
  return 0;
}
