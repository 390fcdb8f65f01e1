// Hands arbitrary packets (IP header first, the form every ICMP socket's replies come in) to the
// ping reply handler with entries waiting: nothing is read outside the packet and an entry is
// answered at most once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/agent/measure/ping_test.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool logInit = (InitLogBuffer(1 << 16), true);
  (void)logInit;
  std::vector<uint8_t> copy(data, data + size);
  PingTestBlock block{};
  block.timeout = 1000;
  PingRun run{};
  run.settings = &block;
  run.target = 0x0A000002;
  run.identifier = 0x4242;
  for (uint16_t s = 0; s < 4; ++s) run.entries.push_back(PingEntry{0, 100, 0, -1, s, 0});
  int answered = 0;
  for (int pass = 0; pass < 3; ++pass)
    answered += PingReplyHandler(copy.data(), static_cast<int32_t>(copy.size()), 0x0A000002, &run, 200);
  if (answered > 1) abort();  // the same packet cannot answer twice
  return 0;
}
