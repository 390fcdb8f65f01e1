// Answer datagrams of the shared DNS query (the DNS test's and the statistics probe's), in an
// exact-size buffer: the walk never reads outside the datagram, and an address comes only with
// a result of 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/agent/measure/dns_query.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool logInit = (InitLogBuffer(1 << 16), true);
  (void)logInit;
  if (size < 2) return 0;
  uint16_t id;
  memcpy(&id, data, 2);
  std::vector<uint8_t> datagram(data + 2, data + size);
  uint32_t address = 0xFFFFFFFF;
  const int32_t r = ParseDnsAnswer(datagram.data(), static_cast<int32_t>(datagram.size()), id, &address);
  if (r < -1 || r > 1) abort();
  if (r != 1 && address != 0xFFFFFFFF) abort();
  return 0;
}
