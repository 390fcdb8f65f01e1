// Answer datagrams of the statistics' DNS probe, in an exact-size buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/agent/measure/dns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t id;
  memcpy(&id, data, 2);
  std::vector<uint8_t> datagram(data + 2, data + size);
  uint32_t address = 0;
  ParseDnsAnswer(datagram.data(), static_cast<int32_t>(datagram.size()), id, &address);
  return 0;
}
