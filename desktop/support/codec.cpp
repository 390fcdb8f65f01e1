#include "desktop/support/codec.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop/support/support.h"
#include "engine/runtime/codec.h"

// Base64 behaves exactly as the engine's raw coder, so it is used as it is.

int Base64Encode(char* out, int capacity, const void* bytes, int n) {
  if (out == nullptr || n < 0 || (bytes == nullptr && n > 0)) return 0;
  return Base64EncodeChecked(out, capacity, bytes, n);
}

int Base64DecodedLength(const char* text) {
  return text == nullptr ? 1 : Base64DecodedCount(text);
}

int Base64Decode(void* out, const char* text) {
  if (out == nullptr) return 0;
  if (text == nullptr) {
    *static_cast<char*>(out) = '\0';
    return 0;
  }
  return Base64DecodeRaw(out, text);
}

int Base64DecodeBounded(void* out, int capacity, const char* text) {
  if (out == nullptr || text == nullptr || capacity < 1) return 0;
  const int needed = Base64DecodedCount(text);
  if (needed <= capacity) {
    Base64DecodeRaw(out, text);
    return 1;
  }
  // The bytes may still fit: the count above rounds up to whole groups.
  std::vector<char> scratch(static_cast<size_t>(needed));
  const int count = Base64DecodeRaw(scratch.data(), text);
  if (count + 1 > capacity) return 0;
  std::memcpy(out, scratch.data(), static_cast<size_t>(count) + 1);
  return 1;
}

std::string HexToBase64(const std::string& hex) {
  const size_t n = hex.size() / 2;
  if (n > static_cast<size_t>(INT32_MAX / 2)) return std::string();
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = HexPairValue(hex[2 * i], hex[2 * i + 1]);
  const size_t size = ((n + 2) / 3) * 4 + 3;
  std::vector<char> text(size);
  if (Base64Encode(text.data(), static_cast<int>(size - 1), bytes.data(), static_cast<int>(n)) != 1)
    return std::string();
  return std::string(text.data());
}

// ---- SHA-1 ----
// The engine's SHA-1 entry trims its input and passes 40-character texts through, so the
// WebSocket handshake needs this plain digest of its own (the compression is the engine's).

namespace {

constexpr size_t kBlockBytes = 64;

}  // namespace

void Sha1::Reset() {
  digest_[0] = 0x67452301;
  digest_[1] = 0xEFCDAB89;
  digest_[2] = 0x98BADCFE;
  digest_[3] = 0x10325476;
  digest_[4] = 0xC3D2E1F0;
  buffer_.clear();
  transforms_ = 0;
}

void Sha1::BufferToBlock(const unsigned char* buffer, uint32_t block[16]) {
  for (size_t i = 0; i < 16; ++i)
    block[i] = static_cast<uint32_t>(buffer[4 * i + 3]) | static_cast<uint32_t>(buffer[4 * i + 2]) << 8 |
               static_cast<uint32_t>(buffer[4 * i + 1]) << 16 | static_cast<uint32_t>(buffer[4 * i]) << 24;
}

void Sha1::Transform(uint32_t block[16]) {
  Sha1Compress(digest_, block);
  ++transforms_;
}

void Sha1::Update(const std::string& text) {
  std::istringstream in(text);
  Update(in);
}

void Sha1::Update(std::istream& in) {
  char chunk[kBlockBytes];
  for (;;) {
    const size_t want = kBlockBytes - buffer_.size();
    in.read(chunk, static_cast<std::streamsize>(want));
    const std::streamsize got = in.gcount();
    if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
    if (buffer_.size() < kBlockBytes) return;
    uint32_t block[16];
    BufferToBlock(reinterpret_cast<const unsigned char*>(buffer_.data()), block);
    Transform(block);
    buffer_.clear();
    if (!in) return;
  }
}

std::string Sha1::Final() {
  const uint64_t totalBits = (transforms_ * kBlockBytes + buffer_.size()) * 8;
  const size_t pending = buffer_.size();
  unsigned char last[kBlockBytes] = {};
  std::memcpy(last, buffer_.data(), pending);
  last[pending] = 0x80;
  uint32_t block[16];
  if (pending >= 56) {  // no room for the length: one more block of zeros
    BufferToBlock(last, block);
    Transform(block);
    std::memset(last, 0, sizeof last);
  }
  for (int i = 0; i < 8; ++i) last[56 + i] = static_cast<unsigned char>(totalBits >> (56 - 8 * i));
  BufferToBlock(last, block);
  Transform(block);

  char text[41];
  for (int i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08x", digest_[i]);
  Reset();
  return std::string(text, 40);
}

std::string Sha1Hex(const std::string& text) {
  Sha1 sha;
  sha.Update(text);
  return sha.Final();
}

std::string Sha1FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  Sha1 sha;
  sha.Update(in);
  if (in.bad()) return std::string();
  return sha.Final();
}

// ---- SHA-256 ----

std::string Sha256Hex(const std::string& text) {
  uint8_t digest[32];
  Sha256Digest(digest, text.data(), text.size());
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}
