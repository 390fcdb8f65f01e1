#include "engine/runtime/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/log.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Name=value parser.

struct Calls {
  std::vector<std::string> seen;
};

template <char N>
void Record(const char* value, void* context) {
  static_cast<Calls*>(context)->seen.push_back(std::string(1, N) + "=" + value);
}

const NameValueHandler kTable[] = {
    {"a", Record<'a'>}, {"b", Record<'b'>}, {"c", Record<'c'>}, {nullptr, nullptr}};

struct FeedResult {
  int32_t result;
  std::vector<std::string> seen;
};

// Feeds the stream in the given chunk sizes (the last chunk takes the rest).
FeedResult FeedInChunks(const std::string& stream, const std::vector<size_t>& sizes) {
  NameValueParser p;
  NameValueParserReset(&p);
  Calls calls;
  int32_t r = 0;
  size_t at = 0, i = 0;
  while (at < stream.size() && r == 0) {
    size_t n = i < sizes.size() ? sizes[i++] : stream.size() - at;
    if (n > stream.size() - at) n = stream.size() - at;
    // Each chunk in its own exact-size allocation, so a read past it is caught.
    std::unique_ptr<char[]> chunk(new char[n ? n : 1]);
    memcpy(chunk.get(), stream.data() + at, n);
    r = NameValueParserFeed(kTable, &p, &calls, chunk.get(), static_cast<int32_t>(n));
    at += n;
  }
  return {r, calls.seen};
}

FeedResult FeedWhole(const std::string& s) { return FeedInChunks(s, {}); }
FeedResult FeedBytes(const std::string& s) { return FeedInChunks(s, std::vector<size_t>(s.size(), 1)); }

TEST(NameValueParser, StreamsGiveTheSameCallsWholeAndSplit) {
  const std::string v59(59, 'v'), v60(60, 'v'), n29(29, 'n'), n30(30, 'n');
  struct Case {
    std::string stream;
    int32_t result;
    std::vector<std::string> seen;
  } cases[] = {
      {"a=1&b=2,3&eof=", 1, {"a=1", "b=2", "b=3"}},
      {"a=1&b=2,3", 0, {"a=1", "b=2"}},                    // last pair waits for its '&'
      {"A=1&B=x&eof=", 1, {"a=1", "b=x"}},                 // names without case
      {"a=&b=2&eof=", 1, {"b=2"}},                         // empty value dispatches nothing
      {"a=1,,2&eof=", 1, {"a=1", "a=2"}},                  // empty value between commas
      {"a=1=2&eof=", 1, {"a=2"}},                          // '=' restarts the value
      {"==a==1&eof=", 1, {"a=1"}},                         // '=' on an empty field is ignored
      {"z=1&c=3&eof=", 1, {"c=3"}},                        // unknown name
      {"&&,a=1&eof=", 1, {"a=1"}},                         // separators outside a value
      {"eof=&a=1&", 1, {}},                                // rest after eof= is not read
      {"a=" + v59 + "&eof=", 1, {"a=" + v59}},             // longest value
      {"a=" + v60 + "&b=2&eof=", 1, {"b=2"}},              // too long: pair dropped
      {"a=" + v60 + "b=5&eof=", 1, {"b=5"}},               // next characters start a new name
      {"a=" + v59 + "x,7&eof=", 1, {}},                    // reset drops the ',' value too
      {n29 + "=1&a=2&eof=", 1, {"a=2"}},                   // longest name (unknown)
      {n30 + "=1&c=2&eof=", 1, {"c=2"}},                  // too long a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const FeedResult whole = FeedWhole(c.stream);
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(whole.seen, c.seen);
    const FeedResult bytes = FeedBytes(c.stream);
    EXPECT_EQ(bytes.result, c.result);
    EXPECT_EQ(bytes.seen, c.seen);
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      const FeedResult two = FeedInChunks(c.stream, {cut});
      EXPECT_EQ(two.result, c.result) << "cut " << cut;
      EXPECT_EQ(two.seen, c.seen) << "cut " << cut;
    }
  }
}

TEST(NameValueParser, LengthBelowOneAndNullsDoNothing) {
  NameValueParser p;
  NameValueParserReset(&p);
  NameValueParserReset(nullptr);
  Calls calls;
  EXPECT_EQ(NameValueParserFeed(kTable, &p, &calls, "eof=", 0), 0);
  EXPECT_EQ(NameValueParserFeed(kTable, &p, &calls, "eof=", -5), 0);
  EXPECT_EQ(NameValueParserFeed(kTable, nullptr, &calls, "eof=", 4), 0);
  EXPECT_EQ(NameValueParserFeed(nullptr, &p, &calls, "a=1&eof=", 8), 1);
  EXPECT_TRUE(calls.seen.empty());
}

TEST(NameValueParser, DispatchRules) {
  Calls calls;
  NameValueDispatch(kTable, "B", "x", &calls);
  NameValueDispatch(kTable, "b", "", &calls);
  NameValueDispatch(kTable, "q", "x", &calls);
  NameValueDispatch(nullptr, "a", "x", &calls);
  const NameValueHandler empty[] = {{nullptr, nullptr}};
  NameValueDispatch(empty, "a", "x", &calls);
  EXPECT_EQ(calls.seen, std::vector<std::string>{"b=x"});
}

TEST(NameValueParser, RandomStreamsDoNotDependOnSplits) {
  std::mt19937 rng(7);
  const char alphabet[] = "abceof=&,1";
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const size_t n = rng() % 120;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    const FeedResult whole = FeedWhole(s);
    std::vector<size_t> sizes;
    for (size_t left = s.size(); left > 0;) {
      const size_t k = 1 + rng() % 7;
      sizes.push_back(k);
      left = k >= left ? 0 : left - k;
    }
    const FeedResult split = FeedInChunks(s, sizes);
    EXPECT_EQ(whole.result, split.result) << s;
    EXPECT_EQ(whole.seen, split.seen) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Cursor helpers.

TEST(CursorHelpers, NextTokenSplitsAtEveryDelimiter) {
  char text[] = "GET /a b,,c";
  char* cur = text;
  std::vector<std::string> tokens;
  while (char* t = NextToken(&cur, " ,")) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"GET", "/a", "b", "", "c"}));
  EXPECT_EQ(*cur, '\0');
  char* none = nullptr;
  EXPECT_EQ(NextToken(&none, " "), nullptr);
}

TEST(CursorHelpers, FindSkipPrefixAndPastChar) {
  char text[] = "HTTP/1.1 200 OK\r\nContent-Length:  12\r\n";
  char* cur = text;
  EXPECT_EQ(FindAndSkip(&cur, "missing"), 0);
  EXPECT_EQ(cur, text);
  EXPECT_EQ(FindAndSkip(&cur, "\r\n"), 1);
  EXPECT_EQ(SkipPrefixNoCase(&cur, "content-type:"), 0);
  EXPECT_EQ(SkipPrefixNoCase(&cur, "CONTENT-LENGTH:"), 1);
  EXPECT_STREQ(cur, "12\r\n");

  char words[] = "key:   value";
  cur = words;
  SkipPastChar(&cur, ':');
  EXPECT_STREQ(cur, "value");
  SkipPastChar(&cur, ':');
  EXPECT_EQ(*cur, '\0');
}

TEST(CursorHelpers, NextQueryParamWalksAQuery) {
  const char* const names[] = {"port", "prot", "ip", nullptr};
  char query[] = "?port=80&PROT=udp& ip=1.2.3.4&zz=1&&ip";
  char* cur = query;
  struct Step {
    int32_t index;
    const char* value;
  } want[] = {{0, "80"}, {1, "udp"}, {2, "1.2.3.4"}, {-1, "1"}, {2, ""}};
  for (const auto& w : want) {
    char* value = nullptr;
    EXPECT_EQ(NextQueryParam(&cur, names, &value), w.index);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, w.value);
  }
  EXPECT_EQ(*cur, '\0');
}

// Copies text into an allocation of exactly its size (no NUL), so any read past is caught.
std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
  memcpy(p.get(), s.data(), s.size());
  return p;
}

TEST(CursorHelpers, NextLineEndings) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"ab\r\ncd\n", {"ab", "cd"}},
      {"ab\n\rcd\n", {"ab", "cd"}},
      {"ab\r\rcd\n", {"ab", "", "cd"}},
      {"ab\n\ncd\r", {"ab", "", "cd"}},
      {"\r\n", {""}},
      {"x\n\r\n", {"x", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto buf = Exact(c.text);
    char* cur = buf.get();
    uint32_t remaining = static_cast<uint32_t>(c.text.size());
    std::vector<std::string> got;
    for (int guard = 0; guard < 20; ++guard) {
      char* line = NextLine(&cur, &remaining);
      if (!line) break;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(remaining, 0u);
  }
}

TEST(CursorHelpers, NextLineLastLineWithoutEnding) {
  char text[] = "ab\r\ncd";
  char* cur = text;
  uint32_t remaining = 6;
  EXPECT_STREQ(NextLine(&cur, &remaining), "ab");
  EXPECT_EQ(remaining, 2u);
  EXPECT_STREQ(NextLine(&cur, &remaining), "cd");
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(NextLine(&cur, &remaining), nullptr);
  EXPECT_EQ(cur, nullptr);

  // The ending after the counted bytes is not looked at.
  char cut[] = "ab\ncd";
  cur = cut;
  remaining = 2;
  EXPECT_EQ(NextLine(&cur, &remaining), cut);
  EXPECT_EQ(cur, cut + 2);
  EXPECT_EQ(cut[2], '\n');
  // A CR at the last counted byte: its LF partner lies outside and stays.
  char pair[] = "ab\r\n";
  cur = pair;
  remaining = 3;
  EXPECT_STREQ(NextLine(&cur, &remaining), "ab");
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(pair[3], '\n');
}

TEST(CursorHelpers, AppendAt) {
  char out[32];
  char* cur = out;
  AppendTextAt(&cur, "ab");
  AppendTextAt(&cur, "cd");
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(cur, out + 4);
  EXPECT_EQ(AppendBytesAt(&cur, "XYZ"), 3);
  EXPECT_EQ(cur, out + 7);
  EXPECT_EQ(AppendBytesAt(&cur, nullptr), 0);
  char* none = nullptr;
  EXPECT_EQ(AppendBytesAt(&none, "x"), 0);
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

TEST(TextHelpers, WordsWhiteAndCase) {
  EXPECT_STREQ(SkipWord("GET   /x"), "/x");
  EXPECT_STREQ(SkipWord("word\tnext"), "\tnext");
  EXPECT_STREQ(SkipWhite(" \t\r\nx "), "x ");
  EXPECT_EQ(SkipWhite(static_cast<char*>(nullptr)), nullptr);
  char t[] = "Mixed CASE \t\r\n";
  TrimRight(t);
  EXPECT_STREQ(t, "Mixed CASE");
  StrToLower(t);
  EXPECT_STREQ(t, "mixed case");
  char blanks[] = " \t ";
  TrimRight(blanks);
  EXPECT_STREQ(blanks, "");
  EXPECT_EQ(StartsWithNoCase("Content-Type", "content-"), 1);
  EXPECT_EQ(StartsWithNoCase("Con", "content"), 0);
  EXPECT_EQ(IsWhiteChar('\n'), 1);
  EXPECT_EQ(IsWhiteChar('\v'), 0);
  EXPECT_EQ(CharInSet('b', "abc"), 1);
  EXPECT_EQ(CharInSet('d', "abc"), 0);
  EXPECT_EQ(CharInSet('\0', "abc"), 0);
}

TEST(TextHelpers, KeywordTables) {
  const char* const methods[] = {"GET", "POST", "HEAD", nullptr};
  EXPECT_EQ(MatchKeywordPrefix("GETTING", methods), 0);
  EXPECT_EQ(MatchKeywordPrefix("head /", methods), 2);
  EXPECT_EQ(MatchKeywordPrefix("PUT", methods), -1);
  EXPECT_EQ(FindKeyword("post", methods), 1);
  EXPECT_EQ(FindKeyword("POSTX", methods), -1);
  EXPECT_EQ(FindKeyword("GET", nullptr), -1);
}

TEST(TextHelpers, KeyValuesAndNumbers) {
  EXPECT_EQ(FindKeyValue("idx=1&id=2", "id"), nullptr);
  EXPECT_STREQ(FindKeyValue("a=1&id=2", "id"), "2");
  EXPECT_EQ(FindKeyValue("a=1", "b"), nullptr);

  struct IntCase {
    const char* text;
    int32_t ok;
    uint32_t value;
  } ints[] = {{"id=42&x", 1, 42},
              {"id=4294967295", 1, 4294967295u},
              {"id=4294967296", 0, 0},
              {"id=99999999999999999999999", 0, 0},
              {"id=-1", 0, 0},
              {"id= 5", 0, 0},
              {"id=", 0, 0}};
  for (const auto& c : ints) {
    uint32_t v = 0;
    EXPECT_EQ(FindKeyInt(c.text, "id", &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  struct RangeCase {
    const char* text;
    int32_t ok;
    int32_t value;
  } ranges[] = {{"  17", 1, 17},     {"10", 1, 10},        {"100", 1, 100},
                {"9", 0, 0},         {"101", 0, 0},        {"-5", 0, 0},
                {"x5", 0, 0},        {"", 0, 0},           {"2147483648", 0, 0},
                {"99999999999999999999", 0, 0}};
  for (const auto& c : ranges) {
    int32_t v = -1;
    EXPECT_EQ(ParseIntInRange(c.text, &v, 100, 10), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int32_t v = 0;
  EXPECT_EQ(ParseIntInRange("2147483647", &v, INT32_MAX, 0), 1);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(ParseIntInRange(nullptr, &v, 10, 0), 0);

  struct MsCase {
    const char* text;
    uint32_t ms;
  } secs[] = {{"2.5", 2500},   {"1.2345", 1234}, {".5", 0},     {"7", 7000},
              {"0.05", 50},    {"3.", 3000},     {"x", 0},      {"", 0},
              {"4294967", 4294967000u},          {"4294968", UINT32_MAX},
              {"99999999999999999999999.9", UINT32_MAX}};
  for (const auto& c : secs) EXPECT_EQ(ParseSecondsMs(c.text), c.ms) << c.text;
}

TEST(TextHelpers, HostPartDupAndTrim) {
  char url[] = "HTTP:// host.example:8080/path/x";
  EXPECT_STREQ(UrlHostPart(url), "host.example:8080");
  char bare[] = "10.0.0.1";
  EXPECT_STREQ(UrlHostPart(bare), "10.0.0.1");

  char* d = DupUntilChar("name:rest", ':');
  EXPECT_STREQ(d, "name");
  free(d);
  d = DupUntilChar("whole", ':');
  EXPECT_STREQ(d, "whole");
  free(d);
  EXPECT_EQ(DupUntilChar(":x", ':'), nullptr);
  EXPECT_EQ(DupUntilChar("", ':'), nullptr);

  char out[32] = "untouched";
  char* end = AppendText(out, "ab");
  end = AppendText(end, "cd");
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(end, out + 4);
  EXPECT_EQ(AppendText(end, nullptr), end);

  struct TrimCase {
    const char* src;
    const char* out;
    int32_t n;
  } trims[] = {{"  My Test\tName \r\n", "My_Test_Name", 15},
               {"plain", "plain", 5},
               {"   ", "", 0},
               {nullptr, "", 0}};
  for (const auto& c : trims) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CopyTrimUnderscore(buf, c.src), c.n);
    EXPECT_STREQ(buf, c.out);
  }
  char* t = DupTrimUnderscore(" a b ");
  EXPECT_STREQ(t, "a_b");
  free(t);
}

// ---------------------------------------------------------------------------------------------
// Owned strings.

TEST(OwnedStrings, SetStringField) {
  char* field = nullptr;
  EXPECT_STREQ(SetStringField(&field, " x"), "x");
  char* held = field;
  EXPECT_EQ(SetStringField(&field, "x"), held);  // same text: same pointer
  EXPECT_STREQ(SetStringField(&field, "\tnew value"), "new value");
  // A text inside the field's own copy is copied before the old one goes.
  EXPECT_STREQ(SetStringField(&field, field + 4), "value");
  EXPECT_EQ(SetStringField(&field, "  -"), nullptr);
  EXPECT_EQ(field, nullptr);
  SetStringField(&field, "y");
  EXPECT_EQ(SetStringField(&field, " \r\n"), nullptr);
  SetStringField(&field, "y");
  EXPECT_EQ(SetStringField(&field, nullptr), nullptr);
  EXPECT_EQ(field, nullptr);
  EXPECT_STREQ(SetStringField(&field, "-x"), "-x");  // only a lone minus clears
  free(field);
}

TEST(OwnedStrings, DupSlackAndMemDup) {
  char* s = StrDupSlack("abc");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  for (int i = 3; i < 14; ++i) EXPECT_EQ(s[i], '\0');
  free(s);
  EXPECT_EQ(StrDupSlack(""), nullptr);
  EXPECT_EQ(StrDupSlack(nullptr), nullptr);
  const uint8_t bytes[] = {0, 1, 2};
  void* m = MemDup(bytes, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, bytes, 3), 0);
  free(m);
  EXPECT_EQ(MemDup(bytes, 0), nullptr);
  EXPECT_EQ(MemDup(nullptr, 3), nullptr);
}

// ---------------------------------------------------------------------------------------------
// IPv4 texts.

TEST(IPv4Texts, ParseFormatResolve) {
  struct Case {
    const char* text;
    int32_t ok;
    uint32_t address;
  } cases[] = {{"1.2.3.4", 1, 0x01020304},   {"127.1", 1, 0x7F000001},
               {"0x7f.0.0.1", 1, 0x7F000001}, {"255.255.255.255", 1, 0xFFFFFFFF},
               {"1.2.3.4.5", 0, 0},          {"256.1.1.1", 0, 0},
               {"host", 0, 0},               {"", 0, 0}};
  for (const auto& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(ParseIPv4(&a, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a, c.address) << c.text;
    }
    EXPECT_EQ(TextToIPv4(c.text), c.address) << c.text;
  }
  EXPECT_EQ(ParseIPv4(nullptr, nullptr), 0);
  EXPECT_STREQ(IPv4ToText(0x7F000001), "127.0.0.1");
  EXPECT_STREQ(IPv4ToText(0), "0.0.0.0");
  EXPECT_EQ(ResolveHostIPv4("127.0.0.9"), 0x7F000009u);
  EXPECT_EQ(ResolveHostIPv4("127.0.0.9:8080"), 0x7F000009u);
  EXPECT_EQ(ResolveHostIPv4(""), 0u);
  EXPECT_EQ(ResolveHostIPv4(nullptr), 0u);
}

TEST(IPv4Texts, CheckIPv4LogsAZeroAddress) {
  ASSERT_EQ(InitLogBuffer(0), 0);
  ASSERT_EQ(ResetLog(0, nullptr), 0);
  EXPECT_EQ(CheckIPv4(0x0A000001), 1);
  EXPECT_EQ(CheckIPv4(0), 0);
  std::string log;
  ASSERT_EQ(CopyTestLogText(&log), 0);
  EXPECT_NE(log.find("Invalid IP address 0.0.0.0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Invalid IP address 10."), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Text buffer.

TEST(TextBufferTest, AppendsStayInsideTheRoom) {
  TextBuffer* b = TextBufferCreate(8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(b->length, 0u);
  EXPECT_STREQ(b->data, "");
  TextBufferAppendLine(b, "ab");
  TextBufferAppendLine(b, nullptr);
  EXPECT_STREQ(b->data, "ab\r\n");
  TextBufferAppendBytes(b, "xyz", 2);
  EXPECT_EQ(b->length, 6u);
  TextBufferAppend(b, "0123456789");  // more than the room: cut, never written past it
  EXPECT_EQ(b->length, 8u);
  EXPECT_EQ(std::string(b->data), "ab\r\nxy01");
  TextBufferAppendBytes(b, "q", 1);
  TextBufferAppendLine(b, "q");
  EXPECT_EQ(b->length, 8u);
  EXPECT_EQ(b->data[8], '\0');
  TextBufferFree(b);
  EXPECT_EQ(TextBufferCreate(-1), nullptr);
  TextBuffer* empty = TextBufferCreate(0);
  ASSERT_NE(empty, nullptr);
  TextBufferAppend(empty, "x");
  EXPECT_EQ(empty->length, 0u);
  free(empty);  // one plain allocation
}

// ---------------------------------------------------------------------------------------------
// String list.

TEST(StringListTest, InternsInOrder) {
  StringListNode* head = nullptr;
  const char* a = StringListFindOrAdd(&head, "alpha");
  const char* b = StringListFindOrAdd(&head, "beta");
  EXPECT_EQ(StringListFindOrAdd(&head, "alpha"), a);
  const char* c = StringListFindOrAdd(&head, "");
  ASSERT_TRUE(a && b && c);
  EXPECT_STREQ(a, "alpha");
  EXPECT_EQ(head->length, 5);

  StringListNode* cur = head;
  EXPECT_EQ(StringListNth(&cur, 0), a);
  EXPECT_EQ(StringListNth(&cur, 1), b);
  EXPECT_EQ(StringListNth(&cur, 1), c);
  EXPECT_EQ(StringListNth(&cur, 1), nullptr);
  cur = head;
  EXPECT_EQ(StringListNth(&cur, 5), nullptr);

  StringListFree(&head);
  EXPECT_EQ(head, nullptr);
  StringListFree(&head);
}

}  // namespace
