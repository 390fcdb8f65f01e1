// The route test's ICMP reply matcher on any packet: it reads only the bytes given, counts a
// reply at most once and only for a probe that was sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  static RouteTest* test = [] {
    RouteTest* t = AllocRouteTest("10.0.0.9", nullptr);
    SetRouteTestParameters(t, 4, 20000, 2000, 4);
    t->identifier = 0x4242;
    return t;
  }();
  FreeRouteHops(test);
  for (int32_t i = 0; i < 6; ++i) {
    RouteHop* h = EnsureHopAt(test, i);
    h->sent = i % 5;  // hop 5 has sent nothing
    for (auto& p : h->probes) p.sendTick = GetMsClock();
  }
  test->datagram = data[0] & 1;
  const size_t n = size - 1;
  // Exactly the packet's size: a read past it is caught.
  std::unique_ptr<uint8_t[]> packet(new uint8_t[n ? n : 1]);
  memcpy(packet.get(), data + 1, n);
  for (int round = 0; round < 2; ++round) {
    const int32_t type = HandleRouteReply(packet.get(), static_cast<int32_t>(n), 0x0A000001, 0x4242, test);
    if (type != -1 && type != 0 && type != 3 && type != 11) abort();
  }
  for (RouteHop* h = test->hops; h != nullptr; h = h->next) {
    if (h->received > h->sent || h->received < 0) abort();
    for (int32_t i = h->sent; i < h->probeCount; ++i)
      if (h->probes[i].status != -1) abort();
  }
  return 0;
}
