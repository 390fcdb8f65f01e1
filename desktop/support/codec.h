// The desktop agent's Base64 coder and SHA-1 / SHA-256 text digests (WebSocket accept value,
// TLS certificate and key settings).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

// ---- Base64 (standard alphabet, '=' padding) ----
// The size estimate n * 3 / 4 + 1 is the engine's Base64DecodedSize (engine/runtime/codec.h).

// Writes the encoding and a NUL: 1, or 0 without writing when
// ((n + 2) / 3) * 4 + 1 >= capacity (or n < 0, or a null pointer).
int Base64Encode(char* out, int capacity, const void* bytes, int n);

// ((k + 3) / 4) * 3 + 1 for the k leading alphabet characters of text (1 for null).
int Base64DecodedLength(const char* text);

// Decodes the leading run of alphabet characters (it stops at the first other byte, so
// '=', a line break or the NUL end it), writes the bytes and a NUL and returns the byte
// count. out must hold Base64DecodedLength(text) bytes.
int Base64Decode(void* out, const char* text);

// Kept with the library: decodes as Base64Decode when the bytes and their NUL fit in
// capacity (1), else writes nothing and gives 0.
int Base64DecodeBounded(void* out, int capacity, const char* text);

// Base64 of the bytes given by the hex pairs of hex (an odd last digit is ignored).
std::string HexToBase64(const std::string& hex);

// ---- SHA-1 ----

class Sha1 {
 public:
  Sha1() { Reset(); }
  void Reset();
  void Update(const std::string& text);
  void Update(std::istream& in);
  // Pads, returns 40 lower-case hex digits and resets the object for reuse.
  std::string Final();

 private:
  static void BufferToBlock(const unsigned char* buffer, uint32_t block[16]);
  void Transform(uint32_t block[16]);

  uint32_t digest_[5];
  std::string buffer_;  // pending bytes, fewer than 64 between calls
  uint64_t transforms_;  // 64-byte blocks compressed so far
};

std::string Sha1Hex(const std::string& text);     // 40 lower-case hex digits
std::string Sha1FromFile(const std::string& path);  // "" when the file cannot be read

// ---- SHA-256 ----

std::string Sha256Hex(const std::string& text);  // 64 lower-case hex digits
