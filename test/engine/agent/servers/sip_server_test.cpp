#include "engine/agent/servers/sip_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/measure/sip_probe.h"
#include "engine/runtime/log.h"
#include "test/common/wait.h"

namespace {

std::vector<std::string> Feed(SipMessage* m, const std::string& bytes, bool* refused = nullptr) {
  std::vector<std::string> answers;
  int32_t offset = 0;
  const int32_t length = static_cast<int32_t>(bytes.size());
  while (offset < length) {
    bool complete = false;
    const int32_t n = ParseSipBytes(m, reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                                    length - offset, &complete);
    if (n < 0) {
      if (refused != nullptr) *refused = true;
      break;
    }
    offset += n;
    if (!complete) break;
    for (std::string& a : AnswerSipRequest(m)) answers.push_back(a);
  }
  return answers;
}

std::string Request(const char* method, const std::string& to, bool auth, const std::string& body = "",
                    const std::string& contact = "Contact:<sip:test@10.0.0.5:5062;transport=udp>") {
  std::string r = std::string(method) + " sip:test@h:5062 SIP/2.0\r\n";
  r += "Via: SIP/2.0/UDP 10.0.0.5:5062;branch=b4dZ2zY7359990065;rport\r\n";
  r += "From:\"Test\"<sip:test@h>; tag = 590371273\r\n";
  r += to + "\r\nCall-ID: IQGJ\r\nCSeq: 3 " + method + "\r\n";
  if (!contact.empty()) r += contact + "\r\n";
  if (auth) r += "Proxy-Authorization: Digest username=\"test\",response=\"anything\"\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::string Header(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name);
  if (at == std::string::npos) return "";
  at += 2;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

const std::string kTo = "To:<sip:test@h>; tag = 590371273";

TEST(SipServerAnswers, ChallengeThenAccept) {
  SipMessage m;
  auto a = Feed(&m, Request("REGISTER", kTo, false));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].substr(0, a[0].find("\r\n")), "SIP/2.0 407 Proxy Authentication Required");
  EXPECT_EQ(Header(a[0], "Content-Length:"), "Content-Length: 0");
  EXPECT_EQ(Header(a[0], "Proxy-Authenticate:"),
            "Proxy-Authenticate: Digest nonce=\"" + SipServerNonce() +
                "\",algorithm=MD5,realm=\"Orlesk Server Voxline\"");
  EXPECT_EQ(SipServerNonce().size(), 48u);
  // The echoed lines, in order.
  EXPECT_LT(a[0].find("CSeq: 3"), a[0].find("To:"));
  EXPECT_LT(a[0].find("To:"), a[0].find("From:"));
  EXPECT_LT(a[0].find("From:"), a[0].find("Call-ID:"));
  EXPECT_LT(a[0].find("Call-ID:"), a[0].find("Via:"));
  a = Feed(&m, Request("REGISTER", kTo, true));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].substr(0, 15), "SIP/2.0 200 OK\r");
  EXPECT_EQ(m.flags & SIP_MSG_END_SESSION, 0);
  a = Feed(&m, Request("BYE", kTo, true));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(m.flags & SIP_MSG_END_SESSION, 0);
}

TEST(SipServerAnswers, InviteEchoesTheSdp) {
  SipMessage m;
  const std::string sdp = BuildSipSdp("", "10.0.0.5:4000", "10.0.0.5:4000", 5004);
  auto a = Feed(&m, Request("INVITE", kTo, true, sdp));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].substr(0, 18), "SIP/2.0 100 Trying");
  EXPECT_EQ(a[1].substr(0, 19), "SIP/2.0 180 Ringing");
  EXPECT_EQ(Body(a[0]), "");
  EXPECT_EQ(Body(a[2]), sdp);
  EXPECT_EQ(Header(a[2], "Content-Type:"), "Content-Type: application/sdp");
  EXPECT_EQ(Header(a[2], "Content-Length:"), "Content-Length: " + std::to_string(sdp.size()));
  // The client's Contact has no ">;transport": kept whole.
  EXPECT_EQ(Header(a[2], "Contact:"), "Contact:<sip:test@10.0.0.5:5062;transport=udp>");
}

TEST(SipServerAnswers, SpecialToValuesAndContact) {
  SipMessage m;
  const std::string sdp = BuildSipSdp("PCMA", "10.0.0.5", "10.0.0.5", 5004);
  auto a = Feed(&m, Request("INVITE", "To:<sip:dummy@h>", false, sdp));
  ASSERT_EQ(a.size(), 3u);  // no challenge
  EXPECT_EQ(Header(a[2], "Contact:"), "Contact:<sip:192.168.100.2:5060;transport=UDP>");
  const std::string fresh = Body(a[2]);
  EXPECT_NE(fresh, sdp);
  EXPECT_NE(fresh.find("IN IP4 192.168.100.3"), std::string::npos);
  EXPECT_NE(fresh.find("PCMA"), std::string::npos);
  EXPECT_EQ(Header(a[2], "Content-Length:"), "Content-Length: " + std::to_string(fresh.size()));

  SipMessage r;
  a = Feed(&r, Request("REGISTER", "To:<sip:7635551213@h>", false));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].substr(0, 13), "RTSP/1.0 407 ");

  SipMessage c;
  a = Feed(&c, Request("REGISTER", kTo, true, "", "Contact:<sip:a@b>;transport=tcp>;x"));
  EXPECT_EQ(Header(a[0], "Contact:"), "Contact:<sip:a@b>");
  SipMessage none;
  a = Feed(&none, Request("REGISTER", kTo, true, "", ""));
  EXPECT_EQ(Header(a[0], "Contact:"), "");
}

TEST(SipServerAnswers, LengthsAndPipelining) {
  SipMessage m;
  bool refused = false;
  Feed(&m, "INVITE sip:x SIP/2.0\r\nContent-Length: 16385\r\n\r\n", &refused);
  EXPECT_TRUE(refused);
  refused = false;
  SipMessage big;
  Feed(&big, "INVITE sip:x SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\n", &refused);
  EXPECT_TRUE(refused);
  // A second Content-Length replaces the first.
  SipMessage two;
  auto a = Feed(&two, "INVITE sip:x SIP/2.0\r\nProxy-Authorization: x\r\nContent-Length: 100\r\n"
                      "Content-Length: 3\r\n\r\nabc");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(Body(a[2]), "abc");
  // Two requests in one read: both answered.
  SipMessage p;
  a = Feed(&p, Request("REGISTER", kTo, true) + Request("BYE", kTo, true));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[1].find("CSeq: 3 BYE"), std::string::npos);
  // An over-long line keeps its first 512 characters.
  SipMessage l;
  a = Feed(&l, "REGISTER sip:x SIP/2.0\r\nVia: " + std::string(3000, 'v') + "\r\nProxy-Authorization: x\r\n\r\n");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Header(a[0], "Via:").size(), kSipServerLineMax);
  // Bytes without a method get no answer.
  SipMessage n;
  EXPECT_TRUE(Feed(&n, "hello\r\n\r\n").empty());
}

int UdpTo(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST(SipServerLive, TcpClosesAfterByeAndUdpDropsRefusedState) {
  InitLogBuffer(0);
  SipServer* tcp = nullptr;
  SipServer* udp = nullptr;
  ASSERT_EQ(CreateSipServer(&tcp, 0, SIP_TRANSPORT_TCP, 0, -1), 0);
  const uint16_t port = WaitSipServerListening(tcp, 5000);
  ASSERT_NE(port, 0);
  ASSERT_EQ(CreateSipServer(&udp, 1, SIP_TRANSPORT_UDP, port, -1), 0);
  ASSERT_EQ(WaitSipServerListening(udp, 5000), port);

  const int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string bye = Request("BYE", kTo, true);
  ASSERT_EQ(send(c, bye.data(), bye.size(), 0), static_cast<ssize_t>(bye.size()));
  std::string got;
  char buffer[2000];
  for (int i = 0; i < 20; ++i) {
    const ssize_t n = recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 14), "SIP/2.0 200 OK");
  EXPECT_EQ(recv(c, buffer, sizeof buffer, 0), 0);  // closed by the server
  close(c);

  const int u = UdpTo(port);
  const std::string hostile = "INVITE sip:x SIP/2.0\r\nContent-Length: 4294967295\r\n\r\n";
  send(u, hostile.data(), hostile.size(), 0);
  // Garbage that ends in an empty line: no method, no answer, the state starts afresh.
  for (int i = 0; i < 50; ++i) send(u, "\0\xff\r\n\r\n", 6, 0);
  const std::string reg = Request("REGISTER", kTo, false);
  send(u, reg.data(), reg.size(), 0);
  const ssize_t n = recv(u, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, 12), "SIP/2.0 407 ");
  close(u);
  EXPECT_EQ(TerminateSipServer(udp), 0);
  EXPECT_EQ(TerminateSipServer(tcp), 0);
}

TEST(SipServerLive, UdpPeersArePurgedAndCapped) {
  SipServer server;
  server.head.tag = TAG_SIP_SERVER;
  const std::string partial = "REGISTER sip:x SIP/2.0\r\n";
  for (uint32_t i = 0; i < kSipServerMaxUdpPeers + 50; ++i) {
    ServerPeer peer{0x0A000000u + i, 5060, 5062, nullptr};
    HandleSipDatagram(&server, reinterpret_cast<const uint8_t*>(partial.data()),
                      static_cast<int32_t>(partial.size()), &peer);
  }
  EXPECT_LE(server.udpPeers.size(), kSipServerMaxUdpPeers);
  server.lastPurge = 0;
  PurgeSipUdpPeers(&server, kSipServerSessionMs + kSipServerPurgeEveryMs);
  EXPECT_EQ(server.udpPeers.size(), 0u);
  server.head.tag = 0;
}

}  // namespace
