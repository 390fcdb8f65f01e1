#include "desktop/server/page_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/common/temp_dir.h"

namespace {

// The debug log lands in a private working directory.
const std::string& WorkDir() { return test_common::EnterWorkDir("lpa-page-message-test"); }

std::string ReadLog() { return test_common::ReadFile(WorkDir() + "/log.txt"); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(PageMessageTest, EnvelopeSocket) {
  struct Case {
    std::string envelope;
    bool ok;
    uint32_t socket;
  } cases[] = {
      {"Skt=7>!!010100000099000000", true, 7},
      {"Skt=0>x", true, 0},
      {"Skt=4294967295>x", true, 4294967295u},
      {"Skt=4294967296>x", false, 0},  // does not fit 32 bits
      {"Skt=99999999999999999999999>x", false, 0},
      {"Skt=", false, 0},
      {"Skt", false, 0},
      {"", false, 0},
      {"skt=7>x", false, 0},
      {"XSkt=7>x", false, 0},
      {"Skt=>!!010100000099000000", false, 0},
      {"Skt=-1>x", false, 0},
      {"Skt=12abc", true, 12},
  };
  for (const Case& c : cases) {
    uint32_t socket = 12345;
    EXPECT_EQ(ParseEnvelopeSocket(c.envelope, &socket), c.ok) << c.envelope;
    if (c.ok) {
      EXPECT_EQ(socket, c.socket) << c.envelope;
    }
  }
}

TEST(PageMessageTest, HeadAndFields) {
  WorkDir();
  struct Case {
    std::string message;  // after "Skt=3>"
    bool ok;
    std::string code;
    int n, a, b;
    std::string field1, field2;
  } cases[] = {
      // Command 99: every other head position "0".
      {"!!010100000099000000", true, "99", 0, 0, 0, "", "!!010100000099000000"},
      // A = 020, B = 000: field 1 runs to the end; field 2 is the whole message.
      {"!!010100024809020000ABCDEFGHIJ", true, "09", 248, 20, 0, "ABCDEFGHIJ",
       "!!010100024809020000ABCDEFGHIJ"},
      // Two fields.
      {"!!010100000010020023abcdef", true, "10", 0, 20, 23, "abc", "def"},
      // B before A: field 1 from A to the end.
      {"!!010100000010022021abcdef", true, "10", 0, 22, 21, "cdef", "bcdef"},
      // A = B = 020 on a 20-character message: two empty fields.
      {"!!010100000014020020", true, "14", 0, 20, 20, "", ""},
      // Field 1 cut at the end of the message when B lies beyond it... B past the end too.
      {"!!010100000014020030abc", true, "14", 0, 20, 30, "abc", ""},
      {"!!010100000014999998", true, "14", 0, 999, 998, "", ""},
      // Digits beyond the head are payload and not checked.
      {"!!010100000099000000x", true, "99", 0, 0, 0, "", "!!010100000099000000x"},
      // Bad heads: short, a letter, another marker, no marker at all.
      {"!!01010000009900000", false, "", 0, 0, 0, "", ""},
      {"!!", false, "", 0, 0, 0, "", ""},
      {"!!0101000000990000a0", false, "", 0, 0, 0, "", ""},
      {"!!01010000009a000000", false, "", 0, 0, 0, "", ""},
      {"!!-10100000099000000", false, "", 0, 0, 0, "", ""},
      {"%%010100000099000000", false, "", 0, 0, 0, "", ""},
      {"!010100000099000000", false, "", 0, 0, 0, "", ""},
      {"", false, "", 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    PageMessage m;
    const std::string envelope = "Skt=3>" + c.message;
    ASSERT_EQ(ParsePageMessage(envelope, &m), c.ok) << c.message;
    if (!c.ok) continue;
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.code, c.code) << c.message;
    EXPECT_EQ(m.n, c.n) << c.message;
    EXPECT_EQ(m.a, c.a) << c.message;
    EXPECT_EQ(m.b, c.b) << c.message;
    EXPECT_EQ(m.field1, c.field1) << c.message;
    EXPECT_EQ(m.field2, c.field2) << c.message;
  }
}

TEST(PageMessageTest, MessageIsTextAfterTheMarker) {
  // The first ">!!" decides, wherever it stands.
  PageMessage m;
  ASSERT_TRUE(ParsePageMessage("Skt=3>x>!!010100000099000000", &m));
  EXPECT_EQ(m.message, "!!010100000099000000");
  EXPECT_FALSE(ParsePageMessage("Skt=3>x>!!0101000000990000", &m));
}

TEST(PageMessageTest, OffsetsPastTheEndLogAndGiveEmptyFields) {
  WorkDir();
  const std::string before = ReadLog();
  const size_t plain = Count(before, "std::out_of_range thrown\n");
  const size_t overflow = Count(before, "Integer overflow: std::out_of_range thrown\n");
  PageMessage m;
  ASSERT_TRUE(ParsePageMessage("Skt=3>!!010100000010500600", &m));
  EXPECT_EQ(m.field1, "");
  EXPECT_EQ(m.field2, "");
  const std::string after = ReadLog();
  // Both lines end in "std::out_of_range thrown\n"; the overflow line is the field-2 one.
  EXPECT_EQ(Count(after, "Integer overflow: std::out_of_range thrown\n"), overflow + 1);
  EXPECT_EQ(Count(after, "std::out_of_range thrown\n"), plain + 2);

  // A position exactly at the end is no error.
  ASSERT_TRUE(ParsePageMessage("Skt=3>!!010100000010020020", &m));
  EXPECT_EQ(Count(ReadLog(), "std::out_of_range thrown\n"), plain + 2);
}

TEST(PageMessageTest, HelpersOnTheEdges) {
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123456789"));
  EXPECT_FALSE(IsAllDigits("12 3"));
  EXPECT_FALSE(IsAllDigits("\xB9"));  // superscript one is no digit
  EXPECT_FALSE(HasDigitHead("Skt=1>!!", 5));
  EXPECT_FALSE(HasDigitHead("ab", 9));
  EXPECT_TRUE(HasDigitHead("Skt=1>!!000000000000000000", 5));
  EXPECT_EQ(SafeSubstr("abc", 1, 1), "b");
  EXPECT_EQ(SafeSubstr("abc", 3, 1), "");
  EXPECT_EQ(SafeSubstr("abc", 4, 1), "");
  EXPECT_EQ(SafeTail("abc", 1), "bc");
  EXPECT_EQ(SafeTail("abc", 99), "");
}

TEST(PageMessageTest, PageIntegers) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"", true, 0},          {"0", true, 0},
      {"42", true, 42},       {"-5", true, -5},
      {"007", true, 7},       {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"99999999999", false, 0}, {"00000000001", false, 0},  // more than 10 digits
      {"-", false, 0},        {"+5", false, 0},
      {" 5", false, 0},       {"5 ", false, 0},
      {"12abc", false, 0},    {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = 99;
    EXPECT_EQ(ParsePageInteger(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(PageMessageTest, EveryAgentHeadHasTwentyCharacters) {
  const char* heads[] = {
      kHeadStatus,        kHeadEcho,          kHeadInitialising,    kHeadStarted,
      kHeadMeasurementEnded, kHeadConnecting, kHeadUnknownTestType, kHeadWaiting,
      kHeadProgress,      kHeadDirection,     kHeadProgressPlain,   kHeadReporting,
      kHeadResults,       kHeadNoReport,      kHeadReportId,        kHeadReportIdChannel2,
      kHeadAudit,         kHeadVersionReply,  kHeadUpdateOffer,     kHeadAccepted,
      kHeadNoUpdateOffered, kHeadUpdateFetching, kHeadError,        kHeadFatalError,
      kHeadRelayForbidden, kHeadCannotProceed, kHeadUpdateRequired, kHeadNotCompatible,
      kHeadRefused,       kHeadVersion,
  };
  for (const char* h : heads) {
    const std::string head = h;
    ASSERT_EQ(head.size(), kPageHeadLength) << head;
    EXPECT_EQ(head.substr(0, 2), "%%") << head;
    EXPECT_TRUE(IsAllDigits(head.substr(2))) << head;
  }
}

TEST(PageMessageTest, MakeHeadKeepsThreeDigits) {
  std::string head;
  ASSERT_TRUE(MakeHead(kHeadRelayFailurePrefix, 53, &head));
  EXPECT_EQ(head, "%%010100051001020073");
  ASSERT_TRUE(MakeHead(kHeadFileDataPrefix, 0, &head));
  EXPECT_EQ(head, "%%010100020021020020");
  ASSERT_TRUE(MakeHead(kHeadFileDataPrefix, 979, &head));
  EXPECT_EQ(head, "%%010100020021020999");
  EXPECT_FALSE(MakeHead(kHeadFileDataPrefix, 980, &head));
  EXPECT_EQ(head, "");
  EXPECT_FALSE(MakeHead("%%0101", 5, &head));
  EXPECT_FALSE(MakeHead(nullptr, 5, &head));
}

}  // namespace
