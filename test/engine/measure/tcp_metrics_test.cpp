#include "engine/measure/tcp_metrics.h"

#include "engine/runtime/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A record filled from one metrics text, released at the end of the test.
struct Parsed {
  TcpMetrics m{};
  int32_t eof = 0;
  explicit Parsed(const std::string& text, size_t chunk = 0) {
    NameValueParser p;
    NameValueParserReset(&p);
    if (chunk == 0) chunk = text.size() ? text.size() : 1;
    for (size_t at = 0; at < text.size() && !eof; at += chunk) {
      const size_t n = std::min(chunk, text.size() - at);
      eof = ParseTcpMetrics(&p, &m, text.data() + at, static_cast<int32_t>(n));
    }
  }
  ~Parsed() { ResetTcpMetrics(&m); }
};

std::vector<uint32_t> Times(const TcpMetricsDetail& d) {
  return std::vector<uint32_t>(d.times, d.times + d.timesFilled);
}
std::vector<uint32_t> Bytes(const TcpMetricsDetail& d) {
  return std::vector<uint32_t>(d.bytes, d.bytes + d.bytesFilled);
}

// Every report section item of one list, as the report streamer would ask for them.
std::string WholeList(ReportSectionFn fn, TcpMetrics* m) {
  std::string s;
  for (int32_t i = 0; i < 1000000; ++i) {
    char out[kTcpMetricsDetailItemRoom];
    const int32_t n = fn(i, out, sizeof out, m);
    if (n < 0) break;
    s.append(out, static_cast<size_t>(n));
  }
  return s;
}

const char* const kCounterKeys[] = {
    "tcptxrtxtmo",  "tcptxrtxfast", "tcptxpretx",     "tcptxbretx",   "tcptxsndwinclose",
    "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo",
    "tcprxpooo",    "tcprxbooo",    "tcprxpow",       "tcprxbow",     "tcprxdop",
    "tcprxdob",     "tcprxpdp",     "tcprxpdb",       "tcprxcrcerr",  "tcprxboff",
    "tcprxts",      "tcprxprobe",   "tcprxwinzeroup", "tcpbyteslost", "ethrxftl",
    "ethrxnoal",    "ethrxsf",      "ethrxcrcerr",    "ethrxovr",     "ethrxtrunc",
};

}  // namespace

TEST(TcpMetricsKeys, TableHoldsTheKeysInSearchOrder) {
  const char* expected[] = {
      "tcpmtu",         "tcptxrtxtmo",  "tcptxrtxfast", "tcptxpretx",     "tcptxbretx",
      "tcptxsndwinclose", "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack",
      "tcptxsndprobe",  "tcptxpersisttimeo", "detail.xsz", "detail.xms",   "detail.xby",
      "tcprxpooo",      "tcprxbooo",    "tcprxpow",     "tcprxbow",       "tcprxdop",
      "tcprxdob",       "tcprxpdp",     "tcprxpdb",     "tcprxcrcerr",    "tcprxboff",
      "tcprxts",        "tcprxprobe",   "tcprxwinzeroup", "tcpbyteslost", "detail.uxsz",
      "detail.uxms",    "detail.uxby",  "ethrxftl",     "ethrxnoal",      "ethrxsf",
      "ethrxcrcerr",    "ethrxovr",     "ethrxtrunc"};
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), static_cast<size_t>(kTcpMetricsKeyCount));
  for (int32_t i = 0; i < kTcpMetricsKeyCount; ++i) {
    ASSERT_NE(TcpMetricsKeyTable[i].name, nullptr);
    EXPECT_STREQ(TcpMetricsKeyTable[i].name, expected[i]) << i;
    EXPECT_NE(TcpMetricsKeyTable[i].handler, nullptr) << i;
  }
  EXPECT_EQ(TcpMetricsKeyTable[kTcpMetricsKeyCount].name, nullptr);
}

// Each counter key reaches its own field and no other: the value 1000 + i for key i, read back
// through the record's layout (the counters are the u32 fields other than the two blocks).
TEST(TcpMetricsKeys, EveryCounterKeyFillsItsOwnField) {
  std::string text = "&tcpmtu=1500";
  for (size_t i = 0; i < sizeof(kCounterKeys) / sizeof(kCounterKeys[0]); ++i)
    text += "&" + std::string(kCounterKeys[i]) + "=" + std::to_string(1000 + i);
  text += "&eof=";
  Parsed p(text);
  EXPECT_EQ(p.eof, 1);
  const uint32_t* fields[] = {
      &p.m.tcptxrtxtmo, &p.m.tcptxrtxfast, &p.m.tcptxpretx, &p.m.tcptxbretx, &p.m.tcptxsndwinclose,
      &p.m.tcptxrcvwinupd, &p.m.tcptxrcvacktoomuch, &p.m.tcptxrcvdupack, &p.m.tcptxsndprobe,
      &p.m.tcptxpersisttimeo, &p.m.tcprxpooo, &p.m.tcprxbooo, &p.m.tcprxpow, &p.m.tcprxbow,
      &p.m.tcprxdop, &p.m.tcprxdob, &p.m.tcprxpdp, &p.m.tcprxpdb, &p.m.tcprxcrcerr,
      &p.m.tcprxboff, &p.m.tcprxts, &p.m.tcprxprobe, &p.m.tcprxwinzeroup, &p.m.tcpbyteslost,
      &p.m.ethrxftl, &p.m.ethrxnoal, &p.m.ethrxsf, &p.m.ethrxcrcerr, &p.m.ethrxovr,
      &p.m.ethrxtrunc};
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i)
    EXPECT_EQ(*fields[i], 1000 + i) << kCounterKeys[i];
  EXPECT_EQ(p.m.tcpmtu, 1500u);
}

TEST(TcpMetricsKeys, ValuesAndKeysFollowTheirRules) {
  struct Case {
    const char* text;
    uint32_t mtu;
    uint32_t pretx;
  } cases[] = {
      {"&tcpmtu=40&tcptxpretx=1", 0, 1},             // an MTU of 40 is no MTU
      {"&tcpmtu=41", 41, 0},
      {"&tcpmtu=1500&tcpmtu=9000", 1500, 0},         // the first MTU wins
      {"&tcpmtu=40&tcpmtu=9000", 9000, 0},           // ... the first one of 41 or more
      {"&TCPMTU=1500&TcpTxPreTx=7", 1500, 7},        // keys without case
      {"&tcptxpretx= \t12abc", 0, 12},               // atoi: white space, digits up to the rest
      {"&tcptxpretx=+5", 0, 5},
      {"&tcptxpretx=-1", 0, 4294967295u},            // C's int-to-unsigned wrap
      {"&tcptxpretx=4294967295", 0, 4294967295u},    // the full 32-bit range
      {"&tcptxpretx=99999999999999999999", 0, 4294967295u},  // no overflow: saturates
      {"&tcptxpretx=abc", 0, 0},                     // no digits: 0
      {"&tcptxpretx=5&tcptxpretx=", 0, 5},           // an empty value changes nothing
      {"&tcpmtu=-2000", 0, 0},
      {"&unknown=5&tcptxpretx=3", 0, 3},
  };
  for (const Case& c : cases) {
    Parsed p(std::string(c.text) + "&");  // an item ends at its delimiter
    EXPECT_EQ(p.m.tcpmtu, c.mtu) << c.text;
    EXPECT_EQ(p.m.tcptxpretx, c.pretx) << c.text;
    EXPECT_EQ(p.eof, 0) << c.text;
  }
}

TEST(TcpMetricsDetails, ListsNeedTheirSizeFirstAndStopWhenFull) {
  struct Case {
    const char* text;
    int32_t size;
    std::vector<uint32_t> times, bytes;
  } cases[] = {
      {"&detail.xms=5,6&detail.xsz=2", 2, {}, {}},               // list before its size
      {"&detail.xsz=2&detail.xms=5,6,7&detail.xby=9", 2, {5, 6}, {9}},
      {"&detail.xsz=3&detail.xms=1&detail.xms=2", 3, {1, 2}, {}},  // list items accumulate
      {"&detail.xsz=0&detail.xms=5", 0, {}, {}},
      {"&detail.xsz=-5&detail.xms=5", 0, {}, {}},                // negative: no arrays
      {"&detail.xsz=2&detail.xms=5&detail.xsz=1&detail.xms=8", 1, {8}, {}},  // a new size restarts
  };
  for (const Case& c : cases) {
    Parsed p(std::string(c.text) + "&");
    EXPECT_EQ(p.m.x.size, c.size) << c.text;
    EXPECT_EQ(Times(p.m.x), c.times) << c.text;
    EXPECT_EQ(Bytes(p.m.x), c.bytes) << c.text;
    EXPECT_EQ(p.m.ux.size, 0) << c.text;
  }
  Parsed ux("&detail.uxsz=2&detail.uxms=3,4&detail.uxby=30,40&");
  EXPECT_EQ(Times(ux.m.ux), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(Bytes(ux.m.ux), (std::vector<uint32_t>{30, 40}));
  EXPECT_EQ(ux.m.x.size, 0);
}

TEST(TcpMetricsDetails, APeerCannotMakeUsAllocateWithoutBound) {
  Parsed huge("&detail.xsz=2147483647&detail.uxsz=99999999999999&");
  EXPECT_EQ(huge.m.x.size, kTcpMetricsDetailMax);
  EXPECT_EQ(huge.m.ux.size, kTcpMetricsDetailMax);
  ASSERT_NE(huge.m.x.times, nullptr);
  EXPECT_EQ(huge.m.x.times[kTcpMetricsDetailMax - 1], 0u);  // zero-filled to the end
}

TEST(TcpMetricsParse, ChunkSplitsGiveTheSameRecordAndEofEndsTheText) {
  const std::string text =
      "&tcpmtu=1448&tcptxpretx=12&detail.xsz=3&detail.xms=100,200,300&detail.xby=1448,2896,"
      "4344&tcpbyteslost=77&ethrxovr=2&eof=&tcptxpretx=99";
  Parsed whole(text);
  for (size_t chunk : {1, 2, 3, 7, 13}) {
    Parsed split(text, chunk);
    EXPECT_EQ(split.eof, 1) << chunk;
    EXPECT_EQ(split.m.tcpmtu, 1448u);
    EXPECT_EQ(split.m.tcptxpretx, 12u) << "nothing after eof= counts";
    EXPECT_EQ(split.m.tcpbyteslost, 77u);
    EXPECT_EQ(split.m.ethrxovr, 2u);
    EXPECT_EQ(Times(split.m.x), (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_EQ(Bytes(split.m.x), (std::vector<uint32_t>{1448, 2896, 4344}));
  }
  EXPECT_EQ(whole.eof, 1);
  Parsed noEof("&tcpmtu=1500&tcptxpretx=1&");
  EXPECT_EQ(noEof.eof, 0);
}

TEST(TcpMetricsParse, ResetFreesAndZeroes) {
  TcpMetrics m{};
  InitTcpMetricsDetail(&m.x, 4);
  InitTcpMetricsDetail(&m.ux, 2);
  m.tcpmtu = 1500;
  m.ethrxtrunc = 3;
  ResetTcpMetrics(&m);
  const TcpMetrics zero{};
  EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0);
  ResetTcpMetrics(&m);  // twice is harmless
  ResetTcpMetrics(nullptr);
}

namespace {

// A session record with the given x events (times and bytes both stored) and counters.
void Session(TcpMetrics* m, uint32_t mtu, uint32_t pretx, int32_t size,
             const std::vector<std::pair<uint32_t, uint32_t>>& events) {
  *m = TcpMetrics{};
  m->tcpmtu = mtu;
  m->tcptxpretx = pretx;
  InitTcpMetricsDetail(&m->x, size);
  for (const auto& e : events) {
    m->x.times[m->x.timesFilled++] = e.first;
    m->x.bytes[m->x.bytesFilled++] = e.second;
  }
}

}  // namespace

TEST(TcpMetricsMerge, SessionsSumWithEventsAtOneTimeMerged) {
  TcpMetrics a, b, c, total{};
  Session(&a, 0, 4000000000u, 3, {{100, 10}, {200, 20}});  // size 3, two stored
  Session(&b, 1500, 500000000u, 2, {{200, 5}, {300, 7}});
  Session(&c, 9000, 1, 0, {});
  c.ux = TcpMetricsDetail{};
  InitTcpMetricsDetail(&c.ux, 1);
  c.ux.times[c.ux.timesFilled++] = 42;
  c.ux.bytes[c.ux.bytesFilled++] = 1448;
  const TcpMetrics* sessions[] = {&a, nullptr, &b, &c};
  MergeSessionMetrics(&total, sessions, 4);

  EXPECT_EQ(total.tcpmtu, 1500u) << "the first session that has an MTU";
  EXPECT_EQ(total.tcptxpretx, static_cast<uint32_t>(4000000000u + 500000000u + 1)) << "wraps";
  EXPECT_EQ(total.x.size, 5) << "sizes add up";
  EXPECT_EQ(Times(total.x), (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(Bytes(total.x), (std::vector<uint32_t>{10, 25, 7}));
  EXPECT_EQ(total.ux.size, 1);
  EXPECT_EQ(Times(total.ux), (std::vector<uint32_t>{42}));
  // The list keeps its announced length: merged events first, the padding after them.
  EXPECT_EQ(WholeList(WriteTcpMetricsXmsList, &total), "&detail.xms=100,200,300,0,0,");
  EXPECT_EQ(WholeList(WriteTcpMetricsXbyList, &total), "&detail.xby=10,25,7,0,0,");

  // Merging again starts from a reset record.
  MergeSessionMetrics(&total, sessions, 4);
  EXPECT_EQ(Bytes(total.x), (std::vector<uint32_t>{10, 25, 7}));
  for (TcpMetrics* m : {&a, &b, &c, &total}) ResetTcpMetrics(m);
}

TEST(TcpMetricsMerge, ManySessionsStayWithinTheCapAndNoEventIsLost) {
  constexpr int kSessions = 64;
  constexpr int kEvents = 4000;
  std::vector<TcpMetrics> s(kSessions);
  std::vector<const TcpMetrics*> ptrs;
  for (int i = 0; i < kSessions; ++i) {
    std::vector<std::pair<uint32_t, uint32_t>> ev;
    // Half the times are shared by all sessions, half are the session's own.
    for (int e = 0; e < kEvents; ++e)
      ev.push_back({e % 2 ? static_cast<uint32_t>(e) : static_cast<uint32_t>(1000000 * (i + 1) + e), 1});
    Session(&s[i], 1500, 1, kEvents, ev);
    ptrs.push_back(&s[i]);
  }
  TcpMetrics total{};
  MergeSessionMetrics(&total, ptrs.data(), kSessions);
  EXPECT_EQ(total.x.size, kTcpMetricsDetailMax);
  EXPECT_EQ(total.x.timesFilled, static_cast<uint32_t>(kTcpMetricsDetailMax));
  // The first session's events come first; each shared time holds one byte per session that
  // reached it.
  EXPECT_EQ(total.x.times[1], 1u);
  EXPECT_EQ(total.x.bytes[1], static_cast<uint32_t>(kSessions));
  for (auto& m : s) ResetTcpMetrics(&m);
  ResetTcpMetrics(&total);
}

TEST(TcpMetricsFormat, SendAndReceiveTextsInTheirKeyOrder) {
  Parsed p(
      "&tcpmtu=1500&tcptxrtxtmo=1&tcptxrtxfast=2&tcptxpretx=3&tcptxbretx=4000000000&"
      "tcptxsndwinclose=5&tcptxrcvwinupd=6&tcptxrcvacktoomuch=7&tcptxrcvdupack=8&tcptxsndprobe=9&"
      "tcptxpersisttimeo=10&tcprxpooo=11&tcprxbooo=12&tcprxpow=13&tcprxbow=14&tcprxdop=15&"
      "tcprxdob=16&tcprxpdp=17&tcprxpdb=18&tcprxcrcerr=19&tcprxboff=20&tcprxts=21&tcprxprobe=22&"
      "tcprxwinzeroup=23&tcpbyteslost=24&eof=");
  char out[kTcpMetricsTextRoom];
  const std::string tx =
      "&video.tcptxrtxtmo=1&video.tcptxrtxfast=2&video.tcptxpretx=3&video.tcptxbretx=4000000000&"
      "video.tcptxsndwinclose=5&video.tcptxrcvwinupd=6&video.tcptxrcvacktoomuch=7&"
      "video.tcptxrcvdupack=8&video.tcptxsndprobe=9&video.tcptxpersisttimeo=10&video.tcpmtu=1500";
  EXPECT_EQ(FormatTcpTxMetrics(out, sizeof out, "video.", &p.m), static_cast<int32_t>(tx.size()));
  EXPECT_EQ(std::string(out), tx);
  const std::string rx =
      "&tcprxpooo=11&tcprxbooo=12&tcprxpow=13&tcprxbow=14&tcprxdop=15&tcprxdob=16&tcprxpdp=17&"
      "tcprxpdb=18&tcprxcrcerr=19&tcprxboff=20&tcprxts=21&tcprxprobe=22&tcprxwinzeroup=23&"
      "tcpbyteslost=24&tcpmtu=1500";
  EXPECT_EQ(FormatTcpRxMetrics(out, sizeof out, nullptr, &p.m), static_cast<int32_t>(rx.size()));
  EXPECT_EQ(std::string(out), rx);

  // Written without a prefix and parsed back, the text gives the same counters.
  std::string both(out);
  FormatTcpTxMetrics(out, sizeof out, "", &p.m);
  both = std::string(out) + both + "&eof=";
  Parsed back(both);
  EXPECT_EQ(back.m.tcptxbretx, 4000000000u);
  EXPECT_EQ(back.m.tcprxwinzeroup, 23u);
  EXPECT_EQ(back.m.tcpmtu, 1500u);
  EXPECT_EQ(FormatTcpRxMetrics(out, sizeof out, "dvk.", &back.m),
            FormatTcpRxMetrics(out, sizeof out, "dvk.", &p.m));
}

TEST(TcpMetricsFormat, NothingIsWrittenWithoutAnMtuOrRoom) {
  Parsed noMtu("&tcpmtu=40&tcptxpretx=3&tcprxpooo=4&");
  char out[kTcpMetricsTextRoom];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(FormatTcpTxMetrics(out, sizeof out, "dvk.", &noMtu.m), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FormatTcpRxMetrics(out, sizeof out, "dvk.", &noMtu.m), 0);
  EXPECT_EQ(FormatTcpTxMetrics(out, sizeof out, "dvk.", nullptr), 0);

  Parsed mtu("&tcpmtu=1500&");
  ASSERT_EQ(mtu.m.tcpmtu, 1500u);
  char small[40];
  EXPECT_EQ(FormatTcpTxMetrics(small, sizeof small, "", &mtu.m), 0) << "never a cut text";
  EXPECT_STREQ(small, "");
  const std::string longPrefix(kTcpMetricsPrefixMax + 1, 'p');
  EXPECT_EQ(FormatTcpRxMetrics(out, sizeof out, longPrefix.c_str(), &mtu.m), 0);
  // The stated room holds the longest prefix with every counter at its largest.
  TcpMetrics big{};
  memset(&big, 0xFF, sizeof big);
  big.x = TcpMetricsDetail{};
  big.ux = TcpMetricsDetail{};
  const std::string maxPrefix(kTcpMetricsPrefixMax, 'p');
  EXPECT_GT(FormatTcpRxMetrics(out, sizeof out, maxPrefix.c_str(), &big), 0);
  EXPECT_GT(FormatTcpTxMetrics(out, sizeof out, maxPrefix.c_str(), &big), 0);
}

TEST(TcpMetricsFormat, DetailListsAsReportSections) {
  Parsed p("&detail.xsz=2&detail.xms=120,480&detail.xby=3000000000&detail.uxsz=1&");
  EXPECT_EQ(WholeList(WriteTcpMetricsXmsList, &p.m), "&detail.xms=120,480,");
  EXPECT_EQ(WholeList(WriteTcpMetricsXbyList, &p.m), "&detail.xby=3000000000,0,");
  EXPECT_EQ(WholeList(WriteTcpMetricsUxmsList, &p.m), "&detail.uxms=0,");
  EXPECT_EQ(WholeList(WriteTcpMetricsUxbyList, &p.m), "&detail.uxby=0,");

  // The streamer's counting pass takes the same bytes, also for a list past its buffer.
  EXPECT_EQ(ReportSection(nullptr, WriteTcpMetricsXmsList, &p.m, 0), 20);
  Parsed longList("&detail.uxsz=3000&");
  EXPECT_EQ(ReportSection(nullptr, WriteTcpMetricsUxmsList, &longList.m, 0),
            static_cast<int32_t>(WholeList(WriteTcpMetricsUxmsList, &longList.m).size()));
  EXPECT_EQ(WholeList(WriteTcpMetricsUxmsList, &longList.m).size(), 13u + 2 * 3000);  // "&detail.uxms=" and 3000 "0,"

  Parsed empty("&tcpmtu=1500&");
  EXPECT_EQ(WholeList(WriteTcpMetricsXmsList, &empty.m), "&detail.xms=-");
  EXPECT_EQ(WholeList(WriteTcpMetricsUxbyList, &empty.m), "&detail.uxby=-");
  EXPECT_EQ(WholeList(WriteTcpMetricsXbyList, nullptr), "&detail.xby=-");

  char out[kTcpMetricsDetailItemRoom];
  const int32_t room = sizeof out;
  const uint32_t values[] = {7, 8};
  EXPECT_EQ(WriteTcpMetricsDetailItem(0, out, room, values, 2, "xms"), 14);
  EXPECT_EQ(std::string(out, 14), "&detail.xms=7,");
  EXPECT_EQ(WriteTcpMetricsDetailItem(1, out, room, values, 2, "xms"), 2);
  EXPECT_EQ(std::string(out, 2), "8,");
  EXPECT_EQ(WriteTcpMetricsDetailItem(2, out, room, values, 2, "xms"), -1);
  EXPECT_EQ(WriteTcpMetricsDetailItem(1, out, room, nullptr, 2, "xms"), -1);
  EXPECT_EQ(WriteTcpMetricsDetailItem(-1, out, room, values, 2, "xms"), -1);
  // Too little room: nothing written, and the streamer is asked to flush first.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(WriteTcpMetricsDetailItem(0, out, 13, values, 2, "xms"), kReportSectionFlushFirst);
  EXPECT_EQ(WriteTcpMetricsDetailItem(1, out, 1, values, 2, "xms"), kReportSectionFlushFirst);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(WriteTcpMetricsDetailItem(1, out, 2, values, 2, "xms"), 2);
}
