#include "engine/runtime/codec.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/byte_order.h"

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlReserved[] = "!*'();:@&=+$,/?%#[]";

// Alphabet value of c, or -1.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

size_t Base64RunLength(const char* text) {
  size_t n = 0;
  if (text)
    while (Base64Value(static_cast<unsigned char>(text[n])) >= 0) ++n;
  return n;
}

// Decodes n alphabet characters into floor(3n / 4) bytes (no NUL); returns the byte count.
size_t Base64DecodeRun(uint8_t* out, const char* text, size_t n) {
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(Base64Value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return o;
}

int32_t ClampToI32(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-1, streamed so that no working copy of the text is needed.
struct Sha1State {
  uint32_t h[5];
  uint8_t block[64];
  size_t used;
  uint64_t total;
};

void Sha1Block(uint32_t h[5], const uint8_t* p) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = LoadBe32(p + 4 * i);
  Sha1Compress(h, words);
}

void Sha1Init(Sha1State* s) {
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(s->h, kInit, sizeof kInit);
  s->used = 0;
  s->total = 0;
}

void Sha1Update(Sha1State* s, const uint8_t* p, size_t n) {
  s->total += n;
  while (n > 0) {
    const size_t take = n < 64 - s->used ? n : 64 - s->used;
    memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    n -= take;
    if (s->used == 64) {
      Sha1Block(s->h, s->block);
      s->used = 0;
    }
  }
}

void Sha1Final(Sha1State* s) {
  const uint64_t bits = s->total * 8;
  s->block[s->used++] = 0x80;
  if (s->used > 56) {
    memset(s->block + s->used, 0, 64 - s->used);
    Sha1Block(s->h, s->block);
    s->used = 0;
  }
  memset(s->block + s->used, 0, 56 - s->used);
  StoreBe32(s->block + 56, static_cast<uint32_t>(bits >> 32));
  StoreBe32(s->block + 60, static_cast<uint32_t>(bits));
  Sha1Block(s->h, s->block);
}

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hex.

char HexNibbleChar(int32_t value) { return kHexUpper[value & 0xF]; }

int32_t ByteToHexUpper(char* out, uint8_t byte) {
  out[0] = kHexUpper[byte >> 4];
  out[1] = kHexUpper[byte & 0xF];
  return 2;
}

int32_t BytesToHexUpper(char* out, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) ByteToHexUpper(out + 2 * i, bytes[i]);
  out[2 * static_cast<size_t>(n)] = '\0';
  return static_cast<int32_t>(2 * n);
}

int32_t PercentEncodeByte(char* out, uint8_t byte) {
  out[0] = '%';
  ByteToHexUpper(out + 1, byte);
  return 3;
}

int32_t HexCharValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int32_t HexByteValue(char high, char low) { return HexCharValue(high) * 16 + HexCharValue(low); }

int32_t HexByteValue(const char* two) {
  if (!two) return 0;
  return two[0] ? HexByteValue(two[0], two[1]) : 0;
}

uint32_t HexToUInt(const char* text) {
  if (!text) return 0;
  const unsigned long v = strtoul(text, nullptr, 16);
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------------------------------------
// URL encoding.

int32_t UrlEncodeChar(char* out, uint8_t c) {
  if (c < 0x21 || c >= 0x80 || strchr(kUrlReserved, c)) return PercentEncodeByte(out, c);
  out[0] = static_cast<char>(c);
  return 1;
}

int32_t UrlEncodedLength(const char* text) {
  if (!text) return 0;
  int64_t n = 0;
  char scratch[3];
  for (const char* p = text; *p; ++p) n += UrlEncodeChar(scratch, static_cast<uint8_t>(*p));
  return ClampToI32(n);
}

int32_t UrlEncode(char* out, const char* text) {
  if (!out) return 0;
  size_t o = 0;
  if (text)
    for (const char* p = text; *p; ++p) o += UrlEncodeChar(out + o, static_cast<uint8_t>(*p));
  out[o] = '\0';
  return ClampToI32(static_cast<int64_t>(o));
}

uint32_t UrlEncodeAppend(char* buffer, uint32_t* offset, const char* text) {
  if (!buffer || !offset) return 0;
  *offset += static_cast<uint32_t>(UrlEncode(buffer + *offset, text));
  return *offset;
}

void UrlDecodeInPlace(char* text) {
  if (!text) return;
  const char* in = text;
  char* out = text;
  while (*in) {
    uint8_t byte;
    if (*in == '%') {
      ++in;
      int v = 0;
      for (int i = 0; i < 2 && *in; ++i, ++in) v = v * 16 + HexCharValue(*in);
      byte = static_cast<uint8_t>(v);
    } else {
      byte = static_cast<uint8_t>(*in++);
    }
    if (byte >= 0xC0 && byte <= 0xDF) continue;
    *out++ = static_cast<char>(byte);
  }
  *out = '\0';
}

// ---------------------------------------------------------------------------------------------
// Base64.

int32_t Base64DecodeRaw(void* out, const char* text) {
  if (!out) return 0;
  const size_t n = Base64RunLength(text);
  const size_t bytes = Base64DecodeRun(static_cast<uint8_t*>(out), text, n);
  static_cast<uint8_t*>(out)[bytes] = 0;
  return ClampToI32(static_cast<int64_t>(bytes));
}

int32_t Base64DecodedCount(const char* text) {
  const int64_t n = static_cast<int64_t>(Base64RunLength(text));
  return ClampToI32((n + 3) / 4 * 3 + 1);
}

int32_t Base64DecodedSize(int32_t n) {
  if (n < 0) n = 0;
  return ClampToI32(int64_t{n} * 3 / 4 + 1);
}

int32_t Base64DecodeChecked(const char* text, void* out, int32_t capacity) {
  if (!out || capacity < 1) return 0;
  uint8_t* o = static_cast<uint8_t*>(out);
  o[0] = 0;
  if (!text) return 0;
  const size_t n = Base64RunLength(text);
  // A lone character in the last group carries no whole byte: not a Base64 text.
  if (n % 4 == 1) return 0;
  // Padding, when present, completes the last group exactly.
  const char* p = text + n;
  size_t pad = 0;
  while (p[pad] == '=') ++pad;
  if (pad && (n % 4 < 2 || pad != 4 - n % 4)) return 0;
  p += pad;
  // Only white space may follow (a line ending of the carrying text).
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p) return 0;
  // The spare bits of the last character must be zero, else two texts decode alike.
  if (n % 4) {
    const int v = Base64Value(static_cast<unsigned char>(text[n - 1]));
    const int spare = (n % 4 == 2) ? 0x0F : 0x03;
    if (v & spare) return 0;
  }
  const uint64_t bytes = static_cast<uint64_t>(n) * 3 / 4;
  if (bytes >= static_cast<uint64_t>(capacity)) return 0;
  Base64DecodeRun(o, text, n);
  o[bytes] = 0;
  return 1;
}

int32_t Base64EncodedSize(int32_t n) {
  if (n < 0) n = 0;
  return ClampToI32((int64_t{n} + 2) / 3 * 4 + 1);
}

int32_t Base64EncodeTriple(const uint8_t* three, char* out) {
  out[0] = kBase64Alphabet[three[0] >> 2];
  out[1] = kBase64Alphabet[((three[0] & 0x03) << 4) | (three[1] >> 4)];
  out[2] = kBase64Alphabet[((three[1] & 0x0F) << 2) | (three[2] >> 6)];
  out[3] = kBase64Alphabet[three[2] & 0x3F];
  return 0;
}

int32_t Base64EncodeChecked(char* out, int32_t capacity, const void* bytes, int32_t n) {
  if (!out || n < 0 || (n > 0 && !bytes)) return 0;
  if ((int64_t{n} + 2) / 3 * 4 + 1 >= capacity) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  int32_t i = 0;
  char* o = out;
  for (; i + 3 <= n; i += 3, o += 4) Base64EncodeTriple(in + i, o);
  const int32_t left = n - i;
  if (left > 0) {
    uint8_t last[3] = {0, 0, 0};
    memcpy(last, in + i, static_cast<size_t>(left));
    Base64EncodeTriple(last, o);
    o[3] = '=';
    if (left == 1) o[2] = '=';
    o += 4;
  }
  *o = '\0';
  return 1;
}

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321).

namespace {

const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int kMd5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void MD5Init(MD5Context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    const int round = i / 16;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + kMd5T[i] + x[g], kMd5S[round][i % 4]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(MD5Context* context, const void* bytes, uint32_t n) {
  if (n == 0 || !bytes) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  const uint32_t before = context->count[0];
  context->count[0] += n << 3;
  if (context->count[0] < before) context->count[1]++;
  context->count[1] += n >> 29;
  const uint32_t partLen = 64 - index;
  uint32_t i = 0;
  if (n >= partLen) {
    memcpy(context->buffer + index, in, partLen);
    MD5Transform(context->state, context->buffer);
    for (i = partLen; i + 63 < n; i += 64) MD5Transform(context->state, in + i);
    index = 0;
  }
  if (n > i) memcpy(context->buffer + index, in + i, n - i);
}

void MD5Final(uint8_t digest[16], MD5Context* context) {
  uint8_t bits[8];
  StoreLe32(bits, context->count[0]);
  StoreLe32(bits + 4, context->count[1]);
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t index = (context->count[0] >> 3) & 0x3F;
  const uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  MD5Update(context, kPadding, padLen);
  MD5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
}

void Md5OfString(const char* text, uint8_t digest[16]) {
  MD5Context c;
  MD5Init(&c);
  if (text) {
    // Texts longer than a u32 count go through in pieces.
    size_t n = strlen(text);
    const char* p = text;
    while (n > 0) {
      const uint32_t take = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
      MD5Update(&c, p, take);
      p += take;
      n -= take;
    }
  }
  MD5Final(digest, &c);
}

char* Md5HexUpper(const uint8_t digest[16]) {
  char* text = static_cast<char*>(malloc(33));
  if (!text) return nullptr;
  BytesToHexUpper(text, digest, 16);
  return text;
}

char* Md5HexOfString(const char* text) {
  uint8_t digest[16];
  Md5OfString(text, digest);
  return Md5HexUpper(digest);
}

void Md5PrintString(const char* text) {
  uint8_t digest[16];
  Md5OfString(text, digest);
  printf("MD5 (\"%s\") = ", text ? text : "");
  for (int i = 0; i < 16; ++i) printf("%02x", digest[i]);
  printf("\n");
}

void Md5TestSuite() {
  printf("MD5 test suite:\n");
  static const char* const kSuite[] = {
      "", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  for (const char* s : kSuite) Md5PrintString(s);
}

// ---------------------------------------------------------------------------------------------
// SHA-1 password digest text.

void Sha1Compress(uint32_t h[5], const uint32_t words[16]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = words[i];
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    const uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d; d = c; c = Rol(b, 30); b = a; a = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

int32_t MakeSha1Digest(char* out, const char* text) {
  if (!out) return 1;
  const char* begin = text ? text : "";
  while (*begin && isspace(static_cast<unsigned char>(*begin))) ++begin;
  size_t n = strlen(begin);
  while (n > 0 && isspace(static_cast<unsigned char>(begin[n - 1]))) --n;
  if (n == 0) {
    out[0] = '\0';
    return 1;
  }
  if (n == 40) {
    memcpy(out, begin, 40);
    out[40] = '\0';
    return 1;
  }
  Sha1State s;
  Sha1Init(&s);
  Sha1Update(&s, reinterpret_cast<const uint8_t*>(begin), n);
  Sha1Final(&s);
  for (int i = 0; i < 5; ++i) snprintf(out + 8 * i, 9, "%08X", s.h[i]);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4).

void Sha256Init(Sha256Context* context, uint8_t* digest) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  context->digest = digest;
  memset(context->block, 0, sizeof context->block);
  context->next = context->block;
  context->free = 64;
  context->total = 0;
  memcpy(context->state, kInit, sizeof kInit);
}

void Sha256Transform(Sha256Context* context, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t* h = context->state;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t S1 = Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = k + S1 + ch + kSha256K[i] + w[i];
    const uint32_t S0 = Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = S0 + maj;
    k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

void Sha256Update(Sha256Context* context, const void* bytes, uint64_t n) {
  if (n == 0 || !bytes) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  context->total += n;
  // Top up a partly filled block first.
  if (context->free < 64) {
    const uint64_t take = n < context->free ? n : context->free;
    memcpy(context->next, in, take);
    context->next += take;
    context->free -= take;
    in += take;
    n -= take;
    if (context->free > 0) return;
    Sha256Transform(context, context->block);
    context->next = context->block;
    context->free = 64;
  }
  for (; n >= 64; n -= 64, in += 64) Sha256Transform(context, in);
  if (n > 0) {
    memcpy(context->next, in, n);
    context->next += n;
    context->free -= n;
  }
}

void Sha256UpdateString(Sha256Context* context, const char* text) {
  if (text) Sha256Update(context, text, strlen(text));
}

uint8_t* Sha256Final(Sha256Context* context) {
  const uint64_t bits = context->total * 8;
  *context->next++ = 0x80;
  context->free--;
  if (context->free < 8) {
    memset(context->next, 0, context->free);
    Sha256Transform(context, context->block);
    context->next = context->block;
    context->free = 64;
  }
  memset(context->next, 0, context->free - 8);
  StoreBe32(context->block + 56, static_cast<uint32_t>(bits >> 32));
  StoreBe32(context->block + 60, static_cast<uint32_t>(bits));
  Sha256Transform(context, context->block);
  context->next = context->block;
  context->free = 64;
  if (context->digest)
    for (int i = 0; i < 8; ++i) StoreBe32(context->digest + 4 * i, context->state[i]);
  return context->digest;
}

void Sha256Digest(uint8_t digest[32], const void* bytes, uint64_t n) {
  Sha256Context c;
  Sha256Init(&c, digest);
  if (n > 0) Sha256Update(&c, bytes, n);
  Sha256Final(&c);
}

void MakeSerialNumberDigest(char out[65], const char* serial) {
  if (!serial) serial = "";
  const size_t n = strlen(serial);
  uint8_t digest[32];
  Sha256Context c;
  Sha256Init(&c, digest);
  Sha256Update(&c, serial, n);
  for (size_t i = n; i > 0; --i) Sha256Update(&c, serial + i - 1, 1);
  Sha256Final(&c);
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
