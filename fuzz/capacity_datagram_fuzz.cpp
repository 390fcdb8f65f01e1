// The capacity server's reading of client datagrams: the head, both begin forms, both upload
// references and the token check, over exact-size heap copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/measure/capacity_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  uint8_t* data = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(data, input, size);
  CapacityHead head;
  ParseCapacityHead(data, size, &head);
  CapacityBegin begin;
  for (int upload = 0; upload < 2; ++upload) {
    if (ParseCapacityBegin(data, size, upload != 0, &begin) && !begin.hasRate32 &&
        begin.packetRate != begin.packetRate16)
      abort();
  }
  CapacityUploadRef ref;
  ParseCapacityUploadRef(data, size, true, &ref);
  ParseCapacityUploadRef(data, size, false, &ref);
  static UdpCapacityServer server{};
  if (size >= 30) {
    const uint32_t minute = size > 34 ? (static_cast<uint32_t>(data[30]) << 8 | data[31]) : 0;
    CheckCapacityToken(&server, 0x7F000001u, minute, data + 10);
  }
  free(data);
  return 0;
}
