// The capacity messages: each type's bytes at their offsets, the parsers at every cut length.
#include "engine/measure/capacity_messages.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kKey = 0x0102030405060708ull;
const uint8_t kToken[kCapacityTokenBytes] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                             'a', 'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3'};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(CapacityMessages, LayoutsAndLengths) {
  uint8_t b[kCapacityResultPageMax];
  // Head: type, then the key's low word first.
  ASSERT_EQ(WriteCapacityHead(b, sizeof b, CAP_MSG_INFO_REQUEST, kKey, nullptr), 10);
  EXPECT_EQ(b[0] * 256 + b[1], 516);
  EXPECT_EQ(Be32(b + 2), 0x05060708u);
  EXPECT_EQ(Be32(b + 6), 0x01020304u);

  ASSERT_EQ(WriteCapacityBeginDownload(b, sizeof b, kKey, kToken, 1000, 70000, 140000), 44);
  EXPECT_EQ(memcmp(b + 10, kToken, 20), 0);
  EXPECT_EQ(Be32(b + 30), 1000u);
  EXPECT_EQ(b[34] * 256 + b[35], 65535);  // the u16 rate saturates
  EXPECT_EQ(Be32(b + 36), 140000u);
  EXPECT_EQ(Be32(b + 40), 70000u);

  ASSERT_EQ(WriteCapacityBeginUpload(b, sizeof b, kKey, kToken, 1000, 500, 1000, 1), 45);
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(Be32(b + 41), 500u);

  ASSERT_EQ(WriteCapacityInfoReply(b, sizeof b, kKey, kToken, 100000000, 12500000, 10000), 50);
  EXPECT_EQ(Be32(b + 30), 0u);
  EXPECT_EQ(Be32(b + 34), 100000000u);
  EXPECT_EQ(Be32(b + 38), 0u);
  EXPECT_EQ(Be32(b + 42), 12500000u);
  EXPECT_EQ(Be32(b + 46), 10000u);

  EXPECT_EQ(WriteCapacityError(b, sizeof b, kKey, 4096), 14);
  EXPECT_EQ(WriteCapacityUploadAccepted(b, sizeof b, kKey, 0xAABBCCDD11223344ull), 18);
  ASSERT_EQ(WriteCapacityUploadHead(b, sizeof b, kKey, kToken, 7), 46);
  SetCapacityUploadSequence(b, 0x01020304);
  EXPECT_EQ(Be32(b + 38), kCapacityUploadMagic);
  EXPECT_EQ(Be32(b + 42), 0x01020304u);
  EXPECT_EQ(WriteCapacityResultRequest(b, sizeof b, kKey, kToken, 7, 2), 39);
  EXPECT_EQ(b[38], 2);

  int32_t n = WriteCapacityResultPageHead(b, sizeof b, kKey, 2000, 300000, -5, 1, 3, 300, 125);
  ASSERT_EQ(n, 38);
  for (uint32_t i = 0; i < 200; ++i) n = AppendCapacityResultPair(b, sizeof b, n, i, i + 1);
  EXPECT_EQ(n, kCapacityResultPageMax);  // 125 pairs fit, no more
  // Too small a buffer writes nothing.
  EXPECT_EQ(WriteCapacityInfoReply(b, 49, kKey, kToken, 1, 1, 1), 0);
}

TEST(CapacityMessages, RoundTrips) {
  uint8_t b[kCapacityResultPageMax];
  int32_t n = WriteCapacityBeginUpload(b, sizeof b, kKey, kToken, 1400, 70000, 8388608, 1);
  CapacityBegin begin{};
  ASSERT_TRUE(ParseCapacityBegin(b, static_cast<size_t>(n), true, &begin));
  EXPECT_EQ(begin.packetSize, 1400u);
  EXPECT_EQ(begin.packetRate16, 65535);
  EXPECT_EQ(begin.packetRate, 70000u);
  EXPECT_TRUE(begin.hasRate32);
  EXPECT_EQ(begin.recordFlag, 1);
  // Without its u32 rate the u16 one stands.
  ASSERT_TRUE(ParseCapacityBegin(b, 41, true, &begin));
  EXPECT_FALSE(begin.hasRate32);
  EXPECT_EQ(begin.packetRate, 65535u);

  n = WriteCapacityResultPageHead(b, sizeof b, kKey, 2000, 300000, -5, 1, 3, 300, 125);
  n = AppendCapacityResultPair(b, sizeof b, n, 10, 1000);
  n = AppendCapacityResultPair(b, sizeof b, n, 11, 2000);
  CapacityResultPage page{};
  ASSERT_TRUE(ParseCapacityResultPage(b, static_cast<size_t>(n) + 5, &page));  // a cut pair is not one
  EXPECT_EQ(page.elapsedMs, 2000u);
  EXPECT_EQ(page.bytes, 300000u);
  EXPECT_EQ(page.loss, -5);
  EXPECT_EQ(page.page, 1);
  EXPECT_EQ(page.pageCount, 3);
  EXPECT_EQ(page.entryCount, 300u);
  EXPECT_EQ(page.firstIndex, 125u);
  ASSERT_EQ(page.pairCount, 2u);
  uint32_t ms = 0, bytes = 0;
  GetCapacityResultPair(page, 1, &ms, &bytes);
  EXPECT_EQ(ms, 11u);
  EXPECT_EQ(bytes, 2000u);

  // No more pairs than the entry count says.
  n = WriteCapacityResultPageHead(b, sizeof b, kKey, 1, 1, 0, 0, 1, 1, 0);
  for (int i = 0; i < 5; ++i) n = AppendCapacityResultPair(b, sizeof b, n, i, 1);
  ASSERT_TRUE(ParseCapacityResultPage(b, static_cast<size_t>(n), &page));
  EXPECT_EQ(page.pairCount, 1u);
}

// Every message type cut at every length: the parsers accept exactly from the fixed length on.
TEST(CapacityMessages, EveryCutLength) {
  struct Parser {
    const char* name;
    int32_t fixed;
    bool (*parse)(const uint8_t*, size_t);
  };
  const Parser parsers[] = {
      {"head", 10, [](const uint8_t* d, size_t n) { CapacityHead h; return ParseCapacityHead(d, n, &h); }},
      {"513", 40, [](const uint8_t* d, size_t n) { CapacityBegin b; return ParseCapacityBegin(d, n, false, &b); }},
      {"518", 41, [](const uint8_t* d, size_t n) { CapacityBegin b; return ParseCapacityBegin(d, n, true, &b); }},
      {"517", 50, [](const uint8_t* d, size_t n) { CapacityInfo i; return ParseCapacityInfoReply(d, n, &i); }},
      {"515", 14, [](const uint8_t* d, size_t n) { uint32_t c; return ParseCapacityError(d, n, &c); }},
      {"519", 18, [](const uint8_t* d, size_t n) { uint64_t id; return ParseCapacityUploadAccepted(d, n, &id); }},
      {"514", 14, [](const uint8_t* d, size_t n) { uint32_t s; return ParseCapacityDownloadData(d, n, &s); }},
      {"520", 46, [](const uint8_t* d, size_t n) { CapacityUploadRef r; return ParseCapacityUploadRef(d, n, true, &r); }},
      {"521", 39, [](const uint8_t* d, size_t n) { CapacityUploadRef r; return ParseCapacityUploadRef(d, n, false, &r); }},
      {"522", 38, [](const uint8_t* d, size_t n) { CapacityResultPage p; return ParseCapacityResultPage(d, n, &p); }},
  };
  for (const Parser& p : parsers) {
    for (int32_t length = 0; length <= 60; ++length) {
      // A fresh heap copy of exactly length bytes, so that ASan sees any read past it.
      std::vector<uint8_t> data(static_cast<size_t>(length), 0xAB);
      const bool ok = p.parse(length == 0 ? nullptr : data.data(), data.size());
      EXPECT_EQ(ok, length >= p.fixed) << p.name << " at " << length;
    }
  }
}

}  // namespace
