// Chunk splits chosen by a fuzz input, for the targets whose parsers must give the same result
// however the stream is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace fuzz {

// Chunk sizes from 0 to maxChunk - 1 (zero-length chunks too), drawn from seed until they cover
// size bytes (bounded in count).
inline std::vector<size_t> SeededCuts(uint32_t seed, size_t size, size_t maxChunk) {
  std::vector<size_t> cuts;
  for (size_t left = size; left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const size_t k = (seed >> 16) % maxChunk;
    cuts.push_back(k);
    left = k >= left ? 0 : left - k;
    if (cuts.size() > 4 * size + 8) break;
  }
  return cuts;
}

// Feeds data in the given chunk sizes (the rest in one piece once they run out) while feed
// returns 0; each chunk in an allocation of its own size, so a read past it is caught. The
// last result of feed.
template <typename Feed>
int32_t FeedInChunks(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Feed feed) {
  size_t at = 0;
  int32_t r = 0;
  for (size_t i = 0; at < size && r == 0; ++i) {
    size_t n = i < cuts.size() ? cuts[i] : size - at;
    if (n > size - at) n = size - at;
    std::unique_ptr<char[]> chunk(new char[n ? n : 1]);
    memcpy(chunk.get(), data + at, n);
    r = feed(chunk.get(), static_cast<int32_t>(n));
    at += n;
  }
  return r;
}

}  // namespace fuzz
