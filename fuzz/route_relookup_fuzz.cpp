// The relookup answer lines in any chunking: the line buffer stays below 200 bytes, the pending
// count never goes negative, and stored texts are clean.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "fuzz/chunk_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 16) return 0;
  uint32_t seed;
  memcpy(&seed, data, 4);
  RouteTest* t = AllocRouteTest("", nullptr);
  for (int32_t i = 0; i < 3; ++i) EnsureHopAt(t, i)->address = 0x0A000001 + static_cast<uint32_t>(i);
  t->pending = 2;
  fuzz::FeedInChunks(data + 4, size - 4, fuzz::SeededCuts(seed, size - 4, 211), [&](const char* bytes, int32_t n) {
    FeedRelookupBytes(t, bytes, n);
    if (t->relookupLine.size() >= static_cast<size_t>(kRouteRelookupLineBytes)) abort();
    if (t->pending < 0) abort();
    return 0;
  });
  for (RouteHop* h = t->hops; h != nullptr; h = h->next) {
    for (const std::string* s : {&h->name, &h->whois, &h->geo}) {
      if (s->size() > static_cast<size_t>(kRouteMaxCleanText)) abort();
      for (unsigned char c : *s)
        if (c < 0x20 || c == ',' || c == ';' || c == '&') abort();
    }
  }
  FreeRouteTest(t);
  return 0;
}
