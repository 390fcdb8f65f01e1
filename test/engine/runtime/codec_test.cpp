#include "engine/runtime/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/config_record.h"

namespace {

std::string Hex(const uint8_t* p, size_t n, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += (upper ? up : lo)[p[i] >> 4];
    s += (upper ? up : lo)[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> Evp(const EVP_MD* md, const void* p, size_t n) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(p, n, out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Hex.

TEST(Hex, DigitsAndValues) {
  EXPECT_EQ(HexNibbleChar(0), '0');
  EXPECT_EQ(HexNibbleChar(10), 'A');
  EXPECT_EQ(HexNibbleChar(0x1F), 'F');
  char out[8] = {};
  EXPECT_EQ(ByteToHexUpper(out, 0xAB), 2);
  EXPECT_EQ(std::string(out, 2), "AB");
  EXPECT_EQ(PercentEncodeByte(out, 0x0F), 3);
  EXPECT_EQ(std::string(out, 3), "%0F");
  const uint8_t bytes[] = {0x00, 0x7F, 0xFF};
  char hex[7];
  EXPECT_EQ(BytesToHexUpper(hex, bytes, 3), 6);
  EXPECT_STREQ(hex, "007FFF");

  for (int c = 0; c < 256; ++c) {
    int want = 0;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    EXPECT_EQ(HexCharValue(static_cast<char>(c)), want) << c;
  }
  EXPECT_EQ(HexByteValue('f', 'F'), 255);
  EXPECT_EQ(HexByteValue('g', '1'), 1);
  EXPECT_EQ(HexByteValue("7e"), 0x7E);
  EXPECT_EQ(HexToUInt("ff"), 255u);
  EXPECT_EQ(HexToUInt("0x1A"), 26u);
  EXPECT_EQ(HexToUInt("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(HexToUInt("123456789"), 0xFFFFFFFFu);  // too big: saturates
  EXPECT_EQ(HexToUInt("zz"), 0u);
  EXPECT_EQ(HexToUInt(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// URL encoding.

TEST(Url, EveryByteEncodesByItsClass) {
  const std::string reserved = "!*'();:@&=+$,/?%#[]";
  for (int c = 0; c < 256; ++c) {
    char out[4] = {};
    const bool escaped = c < 0x21 || c >= 0x80 || reserved.find(static_cast<char>(c)) != std::string::npos;
    const int32_t n = UrlEncodeChar(out, static_cast<uint8_t>(c));
    if (escaped) {
      char want[4];
      snprintf(want, sizeof want, "%%%02X", c);
      EXPECT_EQ(n, 3) << c;
      EXPECT_EQ(std::string(out, 3), want) << c;
    } else {
      EXPECT_EQ(n, 1) << c;
      EXPECT_EQ(out[0], static_cast<char>(c));
    }
  }
}

TEST(Url, EncodeTexts) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {{"a b/~", "a%20b%2F~"},
               {"\xE9t\xE9", "%E9t%E9"},
               {"", ""},
               {"k=v&x", "k%3Dv%26x"},
               {"A-Z_09.~", "A-Z_09.~"}};
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(UrlEncodedLength(c.text), static_cast<int32_t>(strlen(c.encoded)));
    EXPECT_EQ(UrlEncode(out, c.text), static_cast<int32_t>(strlen(c.encoded)));
    EXPECT_STREQ(out, c.encoded);
  }
  char buf[64];
  uint32_t offset = 0;
  EXPECT_EQ(UrlEncodeAppend(buf, &offset, "a b"), 5u);
  EXPECT_EQ(UrlEncodeAppend(buf, &offset, "&"), 8u);
  EXPECT_EQ(offset, 8u);
  EXPECT_STREQ(buf, "a%20b%26");
}

TEST(Url, DecodeInPlace) {
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"%41%42", "AB"},
      {"a+b", "a+b"},                 // '+' is not a space here
      {"%2f%2F", "//"},
      {"x\xC3\xA9y", "x\xA9y"},       // literal 0xC3 dropped
      {"x%C3%A9y", "x\xA9y"},         // decoded 0xC3 dropped alike
      {"%C0%DF%E0%BF", "\xE0\xBF"},   // only 0xC0..0xDF go
      {"%4", "\x04"},                 // digits present at the end
      {"ab%", "ab"},                  // a lone '%' at the end gives a NUL
      {"%g1z", "\x01z"},              // non-hex counts as 0
      {"%zz", ""},                    // ... so this one gives a NUL
      {"100%", "100"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    UrlDecodeInPlace(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.decoded) << c.text;
  }
  UrlDecodeInPlace(nullptr);
}

TEST(Url, DecodeUndoesEncodeBelowC0) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = static_cast<uint8_t>(1 + rng() % 255);
      if (b >= 0xC0 && b <= 0xDF) b = 'q';
      s += static_cast<char>(b);
    }
    std::vector<char> out(static_cast<size_t>(UrlEncodedLength(s.c_str())) + 1);
    UrlEncode(out.data(), s.c_str());
    UrlDecodeInPlace(out.data());
    EXPECT_EQ(std::string(out.data()), s);
  }
}

// ---------------------------------------------------------------------------------------------
// Base64.

TEST(Base64, RawDecoderTable) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {{"YWJj", "abc"},  {"YWI=", "ab"}, {"YQ", "a"},        {"Y", ""},
               {"", ""},         {"YWJj ZGVm", "abc"},                {"YWJjZA==", "abcd"},
               {"/+8=", "\xFF\xEF"}};
  for (const auto& c : cases) {
    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(Base64DecodeRaw(out, c.text), static_cast<int32_t>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes) << c.text;
    EXPECT_EQ(out[c.bytes.size()], '\0');
    EXPECT_LE(static_cast<int32_t>(c.bytes.size()) + 1, Base64DecodedCount(c.text));
  }
  EXPECT_EQ(Base64DecodedCount("YWJj"), 4);
  EXPECT_EQ(Base64DecodedCount("YQ=="), 4);
  EXPECT_EQ(Base64DecodedCount(""), 1);
  EXPECT_EQ(Base64DecodedSize(8), 7);
  EXPECT_EQ(Base64DecodedSize(3), 3);
  EXPECT_EQ(Base64EncodedSize(0), 1);
  EXPECT_EQ(Base64EncodedSize(1), 5);
  EXPECT_EQ(Base64EncodedSize(3), 5);
  EXPECT_EQ(Base64EncodedSize(4), 9);
}

TEST(Base64, CheckedEncoderCapacity) {
  char out[16];
  EXPECT_EQ(Base64EncodeChecked(out, 5, "ab", 2), 0);  // 4 + 1 is not below 5
  EXPECT_EQ(Base64EncodeChecked(out, 6, "ab", 2), 1);
  EXPECT_STREQ(out, "YWI=");
  EXPECT_EQ(Base64EncodeChecked(out, 6, "a", 1), 1);
  EXPECT_STREQ(out, "YQ==");
  EXPECT_EQ(Base64EncodeChecked(out, 2, "", 0), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Base64EncodeChecked(out, 16, "x", -1), 0);
  char triple[4];
  EXPECT_EQ(Base64EncodeTriple(reinterpret_cast<const uint8_t*>("abc"), triple), 0);
  EXPECT_EQ(std::string(triple, 4), "YWJj");
}

TEST(Base64, EncoderMatchesLibcryptoAndRoundTrips) {
  std::mt19937 rng(11);
  for (size_t n = 0; n <= 300; ++n) {
    const auto bytes = RandomBytes(rng, n);
    std::vector<char> want(Base64EncodedSize(static_cast<int32_t>(n)) + 1);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), bytes.data(), static_cast<int>(n));
    std::vector<char> out(want.size() + 1);
    ASSERT_EQ(Base64EncodeChecked(out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                  static_cast<int32_t>(n)), 1);
    EXPECT_STREQ(out.data(), want.data()) << n;

    std::vector<uint8_t> back(n + 1, 0xAA);
    ASSERT_EQ(Base64DecodeChecked(out.data(), back.data(), static_cast<int32_t>(n + 1)), 1) << n;
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + n), bytes) << n;
    EXPECT_EQ(back[n], 0);
    // One byte less room: refused.
    if (n > 0) {
      EXPECT_EQ(Base64DecodeChecked(out.data(), back.data(), static_cast<int32_t>(n)), 0) << n;
    }
    std::vector<uint8_t> raw(Base64DecodedCount(out.data()));
    EXPECT_EQ(Base64DecodeRaw(raw.data(), out.data()), static_cast<int32_t>(n));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + n), bytes);
  }
}

TEST(Base64, CheckedDecoderAcceptsAndRejects) {
  struct Case {
    const char* text;
    int32_t ok;
    std::string bytes;
  } cases[] = {
      {"YWJj", 1, "abc"},   {"YWI=", 1, "ab"},     {"YWI", 1, "ab"},  {"YQ==", 1, "a"},
      {"YQ", 1, "a"},       {"", 1, ""},           {"YWJj\r\n", 1, "abc"},
      {"Y", 0, ""},         {"YWJjZ", 0, ""},      {"YQ=", 0, ""},    {"YQ===", 0, ""},
      {"YWJ=j", 0, ""},     {"YW Jj", 0, ""},      {"YR==", 0, ""},   {"YWJ=", 0, ""},
      {"!!", 0, ""},        {"YWJj=", 0, ""},      {"=", 0, ""},      {"====", 0, ""},
      {"YWJj====", 0, ""},      {"YWJj\r\nx", 0, ""},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(Base64DecodeChecked(c.text, out, 8), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
      EXPECT_EQ(out[c.bytes.size()], 0);
    } else {
      EXPECT_EQ(out[0], 0) << c.text;  // a refused text leaves an empty out
    }
  }
}

TEST(Base64, CheckedDecoderNeverWritesPastCapacity) {
  // "YWJj" needs 3 bytes and a NUL.
  for (int32_t capacity = 0; capacity <= 5; ++capacity) {
    uint8_t out[8];
    memset(out, 0xAA, sizeof out);
    const int32_t ok = Base64DecodeChecked("YWJj", out, capacity);
    EXPECT_EQ(ok, capacity >= 4 ? 1 : 0) << capacity;
    for (int32_t i = capacity; i < 8; ++i) EXPECT_EQ(out[i], 0xAA) << capacity << " " << i;
  }
  EXPECT_EQ(Base64DecodeChecked(nullptr, nullptr, 4), 0);
}

// ---------------------------------------------------------------------------------------------
// MD5.

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  std::string want = "MD5 test suite:\n";
  for (const auto& c : cases) {
    uint8_t d[16];
    Md5OfString(c.text, d);
    EXPECT_EQ(Hex(d, 16, false), c.hex) << c.text;
    want += std::string("MD5 (\"") + c.text + "\") = " + c.hex + "\n";
  }
  testing::internal::CaptureStdout();
  Md5TestSuite();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);

  char* hex = Md5HexOfString("");
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "D41D8CD98F00B204E9800998ECF8427E");
  free(hex);
}

TEST(Md5, MatchesLibcryptoInAnyChunking) {
  std::mt19937 rng(5);
  for (size_t n = 0; n <= 300; ++n) {
    const auto bytes = RandomBytes(rng, n);
    MD5Context c;
    MD5Init(&c);
    for (size_t at = 0; at < n;) {
      const size_t k = std::min<size_t>(n - at, 1 + rng() % 70);
      MD5Update(&c, bytes.data() + at, static_cast<uint32_t>(k));
      at += k;
    }
    uint8_t d[16];
    MD5Final(d, &c);
    EXPECT_EQ(Hex(d, 16, false), Hex(Evp(EVP_md5(), bytes.data(), n).data(), 16, false)) << n;
    const MD5Context zero{};
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);  // wiped
  }
}

// ---------------------------------------------------------------------------------------------
// SHA-1 password digest.

TEST(Sha1Digest, TextRules) {
  char out[kSha1DigestTextSize];
  EXPECT_EQ(MakeSha1Digest(out, "  abc \t\n"), 1);
  EXPECT_STREQ(out, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  const char* forty = "0123456789abcdefghij0123456789ABCDEFGHIJ";
  EXPECT_EQ(MakeSha1Digest(out, forty), 1);
  EXPECT_STREQ(out, forty);
  EXPECT_EQ(MakeSha1Digest(out, (std::string(" ") + forty + "\r\n").c_str()), 1);
  EXPECT_STREQ(out, forty);
  EXPECT_EQ(MakeSha1Digest(out, " \t\v\f\r\n"), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(MakeSha1Digest(out, nullptr), 1);
  EXPECT_STREQ(out, "");
  // Inner blanks belong to the password.
  EXPECT_EQ(MakeSha1Digest(out, "a b"), 1);
  const auto d = Evp(EVP_sha1(), "a b", 3);
  EXPECT_EQ(std::string(out), Hex(d.data(), 20, true));
}

TEST(Sha1Digest, MatchesLibcrypto) {
  std::mt19937 rng(9);
  for (size_t n = 1; n <= 300; ++n) {
    if (n == 40) continue;  // taken as a digest already
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('!' + rng() % 94);
    char out[kSha1DigestTextSize];
    MakeSha1Digest(out, s.c_str());
    EXPECT_EQ(std::string(out), Hex(Evp(EVP_sha1(), s.data(), n).data(), 20, true)) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// SHA-256.

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    uint8_t d[32];
    Sha256Digest(d, c.text.data(), c.text.size());
    EXPECT_EQ(Hex(d, 32, false), c.hex) << c.text.substr(0, 20);
    Sha256Context ctx;
    uint8_t d2[32];
    Sha256Init(&ctx, d2);
    EXPECT_EQ(ctx.free, 64u);
    Sha256UpdateString(&ctx, c.text.c_str());
    EXPECT_EQ(Sha256Final(&ctx), d2);
    EXPECT_EQ(memcmp(d, d2, 32), 0);
  }
}

TEST(Sha256, MatchesLibcryptoInAnyChunking) {
  std::mt19937 rng(13);
  for (size_t n = 0; n <= 300; ++n) {
    const auto bytes = RandomBytes(rng, n);
    uint8_t d[32];
    Sha256Context c;
    Sha256Init(&c, d);
    for (size_t at = 0; at < n;) {
      const size_t k = std::min<size_t>(n - at, 1 + rng() % 150);
      Sha256Update(&c, bytes.data() + at, k);
      at += k;
    }
    Sha256Final(&c);
    EXPECT_EQ(Hex(d, 32, false), Hex(Evp(EVP_sha256(), bytes.data(), n).data(), 32, false)) << n;
    EXPECT_EQ(c.total, n);
  }
}

TEST(Sha256, SerialNumberDigest) {
  char out[65];
  MakeSerialNumberDigest(out, "LPB123");
  EXPECT_EQ(std::string(out), Hex(Evp(EVP_sha256(), "LPB123321BPL", 12).data(), 32, false));
  const char* serial = GetSerialNumber();
  ASSERT_NE(serial, nullptr);
  std::string both = serial;
  both += std::string(both.rbegin(), both.rend());
  const char* kept = GetSerialNumberDigest();
  EXPECT_EQ(std::string(kept), Hex(Evp(EVP_sha256(), both.data(), both.size()).data(), 32, false));
  EXPECT_EQ(GetSerialNumberDigest(), kept);  // computed once
}

}  // namespace
