// The reader of a server's route answer, plain and scrambled, in any chunking: bounded state,
// clean texts, and (plain) the same route however the stream is cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/http_client.h"
#include "fuzz/chunk_split.h"

namespace {

bool Clean(const std::string& text) {
  if (text.size() > 190) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == ',' || c == ';' || c == '&') return false;
  return true;
}

struct Result {
  int32_t hops;
  uint32_t firstAddress;
  int32_t percent;
};

Result Parse(const uint8_t* data, size_t size, uint32_t seed, uint8_t octet) {
  RouteTest* t = AllocRouteTest("", nullptr);
  ResetRouteScrambler(t);
  HttpRequest request{};
  request.status = 200;
  request.octetStream = octet;
  fuzz::FeedInChunks(data, size, fuzz::SeededCuts(seed, size, 97), [&](const char* bytes, int32_t n) {
    ReadTraceReply(bytes, n, t, &request);
    if (t->partialLine.size() > static_cast<size_t>(kRouteMaxPartialLine)) abort();
    return 0;
  });
  if (t->hopCount > kRouteMaxServerHop) abort();
  for (RouteHop* h = t->hops; h != nullptr; h = h->next)
    if (!Clean(h->name) || !Clean(h->whois) || !Clean(h->geo)) abort();
  Result r{t->hopCount, t->hops != nullptr ? t->hops->address : 0, t->percent.load()};
  FreeRouteTest(t);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 16) return 0;
  uint32_t seed;
  memcpy(&seed, data, 4);
  const Result whole = Parse(data + 4, size - 4, 0, 0);
  const Result cut = Parse(data + 4, size - 4, seed | 1, 0);
  if (whole.hops != cut.hops || whole.firstAddress != cut.firstAddress || whole.percent != cut.percent)
    abort();
  Parse(data + 4, size - 4, seed, 1);
  return 0;
}
