#include "desktop/support/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Decode(const std::string& text, int* count = nullptr) {
  std::vector<char> out(static_cast<size_t>(Base64DecodedLength(text.c_str())));
  const int n = Base64Decode(out.data(), text.c_str());
  if (count != nullptr) *count = n;
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  return std::string(out.data(), static_cast<size_t>(n));
}

std::string Encode(const std::string& bytes) {
  std::vector<char> out(((bytes.size() + 2) / 3) * 4 + 2);
  EXPECT_EQ(Base64Encode(out.data(), static_cast<int>(out.size()), bytes.data(),
                         static_cast<int>(bytes.size())),
            1);
  return out.data();
}

std::string OpenSslHex(const EVP_MD* md, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TEST(Base64Test, Rfc4648Vectors) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v[0]), v[1]);
    EXPECT_EQ(Decode(v[1]), v[0]);
  }
  EXPECT_EQ(Decode("Zm9vYg"), "foob");  // padding not required
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Decode(Encode(all)), all);
}

TEST(Base64Test, EncodeCapacity) {
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64Encode(out, 5, "ab", 2), 0);  // 4 + 1 is not below 5
  EXPECT_EQ(out[0], '#');                       // nothing written
  EXPECT_EQ(Base64Encode(out, 6, "ab", 2), 1);
  EXPECT_STREQ(out, "YWI=");
  EXPECT_EQ(Base64Encode(out, 2, "", 0), 1);  // zero bytes: only the NUL
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Base64Encode(out, 1, "", 0), 0);
  EXPECT_EQ(Base64Encode(out, 16, "a", -1), 0);
  EXPECT_EQ(Base64Encode(nullptr, 16, "a", 1), 0);
}

TEST(Base64Test, DecodeStopsAtFirstOtherByte) {
  int n = 0;
  EXPECT_EQ(Decode("Zm9v\nYmFy", &n), "foo");  // a line break ends it
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Decode("Zg==Zm9v"), "f");  // so does '='
  EXPECT_EQ(Decode("Zm9v YmFy"), "foo");
  EXPECT_EQ(Decode("-_Zm"), "");
  EXPECT_EQ(Decode("Z"), "");  // a lone last character gives nothing
  EXPECT_EQ(Base64DecodedLength("Zm9vYmFy"), 7);
  EXPECT_EQ(Base64DecodedLength("Zm9v\nYmFy"), 4);
  EXPECT_EQ(Base64DecodedLength("Zm9vY"), 7);
  EXPECT_EQ(Base64DecodedLength(""), 1);
  EXPECT_EQ(Base64DecodedLength(nullptr), 1);
}

TEST(Base64Test, DecodeBounded) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64DecodeBounded(out, 3, "Zm9v"), 0);  // 3 bytes + NUL need 4
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(Base64DecodeBounded(out, 4, "Zm9v"), 1);
  EXPECT_STREQ(out, "foo");
  EXPECT_EQ(Base64DecodeBounded(out, 3, "Zm8="), 1);  // fits although the group rounds up
  EXPECT_STREQ(out, "fo");
  EXPECT_EQ(Base64DecodeBounded(out, 0, "Zm8="), 0);
}

TEST(Base64Test, HexToBase64) {
  // RFC 6455 section 1.3 sample key.
  const std::string digest = Sha1Hex("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(digest, "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
  const std::string accept = HexToBase64(digest);
  EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(accept.size(), 28u);
  EXPECT_EQ(HexToBase64(""), "");
  EXPECT_EQ(HexToBase64("666f6"), "Zm8=");  // odd last digit ignored
  EXPECT_EQ(HexToBase64("666F6F"), "Zm9v");
  EXPECT_EQ(HexToBase64("zz"), "AA==");     // non-hex digits count as 0
}

TEST(ShaTest, PublishedVectors) {
  const std::string million(1000000, 'a');
  const std::string msg56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(msg56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(msg56), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ShaTest, EveryLengthMatchesOpenSsl) {
  // 0-300 covers the padding branch (55, 56, 63, 64, 65, ...) and several whole blocks.
  std::mt19937 random(12345);
  std::string text;
  for (int length = 0; length <= 300; ++length) {
    EXPECT_EQ(Sha1Hex(text), OpenSslHex(EVP_sha1(), text)) << length;
    EXPECT_EQ(Sha256Hex(text), OpenSslHex(EVP_sha256(), text)) << length;
    text.push_back(static_cast<char>(random()));
  }
}

TEST(ShaTest, PiecesStreamsAndReuse) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 7));
  const std::string whole = Sha1Hex(text);
  Sha1 sha;
  // Uneven pieces, including empty ones and ones that end exactly on a block.
  const size_t cuts[] = {0, 1, 1, 63, 64, 128, 129, 500, 1000};
  for (size_t i = 1; i < sizeof cuts / sizeof cuts[0]; ++i)
    sha.Update(text.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
  EXPECT_EQ(sha.Final(), whole);
  // Final resets: the same object gives a fresh digest.
  sha.Update("abc");
  EXPECT_EQ(sha.Final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha.Final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (size_t length : {0u, 63u, 64u, 65u, 128u}) {
    std::istringstream in(text.substr(0, length));
    sha.Update(in);
    EXPECT_EQ(sha.Final(), Sha1Hex(text.substr(0, length))) << length;
  }
}

TEST(ShaTest, FromFile) {
  char path[] = "/tmp/lpa_sha_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::FILE* file = fdopen(fd, "wb");
  std::fputs("abc", file);
  std::fclose(file);
  EXPECT_EQ(Sha1FromFile(path), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::remove(path);
  EXPECT_EQ(Sha1FromFile(path), "");
}

}  // namespace
