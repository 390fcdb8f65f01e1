// The SIP ALG probe: its answer parser, the digest against a scripted answerer that checks it
// with hashlib, hostile answers, and the ALG verdict through a relay that rewrites the request as
// a NAT's SIP ALG does, with the project's SIP server behind it.
#include "engine/measure/sip_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/agent/servers/sip_server.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"
#include "test/common/process.h"

namespace {

std::string Peer(const char* name) { return std::string(LPA_SOURCE_DIR) + "/test/peers/" + name; }

ServerRecord* SipServerRecord(uint16_t sipPort) {
  ServerRecord* r = CreateServerRecord("127.0.0.1:9");
  r->config.sipPort = sipPort;
  r->config.voipPort = 5004;
  return r;
}

struct Exchange {
  int32_t ms = -2;
  int32_t alg = -1;
  uint32_t cseq = 0;
};

Exchange RunExchange(uint16_t port, bool udp, const char* method = "REGISTER", uint32_t cseq = 0) {
  ServerRecord* server = SipServerRecord(port);
  SipProbe probe;
  OpenVoipSipSocket(&probe, server, static_cast<uint8_t>(0x07 | (udp ? SIP_OPTION_UDP : 0)));
  Exchange e;
  e.cseq = cseq;
  e.ms = SipAlgRequest(method, &e.cseq, &probe, "test@127.0.0.1", 1, nullptr);
  e.alg = probe.algFlag;
  CloseVoipSipSocket(&probe);
  DeleteServerRecord(server);
  return e;
}

// ---- Parser ----

std::string Answer(const std::string& status, const std::string& via, const std::string& body = "") {
  return "SIP/2.0 " + status + "\r\n" + via + "\r\nCSeq: 1 INVITE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct ParseResult {
  int32_t alg;
  int32_t lastStatus;
  bool ended;
  bool error;
};

ParseResult Parse(const std::string& via, const std::string& sent, const std::string& bytes,
                  size_t chunk = 7) {
  SipAnswerParser parser(via, sent);
  ParseResult r{0, 0, false, false};
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(chunk, bytes.size() - at);
    size_t used = 0;
    while (used < n) {
      SipAnswerStep step;
      used += parser.Feed(bytes.data() + at + used, n - used, &step);
      if (step.error) r.error = true;
      if (step.answerEnded) {
        r.ended = true;
        r.lastStatus = step.status;
      }
    }
    at += n;
  }
  r.alg = parser.algFlag();
  return r;
}

TEST(SipAnswerParser, AlgVerdictCases) {
  const std::string via = "Via: SIP/2.0/UDP 10.0.0.5:5062;branch=b4dZ2zY7359990065;rport";
  const std::string sdp = BuildSipSdp("", "10.0.0.5:4000", "10.0.0.5:4000", 5004);
  std::string changed = sdp;
  changed[20] = changed[20] == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    std::string answer;
    int32_t alg;
  } cases[] = {
      {"same", Answer("200 OK", via, sdp), 0},
      {"other letter case", Answer("200 OK", "VIA: sip/2.0/udp 10.0.0.5:5062;BRANCH=b4dZ2zY7359990065;RPORT", sdp), 0},
      {"added parameter", Answer("200 OK", via + ";received=192.0.2.1", sdp), 1},
      {"one SDP byte", Answer("200 OK", via, changed), 1},
      {"extra bytes after the SDP", Answer("200 OK", via, sdp + "a=extra:1\r\n"), 0},
      {"provisional then final", Answer("100 Trying", via) + Answer("200 OK", via, sdp), 0},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1500}}) {
      const ParseResult r = Parse(via, sdp, c.answer, chunk);
      EXPECT_EQ(r.alg, c.alg) << c.name << " in chunks of " << chunk;
      EXPECT_TRUE(r.ended) << c.name;
      EXPECT_EQ(r.lastStatus, 200) << c.name;
      EXPECT_FALSE(r.error) << c.name;
    }
  }
}

TEST(SipAnswerParser, RefusesOversizedParts) {
  const std::string via = "Via: x";
  EXPECT_TRUE(Parse(via, "", "SIP/2.0 200 OK\r\nContent-Length: 4294967295\r\n\r\n").error);
  EXPECT_TRUE(Parse(via, "", "SIP/2.0 200 OK\r\nContent-Length: 16385\r\n\r\n").error);
  EXPECT_FALSE(Parse(via, "", "SIP/2.0 200 OK\r\nContent-Length: 16384\r\n\r\n\r\n").error);
  EXPECT_TRUE(Parse(via, "", "SIP/2.0 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\n").error);
  EXPECT_TRUE(Parse(via, "", "SIP/2.0 407 P\r\nProxy-Authenticate: Digest nonce=\"" +
                                 std::string(900, 'n') + "\",realm=\"r\"\r\n\r\n").error);
  // A challenge without a realm ends the exchange after its answer.
  SipAnswerParser parser(via, "");
  const std::string a = "SIP/2.0 407 P\r\nProxy-Authenticate: Digest nonce=\"n\"\r\n\r\n";
  SipAnswerStep step;
  parser.Feed(a.data(), a.size(), &step);
  EXPECT_TRUE(step.answerEnded);
  EXPECT_TRUE(parser.challengeFailed());
}

TEST(SipProbeTexts, DigestAndRequest) {
  // RFC 2617 without qop: MD5(MD5(user:realm:pw):nonce:MD5(method:uri)).
  EXPECT_EQ(SipDigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
            "670fd8c2df070c60b045671b8b24ff02");
  std::string via;
  const std::string r = BuildSipRequest("INVITE", "test@h", 5062, "10.1.2.3", 4, true,
                                        "Proxy-Authorization: Digest x", "BODY", &via);
  EXPECT_EQ(via, "Via: SIP/2.0/UDP 10.1.2.3:5062;branch=b4dZ2zY7359990065;rport");
  EXPECT_EQ(r,
            "INVITE sip:test@h:5062 SIP/2.0\r\n" + via +
                "\r\nFrom:\"Test\"<sip:test@h>; tag = 590371273\r\nTo:<sip:test@h>; tag = 590371273\r\n"
                "Call-ID: IQGJUTFSBEPGTEJLMTIATRPKSYPQYLLL\r\nCSeq: 4 INVITE\r\nMax-Forwards: 20\r\n"
                "Contact:<sip:test@10.1.2.3:5062;transport=udp>\r\nProxy-Authorization: Digest x\r\n"
                "Content-Type: application/sdp\r\nContent-Length: 4\r\n\r\nBODY");
  EXPECT_NE(BuildSipSdp("xx PCMA yy", "a", "b", 7).find("m=audio 7 RTP/AVP 8 101"), std::string::npos);
  EXPECT_NE(BuildSipSdp("", "a", "b", 7).find("a=rtpmap:0 PCMU/8000"), std::string::npos);
}

TEST(SipProbeTexts, AccountAndPasswordSettings) {
  SetSipAccountOverride(nullptr);
  unsetenv("LPA_SIP_ACCOUNT");
  EXPECT_EQ(SipAccountSetting("server.example:8080"), "test@server.example");
  SetSipAccountOverride("test@sip.example");
  EXPECT_EQ(SipAccountSetting("server.example"), "test@sip.example");
  SetSipAccountOverride(nullptr);
  SetSipPasswordOverride(nullptr);
  unsetenv("LPA_SIP_PASSWORD");
  EXPECT_EQ(SipPasswordSetting(), "");
}

TEST(SipProbe, NoOptionsOpensNothing) {
  InitLogBuffer(0);
  ResetLog(0, nullptr);
  ServerRecord* server = SipServerRecord(9);
  SipProbe probe;
  OpenVoipSipSocket(&probe, server, SIP_OPTION_UDP | SIP_OPTION_REPORT_ALG);
  EXPECT_EQ(probe.socket, nullptr);
  uint32_t cseq = 0;
  EXPECT_EQ(SipAlgRequest("REGISTER", &cseq, &probe, "a", 1, nullptr), -1);
  EXPECT_EQ(cseq, 0u);
  DeleteServerRecord(server);
}

// ---- Against the scripted answerer ----

class Answerer {
 public:
  explicit Answerer(const std::string& mode, const std::string& password = "") {
    process_.Start({"python3", "-u", Peer("sip_answerer.py"), "--mode", mode, "--password", password,
                    "--lifetime", "90"});
    port_ = process_.WaitForPort("PORT ");
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  // Output so far (bounded wait for one more line).
  std::string Output() {
    process_.WaitForOutput([](const std::string&) { return false; }, 200);
    return process_.Output();
  }

 private:
  test_common::ChildProcess process_;
  int port_ = 0;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SipProbeAnswerer, DigestCheckedByHashlibBothTransports) {
  SetSipPasswordOverride("qwertyui");
  for (bool udp : {true, false}) {
    Answerer peer("digest", "qwertyui");
    ASSERT_NE(peer.port(), 0);
    const Exchange e = RunExchange(peer.port(), udp, "REGISTER", 4);
    EXPECT_GE(e.ms, 0) << udp;
    EXPECT_EQ(e.cseq, 6u) << "the header-only 407 raises the CSeq before the resend";
    const std::string out = peer.Output();
    EXPECT_EQ(Count(out, "DIGEST OK"), 1) << out;
    EXPECT_EQ(Count(out, "REQUEST REGISTER 5"), 1) << out;
    EXPECT_EQ(Count(out, "REQUEST REGISTER 6"), 1) << out;
  }
  SetSipPasswordOverride("wrongpwd");
  Answerer peer("digest", "qwertyui");
  EXPECT_EQ(RunExchange(peer.port(), true).ms, -1);
  EXPECT_EQ(Count(peer.Output(), "DIGEST BAD"), 1);
  SetSipPasswordOverride(nullptr);
}

TEST(SipProbeAnswerer, HostileAnswersStayBounded) {
  struct Case {
    const char* mode;
    int sends;     // requests the answerer saw
    int maxSeconds;
  } cases[] = {
      {"huge-length", 1, 3}, {"long-nonce", 1, 3}, {"forever-407", 3, 3},
      {"no-challenge", 1, 3}, {"silent", 1, 8},
      // Over UDP the read of 1500 bytes cuts the datagram: the answer then never ends.
      {"long-line", 1, 8},
  };
  for (const Case& c : cases) {
    for (bool udp : {true, false}) {
      Answerer peer(c.mode);
      ASSERT_NE(peer.port(), 0);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(RunExchange(peer.port(), udp).ms, -1) << c.mode;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.maxSeconds)) << c.mode;
      EXPECT_EQ(Count(peer.Output(), "REQUEST REGISTER"), c.sends) << c.mode << " udp " << udp;
    }
  }
}

TEST(SipProbeAnswerer, EndlessProvisionalAnswersEndAtTheExchangeLimit) {
  Answerer peer("provisional");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunExchange(peer.port(), true).ms, -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kSipExchangeLimitMs - 500));
  EXPECT_LT(took, std::chrono::milliseconds(kSipExchangeLimitMs + 3000));
}

// ---- Through the ALG relay to the project's SIP server ----

class SipServers {
 public:
  SipServers() {
    CreateSipServer(&tcp_, 0, SIP_TRANSPORT_TCP, 0, -1);
    port_ = WaitSipServerListening(tcp_, 5000);
    CreateSipServer(&udp_, 1, SIP_TRANSPORT_UDP, port_, -1);
    if (WaitSipServerListening(udp_, 5000) == 0) port_ = 0;
  }
  ~SipServers() {
    if (udp_ != nullptr) TerminateSipServer(udp_);
    if (tcp_ != nullptr) TerminateSipServer(tcp_);
  }
  uint16_t port() const { return port_; }

 private:
  SipServer* tcp_ = nullptr;
  SipServer* udp_ = nullptr;
  uint16_t port_ = 0;
};

TEST(SipProbeRelay, VerdictPerRelayMode) {
  InitLogBuffer(0);
  SipServers servers;
  ASSERT_NE(servers.port(), 0);
  struct Case {
    const char* mode;
    int32_t alg;
  } cases[] = {{"pass", 0}, {"rewrite", 1}, {"restore-via", 1}, {"case", 0}};
  for (const Case& c : cases) {
    for (bool udp : {true, false}) {
      test_common::ChildProcess relay;
      relay.Start({"python3", "-u", Peer("sip_alg_relay.py"), "--target", std::to_string(servers.port()),
                   "--mode", c.mode, "--lifetime", "60"});
      const int port = relay.WaitForPort("PORT ");
      ASSERT_NE(port, 0);
      ServerRecord* server = SipServerRecord(static_cast<uint16_t>(port));
      SipProbe probe;
      OpenVoipSipSocket(&probe, server, static_cast<uint8_t>(0x07 | (udp ? SIP_OPTION_UDP : 0)));
      uint32_t cseq = 0;
      for (const char* method : {"REGISTER", "INVITE", "BYE"}) {
        EXPECT_GE(SipAlgRequest(method, &cseq, &probe, "test@127.0.0.1", 1, nullptr), 0)
            << c.mode << " " << method << " udp " << udp;
      }
      EXPECT_EQ(cseq, 6u);
      EXPECT_EQ(probe.algFlag, c.alg) << c.mode << " udp " << udp;
      EXPECT_EQ(probe.answered, 1);
      CloseVoipSipSocket(&probe);
      DeleteServerRecord(server);
    }
  }
}

}  // namespace
