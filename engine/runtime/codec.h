// Encodings and digests used by the engine's protocols and stored settings: upper-case hex, URL
// percent-encoding and its decoding, standard Base64, MD5, the SHA-1 password digest text and
// SHA-256. Allocated results are malloc'ed: release them with free().
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Hex.

// The low 4 bits as '0'..'9' or 'A'..'F'.
char HexNibbleChar(int32_t value);
// Two upper-case hex digits, no NUL; returns 2.
int32_t ByteToHexUpper(char* out, uint8_t byte);
// 2n upper-case hex digits and a NUL (out needs 2n + 1 bytes); returns 2n.
int32_t BytesToHexUpper(char* out, const uint8_t* bytes, uint32_t n);
// '%' and two upper-case hex digits, no NUL; returns 3.
int32_t PercentEncodeByte(char* out, uint8_t byte);
// '0'..'9' -> 0..9, 'A'..'F' and 'a'..'f' -> 10..15, anything else 0.
int32_t HexCharValue(char c);
// First value * 16 + second value.
int32_t HexByteValue(char high, char low);
int32_t HexByteValue(const char* two);
// Base-16 number (strtoul); saturates at UINT32_MAX, 0 for a null text.
uint32_t HexToUInt(const char* text);

// ---------------------------------------------------------------------------------------------
// URL encoding.

// Bytes below 0x21, bytes 0x80..0xFF and "!*'();:@&=+$,/?%#[]" become "%XX" (3 bytes); every
// other byte is copied (1 byte). No NUL. Returns 1 or 3.
int32_t UrlEncodeChar(char* out, uint8_t c);
// The length the text takes once encoded (0 for null).
int32_t UrlEncodedLength(const char* text);
// The encoded text with a NUL (out needs UrlEncodedLength + 1 bytes); returns its length.
int32_t UrlEncode(char* out, const char* text);
// Encodes at buffer + *offset with a NUL, advances *offset by the encoded length, returns the new
// offset.
uint32_t UrlEncodeAppend(char* buffer, uint32_t* offset, const char* text);
// In place: "%XY" becomes one byte (non-hex digits count as 0; at the end of the text only the
// digits present are used); '+' stays '+'; every resulting byte 0xC0..0xDF is dropped.
void UrlDecodeInPlace(char* text);

// ---------------------------------------------------------------------------------------------
// Base64 (RFC 4648 alphabet, '=' padding). The raw decoder reads the leading run of alphabet
// characters and stops at the first other byte.

// Decodes the leading alphabet run of n characters into floor(3n / 4) bytes plus a NUL; returns the
// byte count. out must hold Base64DecodedCount(text) bytes: never give it outside input.
int32_t Base64DecodeRaw(void* out, const char* text);
// ((n + 3) / 4) * 3 + 1 for the n leading alphabet characters.
int32_t Base64DecodedCount(const char* text);
// n * 3 / 4 + 1.
int32_t Base64DecodedSize(int32_t n);
// Decodes a well-formed Base64 text (alphabet characters, correct '=' padding or none, zero spare
// bits, optional trailing white space) when its byte count is below capacity: the bytes and a
// NUL, result 1. Anything else gives 0 and leaves out as an empty text (when capacity > 0).
// Nothing is written at or beyond out + capacity.
int32_t Base64DecodeChecked(const char* text, void* out, int32_t capacity);
// ((n + 2) / 3) * 4 + 1.
int32_t Base64EncodedSize(int32_t n);
// Four characters for three bytes; returns 0.
int32_t Base64EncodeTriple(const uint8_t* three, char* out);
// 0 when ((n + 2) / 3) * 4 + 1 is capacity or more; else the padded encoding and a NUL, 1.
int32_t Base64EncodeChecked(char* out, int32_t capacity, const void* bytes, int32_t n);

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321; 16-byte digests).

struct MD5Context {
  uint32_t state[4];
  uint32_t count[2];  // bit count, low word first
  uint8_t buffer[64];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* bytes, uint32_t n);
// Writes the digest and wipes the context.
void MD5Final(uint8_t digest[16], MD5Context* context);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
// MD5 of the text's bytes without its NUL.
void Md5OfString(const char* text, uint8_t digest[16]);
// 32 upper-case hex digits in a 33-byte allocation; null when the allocation fails.
char* Md5HexUpper(const uint8_t digest[16]);
char* Md5HexOfString(const char* text);
// Prints the RFC 1321 suite to standard output.
void Md5TestSuite();
// Prints MD5 ("text") = <32 lower-case hex digits> and a newline.
void Md5PrintString(const char* text);

// ---------------------------------------------------------------------------------------------
// SHA-1 password digest text.

constexpr int32_t kSha1DigestTextSize = 41;

// Trims white space (isspace) at both ends of text (text itself unchanged). Empty: out "".
// Exactly 40 characters: copied unchanged. Otherwise 40 upper-case hex digits of the SHA-1 of the
// trimmed bytes. out needs kSha1DigestTextSize bytes; returns 1.
int32_t MakeSha1Digest(char* out, const char* text);
// One SHA-1 compression: the 16 big-endian words of a 64-byte block folded into state.
void Sha1Compress(uint32_t state[5], const uint32_t words[16]);

// ---------------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4; 32-byte digests).

struct Sha256Context {
  uint8_t* digest;   // the caller's 32-byte digest
  uint8_t block[64];
  uint8_t* next;     // next free byte of block
  uint64_t free;     // bytes still free in block (64 after init)
  uint64_t total;    // bytes hashed
  uint32_t state[8];
};

void Sha256Init(Sha256Context* context, uint8_t* digest);
void Sha256Update(Sha256Context* context, const void* bytes, uint64_t n);
void Sha256UpdateString(Sha256Context* context, const char* text);
// Pads, writes the digest given at init and returns it.
uint8_t* Sha256Final(Sha256Context* context);
void Sha256Transform(Sha256Context* context, const uint8_t block[64]);
void Sha256Digest(uint8_t digest[32], const void* bytes, uint64_t n);

// SHA-256 over serial followed by serial reversed, as 64 lower-case hex digits and a NUL.
void MakeSerialNumberDigest(char out[65], const char* serial);
