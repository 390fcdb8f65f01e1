// Feeds a name=value stream whole and in chunk splits chosen by the input; the handler calls and
// the result must not depend on where the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/text.h"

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
  size_t at = 0;
  int32_t r = 0;
  for (size_t i = 0; at < size && r == 0; ++i) {
    size_t n = i < cuts.size() ? cuts[i] : size - at;
    if (n > size - at) n = size - at;
    // Each chunk in an allocation of its own size, so a read past it is caught.
    std::unique_ptr<char[]> chunk(new char[n ? n : 1]);
    memcpy(chunk.get(), data + at, n);
    r = NameValueParserFeed(kTable, &p, calls, chunk.get(), static_cast<int32_t>(n));
    at += n;
    if (p.count > p.limit || p.limit > kNameValueValueLimit) abort();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  uint32_t seed = data[0];
  ++data;
  --size;
  std::vector<size_t> cuts;
  for (size_t left = size; left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const size_t k = (seed >> 16) % 9;  // zero-length chunks too
    cuts.push_back(k);
    left = k >= left ? 0 : left - k;
    if (cuts.size() > 4 * size + 8) break;
  }
  Calls whole, split, bytes;
  const int32_t r1 = Feed(data, size, {}, &whole);
  const int32_t r2 = Feed(data, size, cuts, &split);
  const int32_t r3 = Feed(data, size, std::vector<size_t>(size, 1), &bytes);
  if (r1 != r2 || r1 != r3 || whole.seen != split.seen || whole.seen != bytes.seen) abort();
  return 0;
}
