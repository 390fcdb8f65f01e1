// The route test's pure parts: the ICMP reply matcher on crafted packets, the hop statistics,
// the report lists, the server's answer reader (split at every byte), the scrambler and the
// relookup parser.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/icmp_socket.h"
#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/text.h"
#include "test/common/form_body.h"

namespace {

constexpr uint16_t kId = 0x4242;
constexpr uint32_t kRouter = 0x0AF00302;  // 10.240.3.2

// A test whose hops 1..hops each sent all of their pph probes just now.
RouteTest* MakeSentTest(int32_t pph, int32_t hops) {
  RouteTest* t = AllocRouteTest("10.240.5.2", nullptr);
  SetRouteTestParameters(t, pph, 2000, 2000, 4);
  t->identifier = kId;
  for (int32_t i = 0; i < hops; ++i) {
    RouteHop* h = EnsureHopAt(t, i);
    h->sent = pph;
    for (auto& p : h->probes) p.sendTick = GetMsClock();
  }
  return t;
}

void Put16(std::vector<uint8_t>* p, size_t at, uint16_t v) { memcpy(p->data() + at, &v, 2); }

std::vector<uint8_t> IpHeader(int32_t ihlWords, uint8_t tos) {
  std::vector<uint8_t> p(static_cast<size_t>(ihlWords * 4 < 20 ? 20 : ihlWords * 4), 0);
  p[0] = static_cast<uint8_t>(0x40 | ihlWords);
  p[1] = tos;
  p[9] = 1;
  return p;
}

std::vector<uint8_t> EchoReply(uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p = IpHeader(5, 0);
  p.resize(20 + 8 + 23, 0);
  p[20] = ICMP_TYPE_ECHO_REPLY;
  Put16(&p, 24, id);
  Put16(&p, 26, seq);
  return p;
}

// An ICMP error quoting our echo request; quotedType 8 unless told.
std::vector<uint8_t> ErrorReply(uint8_t type, uint16_t id, uint16_t seq, uint8_t tos,
                                int32_t outerIhl = 5, uint8_t quotedType = 8) {
  std::vector<uint8_t> p = IpHeader(outerIhl, 0);
  const size_t icmp = p.size();
  p.resize(icmp + 8 + 20 + 8, 0);
  p[icmp] = type;
  p[icmp + 8] = 0x45;
  p[icmp + 9] = tos;
  p[icmp + 8 + 9] = 1;
  p[icmp + 28] = quotedType;
  Put16(&p, icmp + 32, id);
  Put16(&p, icmp + 34, seq);
  return p;
}

int32_t Feed(RouteTest* t, const std::vector<uint8_t>& p, size_t length = SIZE_MAX) {
  return HandleRouteReply(p.data(), static_cast<int32_t>(length == SIZE_MAX ? p.size() : length), kRouter, kId, t);
}

TEST(RouteReplyMatcher, CraftedRepliesTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    size_t length;
    int32_t result;
    int32_t hop;  // index that gains a reply, -1 none
    int32_t ds;
  };
  std::vector<uint8_t> badIhl = EchoReply(kId, 13);
  badIhl[0] = 0x43;  // 12 bytes: no IP header
  std::vector<uint8_t> longIhl = EchoReply(kId, 13);
  longIhl[0] = 0x4F;  // 60 bytes claimed, 51 there
  std::vector<uint8_t> badQuotedIhl = ErrorReply(11, kId, 12, 0);
  badQuotedIhl[28] = 0x42;
  const std::vector<Case> cases = {
      {"short", EchoReply(kId, 13), 12, -1, -1, -1},
      {"bad IHL", badIhl, SIZE_MAX, -1, -1, -1},
      {"IHL past the packet", longIhl, SIZE_MAX, -1, -1, -1},
      {"foreign id on echo reply", EchoReply(0x1111, 13), SIZE_MAX, -1, -1, -1},
      {"foreign id in quoted echo", ErrorReply(11, 0x1111, 13, 0), SIZE_MAX, -1, -1, -1},
      {"quoted datagram cut", ErrorReply(11, kId, 13, 0), 20 + 8 + 20 + 4, -1, -1, -1},
      {"nothing quoted", ErrorReply(11, kId, 13, 0), 20 + 8, -1, -1, -1},
      {"quoted IHL below 5", badQuotedIhl, SIZE_MAX, -1, -1, -1},
      {"quoted type not echo", ErrorReply(11, kId, 13, 0, 5, 0), SIZE_MAX, -1, -1, -1},
      {"our own request", [] { auto p = EchoReply(kId, 13); p[20] = 8; return p; }(), SIZE_MAX, -1, -1, -1},
      {"other type", [] { auto p = EchoReply(kId, 13); p[20] = 5; return p; }(), SIZE_MAX, -1, -1, -1},
      {"seq 12 is hop 3", ErrorReply(11, kId, 12, 0xB8), SIZE_MAX, 11, 2, 0xB8},
      {"seq 15 is hop 3", ErrorReply(11, kId, 15, 0x10), SIZE_MAX, 11, 2, 0x10},
      {"outer options (IHL 6)", ErrorReply(11, kId, 14, 4, 6), SIZE_MAX, 11, 2, 4},
      {"echo reply seq 17 is hop 4", EchoReply(kId, 17), SIZE_MAX, 0, 3, -1},
      {"unsent sequence", EchoReply(kId, 40), SIZE_MAX, -1, -1, -1},
  };
  for (const Case& c : cases) {
    RouteTest* t = MakeSentTest(4, 4);
    EXPECT_EQ(Feed(t, c.packet, c.length), c.result) << c.name;
    for (int32_t i = 0; i < 4; ++i) {
      RouteHop* h = EnsureHopAt(t, i);
      EXPECT_EQ(h->received, i == c.hop ? 1 : 0) << c.name << " hop " << i;
      if (i == c.hop) {
        EXPECT_EQ(h->ds, c.ds) << c.name;
        EXPECT_EQ(h->address, kRouter) << c.name;
      }
    }
    FreeRouteTest(t);
  }
}

TEST(RouteReplyMatcher, CountsOnceInTimeAndOnlyWhileOpen) {
  RouteTest* t = MakeSentTest(4, 4);
  EXPECT_EQ(Feed(t, ErrorReply(11, kId, 12, 0)), 11);
  EXPECT_EQ(Feed(t, ErrorReply(11, kId, 12, 0)), -1) << "duplicate";
  EXPECT_EQ(EnsureHopAt(t, 2)->received, 1);
  // Late: sent 5 s ago with a 2 s ping time-out.
  EnsureHopAt(t, 1)->probes[0].sendTick = GetMsClock() - 5000;
  EXPECT_EQ(Feed(t, ErrorReply(11, kId, 8, 0)), -1);
  EXPECT_EQ(EnsureHopAt(t, 1)->received, 0);
  // A finished hop takes nothing more.
  EnsureHopAt(t, 0)->flags |= HOP_FINISHED;
  EXPECT_EQ(Feed(t, ErrorReply(11, kId, 4, 0)), -1);
  // An unreachable ends the route; an echo reply reaches the target.
  EXPECT_EQ(Feed(t, ErrorReply(3, kId, 13, 0)), 3);
  EXPECT_TRUE(EnsureHopAt(t, 2)->flags & HOP_UNREACHABLE);
  EXPECT_TRUE(t->flags.load() & ROUTE_END_REACHED);
  EXPECT_EQ(Feed(t, EchoReply(kId, 16)), 0);
  EXPECT_TRUE(t->flags.load() & ROUTE_TARGET_REACHED);
  // The datagram socket knows no DS field.
  t->datagram = 1;
  EXPECT_EQ(Feed(t, ErrorReply(11, kId, 9, 0xB8)), 11);
  EXPECT_EQ(EnsureHopAt(t, 1)->ds, -1);
  FreeRouteTest(t);
}

TEST(RouteStats, HopFiguresAndRouteFigures) {
  RouteTest* t = MakeSentTest(4, 4);
  auto answer = [&](int32_t hop, int32_t probe, uint32_t ms, int32_t type) {
    RouteProbe& p = EnsureHopAt(t, hop)->probes[probe];
    p.replyTick = p.sendTick + ms;
    p.status = type;
    p.replyAddress = 0x0AF00002 + static_cast<uint32_t>(hop);
    EnsureHopAt(t, hop)->received++;
  };
  answer(0, 0, 1, 11);
  answer(0, 1, 2, 11);  // (1 + 3) / 2 = 2 (rounded)
  answer(1, 0, 10, 11);
  answer(1, 1, 20, 11);
  answer(1, 2, 30, 11);  // 3 of 4: loss 250
  answer(2, 0, 7, 0);
  EnsureHopAt(t, 2)->flags |= HOP_TARGET;
  t->flags.fetch_or(ROUTE_TARGET_REACHED);
  ComputeRouteStats(t);
  EXPECT_EQ(t->hopCount, 3);
  EXPECT_EQ(EnsureHopAt(t, 0)->avgMs, 2);
  EXPECT_EQ(EnsureHopAt(t, 0)->loss, 500);
  EXPECT_EQ(EnsureHopAt(t, 1)->avgMs, 20);
  EXPECT_EQ(EnsureHopAt(t, 1)->minMs, 10);
  EXPECT_EQ(EnsureHopAt(t, 1)->maxMs, 30);
  EXPECT_EQ(EnsureHopAt(t, 1)->loss, 250);
  EXPECT_EQ(t->maxMs, 30);
  EXPECT_EQ(t->endMs, 7);
  EXPECT_EQ(t->endLoss, 750);
  EXPECT_EQ(t->maxLoss, 750);
  // A later hop's echo reply (probed before the target's own reply came) is not a hop of its own.
  RouteHop* later = EnsureHopAt(t, 3);
  later->probes[0].replyTick = later->probes[0].sendTick + 7;
  later->probes[0].status = 0;
  later->received = 1;
  later->flags |= HOP_TARGET;
  t->hopCount = 4;
  ComputeRouteStats(t);
  EXPECT_EQ(t->hopCount, 3);
  // Nothing sent: no loss and no division.
  RouteHop* fresh = CreateRouteHop(40, 4, 10);
  EXPECT_EQ(HopLoss(fresh), 0);
  EXPECT_EQ(HopAvgMs(fresh), -1);
  delete fresh;
  // Index equal to the hop count is out of range.
  int32_t ms = 0;
  EXPECT_EQ(GetRouteTestHopAvgMs(t, 3, &ms), ERR_INVALID_PARAM);
  EXPECT_EQ(GetRouteTestHopAvgMs(t, -1, &ms), ERR_INVALID_PARAM);
  EXPECT_EQ(GetRouteTestProbeMs(t, 0, 4, &ms), ERR_INVALID_PARAM);
  EXPECT_EQ(GetRouteTestProbeMs(t, 1, 2, &ms), 0);
  EXPECT_EQ(ms, 30);
  EXPECT_EQ(GetRouteTestHopAvgMs(nullptr, 0, &ms), ERR_INVALID_HANDLE);
  FreeRouteTest(t);
}

TEST(RouteApi, CreateDefaultsAndBounds) {
  struct Case {
    int32_t pph, pt, nt, nh;
    int32_t wantPph, wantPt, wantNt, wantNh;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 4, 2000, 2000, 4},
      {-5, -1, -1, -9, 4, 2000, 2000, 4},
      {7, 8000, 6000, 4, 7, 8000, 6000, 4},
      {500, 60000, 999999, 99, 100, 20000, 20000, 30},
  };
  for (const Case& c : cases) {
    RouteTest* t = nullptr;
    ASSERT_EQ(CreateRouteTest(&t, "sid", "127.0.0.1", "", c.pph, c.pt, c.nt, c.nh, -1), 0);
    EXPECT_EQ(t->pingsPerHop, c.wantPph);
    EXPECT_EQ(t->pingTimeoutMs, c.wantPt);
    EXPECT_EQ(t->nodeTimeoutMs, c.wantNt);
    EXPECT_EQ(t->nullHops, c.wantNh);
    uint32_t state = 0;
    EXPECT_EQ(GetRouteTestStatus(t, &state), 0);
    EXPECT_EQ(state, TEST_STATE_INITIALISING);
    EXPECT_EQ(GetRouteTestError(t), ERR_TEST_BUSY);
    DeleteRouteTest(t);
  }
  uint32_t state = 5;
  EXPECT_EQ(GetRouteTestStatus(nullptr, &state), ERR_INVALID_HANDLE);
  EXPECT_EQ(state, 0u);
}

TEST(RouteReport, ListsCarryGapAndEndMarker) {
  RouteTest* t = MakeSentTest(2, 4);
  t->targetAddress = 0x0AF00502;
  t->ipto = "10.240.5.2";
  t->enteredName = "a&b=c";
  for (int32_t i = 0; i < 2; ++i) {
    RouteProbe& p = EnsureHopAt(t, i)->probes[0];
    p.replyTick = p.sendTick + 3;
    p.status = 11;
    p.replyAddress = 0x0AF00002 + static_cast<uint32_t>(i);
    EnsureHopAt(t, i)->received = 1;
  }
  EnsureHopAt(t, 0)->name = "r1, Inc";
  ComputeRouteStats(t);
  // The end of a trace without the target's echo reply.
  ASSERT_EQ(t->hopCount, 2);
  MarkRouteUnreached(t);
  const std::string body = BuildRouteReportBody(t);
  using test_common::FormValue;
  EXPECT_EQ(FormValue(body, "route.enteredname"), "a&b=c");
  EXPECT_EQ(FormValue(body, "route.hops"), "4");
  EXPECT_EQ(FormValue(body, "route.endloss"), "100");
  EXPECT_EQ(FormValue(body, "detail.hops"), "1,2,999,1000,");
  EXPECT_EQ(FormValue(body, "detail.ips"), "10.240.0.2,10.240.0.3,?,10.240.5.2,");
  EXPECT_EQ(FormValue(body, "detail.loss"), "50,50,100,100,");
  EXPECT_EQ(FormValue(body, "detail.nname"), "r1, Inc,-,-,-,");
  EXPECT_EQ(FormValue(body, "detail.dsf"), "-1,-1,-1,-1,");
  FreeRouteTest(t);
  // No hops: every list is "-".
  RouteTest* empty = AllocRouteTest("x", nullptr);
  EnsureHopAt(empty, 0);
  empty->hopCount = 0;
  EXPECT_EQ(FormValue(BuildRouteReportBody(empty), "detail.ms"), "-");
  FreeRouteTest(empty);
}

// ---- The server's answers ----

const char kAnswer[] =
    "percent=5\r\ndnstime=12\r\n"
    "route=10.1.0.9,agent.example,10.9.9.9,3,1;10.0.0.1;3;2;4;-1;0;gw;ISP X  Inc;Paris;0,"
    "7;10.0.0.7;9;8;10;-1;25;-;-;-;184,950;10.1.0.9;11;10;12;-1;0;-;-;-;0,\r\n"
    "percent=90\r\neof=OK\r\n";

struct Reader {
  RouteTest* t = AllocRouteTest("", nullptr);
  HttpRequest request{};
  Reader() {
    request.status = 200;
    ResetRouteScrambler(t);
  }
  ~Reader() { FreeRouteTest(t); }
  void Feed(const std::string& bytes) {
    ReadTraceReply(bytes.data(), static_cast<int32_t>(bytes.size()), t, &request);
  }
};

void ExpectParsed(RouteTest* t, const std::string& where) {
  ASSERT_TRUE(t->replyComplete) << where;
  EXPECT_EQ(t->dnsTime.load(), 12) << where;
  EXPECT_EQ(t->percent.load(), 90) << where;
  EXPECT_EQ(t->hopCount, 8) << where;
  RouteHop* h1 = HopAt(t, 0);
  RouteHop* h7 = HopAt(t, 6);
  RouteHop* h8 = HopAt(t, 7);
  ASSERT_TRUE(h1 && h7 && h8) << where;
  EXPECT_EQ(h1->name, "gw") << where;
  EXPECT_EQ(h1->whois, "ISP X  Inc") << where;
  EXPECT_EQ(h7->loss, 250) << where;
  EXPECT_EQ(h7->ds, 184) << where;
  EXPECT_EQ(h8->hopNumber, 8) << where;
  EXPECT_TRUE(h8->flags & HOP_TARGET) << where;
  EXPECT_TRUE(t->flags.load() & ROUTE_TARGET_REACHED) << where;
}

TEST(RouteAnswerReader, RouteLineSplitAtEveryByte) {
  const std::string answer = kAnswer;
  for (size_t cut = 0; cut <= answer.size(); ++cut) {
    Reader r;
    r.Feed(answer.substr(0, cut));
    r.Feed(answer.substr(cut));
    ExpectParsed(r.t, "cut at " + std::to_string(cut));
  }
  Reader bytewise;
  for (char c : answer) bytewise.Feed(std::string(1, c));
  ExpectParsed(bytewise.t, "byte by byte");
}

TEST(RouteAnswerReader, ScrambledAnswerRoundTripWithOddPieces) {
  const std::string answer = std::string(kAnswer) + "\n";  // odd: the sender holds a byte back
  for (size_t piece : {1u, 3u, 7u, 64u}) {
    uint32_t state = 0;
    {
      RouteTest* seed = AllocRouteTest("", nullptr);
      ResetRouteScrambler(seed);
      state = seed->scrambleState;
      FreeRouteTest(seed);
    }
    int32_t held = -1;
    std::string coded;
    for (size_t at = 0; at < answer.size(); at += piece) {
      const std::string part = answer.substr(at, piece);
      std::vector<uint8_t> out(part.size() + 2);
      const int32_t n = ScrambleRouteBytes(&state, reinterpret_cast<const uint8_t*>(part.data()),
                                           static_cast<int32_t>(part.size()), out.data(), &held);
      coded.append(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
    }
    ASSERT_EQ(answer.size() % 2, 1u) << "the answer is meant to end in an odd byte";
    ASSERT_GE(held, 0);
    coded.push_back(static_cast<char>(held));  // the sender's last odd byte goes out as is
    EXPECT_NE(coded.substr(0, 10), answer.substr(0, 10));
    Reader r;
    r.request.octetStream = 1;
    for (size_t at = 0; at < coded.size(); at += piece + 2) r.Feed(coded.substr(at, piece + 2));
    EXPECT_TRUE(r.t->replyComplete) << "piece " << piece;
    EXPECT_EQ(r.t->hopCount, 8) << "piece " << piece;
  }
}

TEST(RouteAnswerReader, BoundsOnPeerInput) {
  Reader r;
  // Hop numbers past 255 are ignored, a long line is dropped, texts are cleaned.
  r.Feed("route=10.1.0.9,x,-,1,2000000000;10.0.0.1;1;1;1;-1;0;-;-;-;0,"
         "2;10.0.0.2;1;1;1;-1;0;a\x01" "b&c;-;-;0,\r\n");
  EXPECT_EQ(r.t->hopCount, 2);
  EXPECT_EQ(HopAt(r.t, 1)->name, "a b c");
  r.Feed("percent=" + std::string(70000, '9'));
  EXPECT_LE(r.t->partialLine.size(), static_cast<size_t>(kRouteMaxPartialLine));
  r.Feed("\r\npercent=40\r\n");
  EXPECT_EQ(r.t->percent.load(), 40);
  r.Feed("error=ERRDNS\r\n");
  EXPECT_EQ(r.t->errorToken, "ERRDNS");
}

TEST(RouteRelookup, AnswerLines) {
  RouteTest* t = MakeSentTest(2, 2);
  EnsureHopAt(t, 0)->address = 0x0A000001;
  EnsureHopAt(t, 1)->address = 0x0A000002;
  t->pending = 2;
  const std::string lines =
      "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"
      "10.0.0.1,name=gw.example\r\n10.0.0.1,nwho=AS1 X, Inc\r\n"
      "10.0.0.2,geo=Paris;FR;48.8\r\n10.0.0.9,name=nobody\r\n10.0.0.2,geo=-\r\nEOF\r\n";
  FeedRelookupBytes(t, lines.data(), static_cast<int32_t>(lines.size()));
  EXPECT_EQ(EnsureHopAt(t, 0)->name, "gw.example");
  EXPECT_EQ(EnsureHopAt(t, 0)->whois, "AS1 X  Inc");
  EXPECT_EQ(EnsureHopAt(t, 1)->geo, "Paris");
  EXPECT_EQ(t->newLocations, "Paris;FR;48.8\t");
  EXPECT_EQ(t->pending, 1);
  // A line past 199 bytes is cut there.
  const std::string longName = "10.0.0.2,name=" + std::string(300, 'n') + "\r\n";
  FeedRelookupBytes(t, longName.data(), static_cast<int32_t>(longName.size()));
  EXPECT_EQ(EnsureHopAt(t, 1)->name.size(), 199u - 14u);
  FreeRouteTest(t);
}

TEST(RouteAnswerLines, FlushBeforeTheBufferWouldOverflow) {
  RouteTest* t = MakeSentTest(1, 30);
  for (int32_t i = 0; i < 30; ++i) {
    RouteHop* h = EnsureHopAt(t, i);
    h->address = 0x0A000001 + static_cast<uint32_t>(i);
    h->name = std::string(60, 'n');
    h->whois = std::string(20, 'w');
  }
  t->hopCount = 30;
  t->ipto = "10.0.0.30";
  t->flags.fetch_or(ROUTE_NEW_DATA);
  const std::vector<std::string> pieces = BuildRouteHopPieces(t);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_LE(p.size(), static_cast<size_t>(kRouteLineBufferBytes));
    joined += p;
  }
  // What a client reads back is the same route.
  Reader r;
  r.Feed(joined + "eof=OK\r\n");
  EXPECT_EQ(r.t->hopCount, 30);
  EXPECT_EQ(HopAt(r.t, 29)->name, std::string(60, 'n'));
  FreeRouteTest(t);
}

TEST(RouteTarget, OnlyHostNamesAndDottedAddresses) {
  EXPECT_TRUE(IsRouteTargetText("10.240.5.2"));
  EXPECT_TRUE(IsRouteTargetText("test-server.example"));
  EXPECT_FALSE(IsRouteTargetText(""));
  EXPECT_FALSE(IsRouteTargetText("a b"));
  EXPECT_FALSE(IsRouteTargetText("x;rm"));
  EXPECT_FALSE(IsRouteTargetText(std::string(300, 'a').c_str()));
  EXPECT_EQ(InternetChecksum("\x45\x00\x00\x1c", 4), static_cast<uint16_t>(~(0x0045 + 0x1c00)));
}

}  // namespace
