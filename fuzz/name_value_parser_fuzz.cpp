// Feeds a name=value stream whole and in chunk splits chosen by the input; the handler calls and
// the result must not depend on where the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/text.h"
#include "fuzz/chunk_split.h"

namespace {

struct Calls {
  std::vector<std::string> seen;
};

template <int N>
void Record(const char* value, void* context) {
  const size_t n = strlen(value);
  if (n == 0 || n > kNameValueValueLimit) abort();
  static_cast<Calls*>(context)->seen.push_back(std::to_string(N) + ":" + value);
}

const NameValueHandler kTable[] = {{"a", Record<0>},   {"b", Record<1>}, {"eof", Record<2>},
                                   {"id", Record<3>},  {"x", Record<4>}, {nullptr, nullptr}};

int32_t Feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Calls* calls) {
  NameValueParser p;
  NameValueParserReset(&p);
  return fuzz::FeedInChunks(data, size, cuts, [&](const char* chunk, int32_t n) {
    const int32_t r = NameValueParserFeed(kTable, &p, calls, chunk, n);
    if (p.count > p.limit || p.limit > kNameValueValueLimit) abort();
    return r;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  uint32_t seed = data[0];
  ++data;
  --size;
  const std::vector<size_t> cuts = fuzz::SeededCuts(seed, size, 9);
  Calls whole, split, bytes;
  const int32_t r1 = Feed(data, size, {}, &whole);
  const int32_t r2 = Feed(data, size, cuts, &split);
  const int32_t r3 = Feed(data, size, std::vector<size_t>(size, 1), &bytes);
  if (r1 != r2 || r1 != r3 || whole.seen != split.seen || whole.seen != bytes.seen) abort();
  return 0;
}
