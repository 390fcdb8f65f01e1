// DNS query building and answer reading: names to questions (and the names refused), and answer
// datagrams (pointers, CNAME records, other ids, bad counts, records past the end, truncation)
// to an address or a verdict.
#include "engine/agent/measure/dns_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Question(const char* name, uint16_t id) {
  std::vector<uint8_t> q(600);
  q.resize(static_cast<size_t>(BuildDnsQuery(q.data(), static_cast<int32_t>(q.size()), name, id)));
  return q;
}

// An answer: the query with the counts set and the records appended.
std::vector<uint8_t> Answer(uint16_t id, uint16_t questions, uint16_t answers,
                            const std::vector<uint8_t>& records) {
  std::vector<uint8_t> a = Question("probe.test", id);
  a[2] = 0x81;
  a[3] = 0x80;
  a[4] = static_cast<uint8_t>(questions >> 8);
  a[5] = static_cast<uint8_t>(questions);
  a[6] = static_cast<uint8_t>(answers >> 8);
  a[7] = static_cast<uint8_t>(answers);
  a.insert(a.end(), records.begin(), records.end());
  return a;
}

const std::vector<uint8_t> kARecord = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
const std::vector<uint8_t> kCname = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C};

TEST(DnsQuery, BuildsQuestions) {
  std::vector<uint8_t> q = Question("a.bc", 0x1234);
  const uint8_t expect[] = {1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1};
  ASSERT_EQ(q.size(), 12u + sizeof expect);
  EXPECT_EQ(memcmp(q.data() + 12, expect, sizeof expect), 0);
  EXPECT_EQ(q[2], 0x01);  // recursion desired
  EXPECT_EQ(q[5], 1);     // one question
  EXPECT_EQ(Question("trailing.dot.", 1).size(), Question("trailing.dot", 1).size());
  uint16_t id;
  memcpy(&id, q.data(), 2);
  EXPECT_EQ(id, 0x1234);  // as the machine stores it
  uint8_t out[kDnsQuerySize];
  const std::string label64(64, 'x'), name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                std::string(63, 'c') + "." + std::string(62, 'd');
  for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"), label64,
                                 label64 + ".test", name254 + "e", std::string("a b.test"),
                                 std::string("a\r\n.test"), std::string("caf\xc3\xa9.test")})
    EXPECT_EQ(BuildDnsQuery(out, sizeof out, bad.c_str(), 1), 0) << bad;
  EXPECT_GT(BuildDnsQuery(out, sizeof out, name254.substr(1).c_str(), 1), 0);  // 253
  EXPECT_GT(BuildDnsQuery(out, sizeof out, (name254.substr(1) + ".").c_str(), 1), 0);
  EXPECT_EQ(BuildDnsQuery(out, 20, "longer.name.than.room", 1), 0);
}

TEST(DnsQuery, ReadsAnswers) {
  std::vector<uint8_t> cnameThenA = kCname;
  cnameThenA.insert(cnameThenA.end(), kARecord.begin(), kARecord.end());
  std::vector<uint8_t> nameLabels = {5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 9, 9, 9};
  std::vector<uint8_t> truncated(kARecord.begin(), kARecord.end() - 2);
  std::vector<uint8_t> mx = {0xC0, 0x0C, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
  std::vector<uint8_t> shortA = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 2, 10, 1};
  std::vector<uint8_t> reservedKind = kARecord;
  reservedKind[0] = 0x40;
  std::vector<uint8_t> query = Answer(7, 1, 1, kARecord);
  query[2] = 0x01;  // the QR bit clear: a query
  std::vector<uint8_t> tc = Answer(7, 1, 1, kARecord);
  tc[2] |= 0x02;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int32_t verdict;
    uint32_t address;
  } cases[] = {
      {"A record", Answer(7, 1, 1, kARecord), 1, 0x0A010203},
      {"CNAME skipped", Answer(7, 1, 2, cnameThenA), 1, 0x0A010203},
      {"label name", Answer(7, 1, 1, nameLabels), 1, 0x0A090909},
      {"other id", Answer(8, 1, 1, kARecord), 0, 0},
      {"no answers", Answer(7, 1, 0, {}), -1, 0},
      {"two questions", Answer(7, 2, 1, kARecord), -1, 0},
      {"record past the end", Answer(7, 1, 1, truncated), -1, 0},
      {"other type", Answer(7, 1, 1, mx), 0, 0},
      {"A of two bytes", Answer(7, 1, 1, shortA), -1, 0},
      {"reserved label kind", Answer(7, 1, 1, reservedKind), -1, 0},
      {"not a reply", query, 0, 0},
      {"truncation bit", tc, -1, 0},
      {"two questions, other id", Answer(8, 2, 1, kARecord), 0, 0},
      {"count beyond data", Answer(7, 1, 9, kARecord), 1, 0x0A010203},
      {"short header", std::vector<uint8_t>(5, 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t address = 0;
    EXPECT_EQ(ParseDnsAnswer(c.datagram.data(), static_cast<int32_t>(c.datagram.size()), 7, &address),
              c.verdict);
    EXPECT_EQ(address, c.address);
  }
  // Every cut of a good answer short of its end stays inside and gives no address.
  const std::vector<uint8_t> good = Answer(7, 1, 1, kARecord);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
    uint32_t address = 0;
    EXPECT_NE(ParseDnsAnswer(part.data(), static_cast<int32_t>(part.size()), 7, &address), 1) << cut;
    EXPECT_EQ(address, 0u);
  }
}

}  // namespace
