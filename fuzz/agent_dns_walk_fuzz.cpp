// Walks arbitrary datagrams as replies to the query id they carry: the walk never reads outside
// the datagram, and an address comes only with a result of 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/agent/measure/dns_test.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool logInit = (InitLogBuffer(1 << 16), true);
  (void)logInit;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  uint32_t address = 0xFFFFFFFF;
  const int32_t r = DnsTestWalkReply(copy.data(), static_cast<int32_t>(copy.size()), id, &address);
  if (r < -1 || r > 1) abort();
  if (r != 1 && address != 0xFFFFFFFF) abort();
  return 0;
}
