#include "desktop/support/support.h"

#include "engine/runtime/clock.h"
#include "test/common/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(GetQueryValueTest, Table) {
  struct Case {
    const char* query;
    const char* key;
    const char* expected;
  } cases[] = {
      {"a=1&b=2,c=3", "a", "1"},
      {"a=1&b=2,c=3", "b", "2"},  // ends at ','
      {"a=1&b=2,c=3", "c", "3"},  // runs to the end
      {"a=1&b=2,c=3", "d", "dflt"},
      {"a=&b=2", "a", "dflt"},  // empty value before '&'
      {"a=1,b=", "b", "dflt"},  // empty value at the end
      {"a=,b=2", "a", "dflt"},  // empty value before ','
      {"testid=77&id=5", "id", "77"},  // the first "id=" is inside "testid="
      {"x=1&x=2", "x", "1"},           // first occurrence wins
      {"a=%20b&c", "a", "%20b"},        // not decoded
      {"a=1=2&b", "a", "1=2"},          // '=' belongs to the value
      {"", "a", "dflt"},
      {"a", "a", "dflt"},    // key without '='
      {"a=", "a", "dflt"},   // '=' as the last byte
      {"=5", "", "5"},        // empty key finds the first '='
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetQueryValue(c.query, c.key, "dflt"), c.expected) << c.query << " / " << c.key;
}

TEST(GetQueryValueTest, BytesAndLongInput) {
  std::string query("k\0=x", 4);  // a NUL inside the key does not match "k="
  EXPECT_EQ(GetQueryValue(query, "k", "d"), "d");
  query = std::string("k=\xff\x00\x01&", 6);
  EXPECT_EQ(GetQueryValue(query, "k", "d"), std::string("\xff\x00\x01", 3));
  const std::string big = std::string(1 << 20, 'v');
  EXPECT_EQ(GetQueryValue("z=" + big, "z", "d").size(), big.size());
}

TEST(NumberTextTest, ZeroPad) {
  struct Case {
    int value, width;
    const char* expected;
  } cases[] = {
      {7, 3, "007"},      {1234, 3, "1234"}, {-5, 3, "0-5"}, {0, 0, "0"},
      {5, -4, "5"},       {42, 2, "42"},     {INT_MIN, 1, "-2147483648"},
      {INT_MAX, 12, "002147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZeroPad(c.value, c.width), c.expected) << c.value << "/" << c.width;
    EXPECT_EQ(PadNumber(c.value, c.width), c.expected);
  }
  EXPECT_EQ(ZeroPad(1, INT_MAX).size(), static_cast<size_t>(kMaxPadWidth));
}

TEST(NumberTextTest, FormatFixed) {
  EXPECT_EQ(FormatFixed(12.3456, 2), "12.35");
  EXPECT_EQ(FormatFixed(2.5, 0), "2");  // half to even, as the stream does
  EXPECT_EQ(FormatFixed(3.5, 0), "4");
  EXPECT_EQ(FormatFixed(1.0, 3), "1.000");
  EXPECT_EQ(FormatFixed(-0.125, 2), "-0.12");
  EXPECT_EQ(FormatFixed(7.25, -3), "7");  // negative decimals count as 0
  EXPECT_EQ(FormatFixed(1.0, 1000).size(), 2u + kMaxFixedDecimals);
}

TEST(NumberTextTest, HexAndConnectionType) {
  EXPECT_EQ(ToHexText(0), "0");
  EXPECT_EQ(ToHexText(255), "ff");
  EXPECT_EQ(ToHexText(0x1000), "1000");
  EXPECT_EQ(ToHexText(-1), "ffffffff");
  EXPECT_EQ(ConnectionTypeText("WiFi"), "WiFi");
  EXPECT_EQ(ConnectionTypeText("Ethernet"), "Ethernet");
  EXPECT_EQ(ConnectionTypeText("wifi"), "--");
  EXPECT_EQ(ConnectionTypeText("Ethernet "), "--");
  EXPECT_EQ(ConnectionTypeText(""), "--");
  EXPECT_EQ(ConnectionTypeText(nullptr), "--");
}

TEST(StringTest, SplitString) {
  EXPECT_EQ(SplitString("GET  /x HTTP/1.1", " "), (Pieces{"GET", "/x", "HTTP/1.1"}));
  EXPECT_EQ(SplitString("a\r\nb\r\n\r\n", "\r\n"), (Pieces{"a", "b"}));
  EXPECT_EQ(SplitString("  ", " "), Pieces{});
  EXPECT_EQ(SplitString("", " "), Pieces{});
  EXPECT_EQ(SplitString("abc", ""), Pieces{"abc"});
  EXPECT_EQ(SplitString("abab", "ab"), Pieces{});
  EXPECT_EQ(SplitString("xaby", "ab"), (Pieces{"x", "y"}));
}

TEST(StringTest, SplitByChar) {
  EXPECT_EQ(SplitByChar("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitByChar("a,b,", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(SplitByChar(",a", ','), (Pieces{"", "a"}));
  EXPECT_EQ(SplitByChar(",", ','), (Pieces{""}));
  EXPECT_EQ(SplitByChar("", ','), Pieces{});
  EXPECT_EQ(SplitByChar("abc", ','), Pieces{"abc"});
}

TEST(StringTest, LowerHeaderHost) {
  std::string text("AbC-\xC9z");
  ToLowerInPlace(text);
  EXPECT_EQ(text, "abc-\xC9z");  // bytes above 0x7F untouched in the C locale

  const Pieces lines{"GET / HTTP/1.1", "Host: x", "X-Sec-WebSocket-Key: bad", "Sec-WebSocket-Key: k1"};
  EXPECT_EQ(FindHeaderLine(lines, "Host", ": "), "x");
  // The key is found anywhere, and the cut is by the key's length.
  EXPECT_EQ(FindHeaderLine(lines, "Sec-WebSocket-Key", ": "), ": bad");
  EXPECT_EQ(FindHeaderLine(lines, "Upgrade", ": "), "");
  EXPECT_EQ(FindHeaderLine({}, "Host", ": "), "");

  EXPECT_EQ(HostPart("server.example:8080/path/x"), "server.example:8080");
  EXPECT_EQ(HostPart("server.example:8080"), "server.example:8080");
  EXPECT_EQ(HostPart("/p"), "");
  EXPECT_EQ(HostPart(""), "");
}

TEST(HexTest, DigitsPairsAndText) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  for (char c : std::string("gG/:@`\0\xff", 8)) EXPECT_EQ(HexDigitValue(c), 0) << int(c);
  EXPECT_EQ(HexPairValue('f', 'F'), 0xFF);
  EXPECT_EQ(HexPairValue('0', 'a'), 0x0A);
  EXPECT_EQ(HexPairValue('x', '7'), 0x07);
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(BytesToHexText(bytes, sizeof bytes), "000FA5FF");
  EXPECT_EQ(BytesToHexText(bytes, 0), "");
  EXPECT_EQ(BytesToHexText(nullptr, 4), "");
}

TEST(LibraryRoutinesTest, IntegerToBaseText) {
  struct Case {
    long long value;
    int base;
    const char* expected;
  } cases[] = {
      {0, 10, "0"},           {255, 16, "FF"},   {-255, 16, "-FF"}, {61, 62, "z"},
      {62, 62, "10"},         {5, 2, "101"},     {35, 36, "Z"},
      {LLONG_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
      {LLONG_MIN, 10, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    char* text = IntegerToBaseText(c.value, c.base);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.expected);
    std::free(text);
  }
  EXPECT_EQ(IntegerToBaseText(5, 1), nullptr);
  EXPECT_EQ(IntegerToBaseText(5, 63), nullptr);
}

TEST(LibraryRoutinesTest, SmallRoutines) {
  EXPECT_EQ(LengthText(""), "0");
  EXPECT_EQ(LengthText(std::string(1234, 'x')), "1234");
  EXPECT_EQ(UpperHexDigit(0), '0');
  EXPECT_EQ(UpperHexDigit(11), 'B');
  EXPECT_EQ(UpperHexDigit(0x1F), 'F');
  EXPECT_GT(WallClockMs(), 1600000000000ull);  // after 2020

  uint32_t start = GetMsClock() - 50, total = 100;
  AddElapsedMs(total, start);
  EXPECT_GE(total, 150u);
  EXPECT_LT(total, 150u + 5000u);
  uint32_t full = kOneDayMs - 10;
  start = GetMsClock() - 1000;
  AddElapsedMs(full, start);
  EXPECT_EQ(full, kOneDayMs - 10);  // would reach one day: left as it is
}

TEST(FileTest, FileExistsInCwd) {
  const test_common::TempDir dir("lpa_cwd");
  ASSERT_TRUE(dir.ok());
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  { std::ofstream("appupdate") << "x"; }
  EXPECT_TRUE(FileExistsInCwd("appupdate"));
  EXPECT_FALSE(FileExistsInCwd("appupdat"));   // exact name only
  EXPECT_FALSE(FileExistsInCwd("appupdate2"));
  EXPECT_FALSE(FileExistsInCwd(""));
  EXPECT_FALSE(FileExistsInCwd(nullptr));
  EXPECT_TRUE(FileExistsInCwd("."));
  std::remove("appupdate");
  EXPECT_FALSE(FileExistsInCwd("appupdate"));
  ASSERT_EQ(chdir(old), 0);
}

TEST(HttpGetResultTest, StoreBody) {
  HttpGetResult result;
  const char bytes[] = {'a', '\0', 'b'};
  EXPECT_EQ(StoreHttpBody(result, bytes, 3), 3u);
  ASSERT_NE(result.body, nullptr);
  EXPECT_EQ(result.bodyLength, 3u);
  EXPECT_EQ(std::memcmp(result.body, bytes, 3), 0);
  EXPECT_EQ(result.body[3], '\0');
  EXPECT_EQ(StoreHttpBody(result, "xy", 0), 0u);  // replaces and empties
  EXPECT_EQ(result.body, nullptr);
  EXPECT_EQ(result.bodyLength, 0u);
  StoreHttpBody(result, "xy", 2);
  EXPECT_EQ(StoreHttpBody(result, nullptr, 5), 0u);
  EXPECT_EQ(result.body, nullptr);
  EXPECT_EQ(CollectHttpBody("zz", 2, nullptr), 0);  // no record: ignored
  EXPECT_EQ(CollectHttpBody("zz", 2, &result), 0);
  EXPECT_STREQ(result.body, "zz");
  result.status = 200;
  result.Release();
  EXPECT_EQ(result.body, nullptr);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
