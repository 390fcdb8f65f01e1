// The session's pieces without a network: frame writer and reader, request head, accept
// value, and the upgrade checks.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/websocket_session.h"

namespace {

std::string ClientFrame(unsigned opcode, const std::string& payload, bool fin = true,
                        bool mask = true, int form = 0) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const size_t n = payload.size();
  const char m = mask ? '\x80' : 0;
  if (form == 0) form = n <= 125 ? 7 : n <= 65535 ? 16 : 64;
  if (form == 7) {
    f.push_back(static_cast<char>(m | n));
  } else if (form == 16) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t{n} >> s) & 0xFF));
  }
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i)
    f.push_back(static_cast<char>(mask ? payload[i] ^ key[i % 4] : payload[i]));
  return f;
}

struct Collected {
  std::vector<std::pair<unsigned, std::string>> frames;
  FrameHandler Handler() {
    return [this](unsigned op, const char* d, size_t n) {
      frames.emplace_back(op, std::string(d, n));
      return op != kOpClose;
    };
  }
};

constexpr size_t kMaxFrame = HttpServerSession::kBufferCapacity - 1;
constexpr size_t kMaxMessage = HttpServerSession::kMaxMessageBytes;

}  // namespace

TEST(BuildFrame, LengthFormsAndLatin1) {
  struct Case {
    size_t length;
    std::string head;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, std::string("\x81\x7E\xFF\xFF", 4)},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    const std::string payload(c.length, 'x');
    const std::string frame = BuildFrame(kOpText, payload.data(), payload.size());
    EXPECT_EQ(c.head, frame.substr(0, c.head.size())) << c.length;
    EXPECT_EQ(c.head.size() + c.length, frame.size()) << c.length;
  }
  // Each byte of 0x80 and above is a Latin-1 character and becomes two UTF-8 bytes; the
  // length counts both.
  EXPECT_EQ(std::string("\x81\x05" "caf\xC3\xA9"), BuildFrame(kOpText, "caf\xE9", 4));
  EXPECT_EQ(std::string("\x81\x04\xC3\xBF\xC2\x80"), BuildFrame(kOpText, "\xFF\x80", 2));
  // 125 bytes that widen to 126 switch to the 16-bit form.
  const std::string wide(63, '\xE9');
  EXPECT_EQ(std::string("\x81\x7E\x00\x7E", 4), BuildFrame(kOpText, wide.data(), 63).substr(0, 4));
  // Other opcodes carry their bytes unchanged; a close without payload is 0x88 0x00.
  EXPECT_EQ(std::string("\x82\x01\xE9"), BuildFrame(kOpBinary, "\xE9", 1));
  EXPECT_EQ(std::string("\x88\x00", 2), BuildFrame(kOpClose, nullptr, 0));
}

TEST(ReadFrames, MessagesFragmentsAndControlFrames) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<unsigned, std::string>> expected;
    size_t consumed;
  };
  const std::string hello = ClientFrame(kOpText, "hello");
  const std::vector<Case> cases = {
      {"one text", hello, {{1, "hello"}}, hello.size()},
      {"unmasked", ClientFrame(kOpText, "u", true, false), {{1, "u"}}, 3},
      {"two in one read", hello + ClientFrame(kOpText, "again"), {{1, "hello"}, {1, "again"}},
       hello.size() * 2},
      {"incomplete header", hello.substr(0, 5), {}, 0},
      {"incomplete payload", hello.substr(0, hello.size() - 1), {}, 0},
      {"complete then partial", hello + hello.substr(0, 3), {{1, "hello"}}, hello.size()},
      {"three fragments",
       ClientFrame(kOpText, "He", false) + ClientFrame(kOpContinuation, "ll", false) +
           ClientFrame(kOpContinuation, "o", true),
       {{1, "Hello"}}, 8 + 8 + 7},
      {"ping between fragments",
       ClientFrame(kOpText, "a", false) + ClientFrame(kOpPing, "p") +
           ClientFrame(kOpContinuation, "b", true),
       {{9, "p"}, {1, "ab"}}, 21},
      {"text inside a fragmented message",
       ClientFrame(kOpText, "a", false) + ClientFrame(kOpText, "x") +
           ClientFrame(kOpContinuation, "b", true),
       {{1, "x"}, {1, "ab"}}, 21},
      {"stray continuation", ClientFrame(kOpContinuation, "zz"), {}, 8},
      {"control without FIN ignored", ClientFrame(kOpPing, "p", false), {}, 7},
      {"16-bit form", ClientFrame(kOpText, std::string(300, 'q')), {{1, std::string(300, 'q')}},
       308},
      {"64-bit form of a short length", ClientFrame(kOpText, "s", true, true, 64), {{1, "s"}}, 15},
      {"close stops the reader", ClientFrame(kOpClose, "") + hello, {{8, ""}}, 6},
      {"binary delivered as opcode 2", ClientFrame(kOpBinary, "\x01"), {{2, "\x01"}}, 7},
  };
  for (const Case& c : cases) {
    std::string buffer = c.input;
    FragmentState fragment;
    Collected got;
    const FrameReadResult r =
        ReadFrames(buffer.data(), buffer.size(), fragment, kMaxFrame, kMaxMessage, got.Handler());
    EXPECT_EQ(c.expected, got.frames) << c.name;
    EXPECT_EQ(c.consumed, r.consumed) << c.name;
    EXPECT_EQ(0, r.closeCode) << c.name;
  }
}

TEST(ReadFrames, FrameSplitOverReadsCompletesOnLastByte) {
  const std::string whole = ClientFrame(kOpText, "split message");
  std::string buffer;
  FragmentState fragment;
  Collected got;
  for (size_t i = 0; i < whole.size(); ++i) {
    buffer.push_back(whole[i]);
    const FrameReadResult r =
        ReadFrames(buffer.data(), buffer.size(), fragment, kMaxFrame, kMaxMessage, got.Handler());
    buffer.erase(0, r.consumed);
    EXPECT_EQ(i + 1 == whole.size() ? 1u : 0u, got.frames.size()) << i;
  }
  EXPECT_EQ("split message", got.frames[0].second);
  EXPECT_TRUE(buffer.empty());
}

TEST(ReadFrames, SizeLimitsGiveCloseCode1009) {
  struct Case {
    const char* name;
    std::string input;
  };
  std::string huge = std::string("\x81\xFF") + std::string(8, '\xFF') + "abcd";
  std::string wrap = std::string("\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF2") + "abcd";
  const std::vector<Case> cases = {
      {"64-bit length near 2^64", huge},
      {"64-bit length that would wrap header + length", wrap},
      {"frame above the buffer", ClientFrame(kOpText, std::string(kMaxFrame, 'x'))},
  };
  for (const Case& c : cases) {
    std::string buffer = c.input;
    FragmentState fragment;
    Collected got;
    const FrameReadResult r =
        ReadFrames(buffer.data(), buffer.size(), fragment, kMaxFrame, kMaxMessage, got.Handler());
    EXPECT_EQ(kCloseMessageTooBig, r.closeCode) << c.name;
    EXPECT_TRUE(got.frames.empty()) << c.name;
  }
  // An endless continuation: the joined message is capped, memory stays bounded.
  FragmentState fragment;
  Collected got;
  std::string first = ClientFrame(kOpText, "start", false);
  ReadFrames(first.data(), first.size(), fragment, kMaxFrame, kMaxMessage, got.Handler());
  uint16_t code = 0;
  int frames = 0;
  for (; frames < 1000 && code == 0; ++frames) {
    std::string more = ClientFrame(kOpContinuation, std::string(1000, 'c'), false);
    code = ReadFrames(more.data(), more.size(), fragment, kMaxFrame, kMaxMessage, got.Handler())
               .closeCode;
    EXPECT_LE(fragment.bytes.size(), kMaxMessage);
  }
  EXPECT_EQ(kCloseMessageTooBig, code);
  EXPECT_EQ(10, frames);
  EXPECT_TRUE(got.frames.empty());
  EXPECT_FALSE(fragment.active);
  // A joined message of exactly the cap is delivered.
  FragmentState exact;
  std::string parts = ClientFrame(kOpText, std::string(5000, 'a'), false) +
                      ClientFrame(kOpContinuation, std::string(5000, 'b'), true);
  Collected whole;
  size_t pos = 0;
  while (pos < parts.size()) {
    // Fed as the session would: never more than the buffer holds at once.
    std::string chunk = parts.substr(pos, 6000);
    const FrameReadResult r =
        ReadFrames(chunk.data(), chunk.size(), exact, kMaxFrame, kMaxMessage, whole.Handler());
    ASSERT_EQ(0, r.closeCode);
    ASSERT_GT(r.consumed, 0u);
    pos += r.consumed;
  }
  ASSERT_EQ(1u, whole.frames.size());
  EXPECT_EQ(10000u, whole.frames[0].second.size());
}

TEST(Handshake, AcceptValueAndAnswer) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
      WebSocketUpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(Handshake, RequestHeadAndHeaderValues) {
  struct Case {
    std::string head;
    HttpSessionState state;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", SESSION_GET_RECEIVED},
      {"GET  /   HTTP/1.1\r\n\r\n", SESSION_GET_RECEIVED},  // repeated blanks dropped
      {"POST /x HTTP/1.1\r\n\r\n", SESSION_POST_RECEIVED},
      {"get / HTTP/1.1\r\n\r\n", SESSION_CLOSING},
      {"GET / HTTP/1.1 more\r\n\r\n", SESSION_CLOSING},
      {"PUT / HTTP/1.1\r\n\r\n", SESSION_CLOSING},
      {"GET / HTTP/1.1\r\nHost: x\r\n", SESSION_READING_HEAD},  // no blank line yet
      {"\r\n\r\n", SESSION_READING_HEAD},                        // a head without lines
      {"", SESSION_READING_HEAD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.state, ParseRequestHead(c.head.data(), c.head.size(), nullptr)) << c.head;

  std::vector<std::string> lines;
  const std::string head =
      "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: AbC=\r\nX:y\r\n\r\ntrailing";
  ASSERT_EQ(SESSION_GET_RECEIVED, ParseRequestHead(head.data(), head.size(), &lines));
  EXPECT_EQ(4u, lines.size());
  EXPECT_EQ("websocket", GetHeaderValue(lines, "Upgrade", true));
  EXPECT_EQ("WebSocket", GetHeaderValue(lines, "Upgrade", false));
  EXPECT_EQ("AbC=", GetHeaderValue(lines, "Sec-WebSocket-Key", false));
  EXPECT_EQ("", GetHeaderValue(lines, "upgrade", true));  // names match case-sensitively
  EXPECT_EQ("", GetHeaderValue(lines, "X", false));       // no blank after the colon
}

TEST(UpgradeChecks, OriginsAndHosts) {
  ClearAllowedOriginsSetting();
  unsetenv("LPA_ALLOWED_ORIGINS");
  const std::vector<std::pair<std::string, bool>> origins = {
      {"http://127.0.0.1", true},       {"http://127.0.0.1:8000", true},
      {"https://localhost", true},      {"HTTP://LOCALHOST:443/", true},
      {"http://[::1]:32658", true},     {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false}, {"http://127.0.0.1.evil.test", false},
      {"http://localhost@evil.test", false}, {"http://evil.test", false},
      {"null", false},                  {"", false},
      {"ws://127.0.0.1", false},        {"http://127.0.0.1/path", false},
  };
  for (const auto& [origin, allowed] : origins) EXPECT_EQ(allowed, OriginAllowed(origin)) << origin;

  setenv("LPA_ALLOWED_ORIGINS", " https://page.example.net ,http://b.example:81/", 1);
  EXPECT_TRUE(OriginAllowed("https://page.example.net"));
  EXPECT_TRUE(OriginAllowed("HTTPS://PAGE.EXAMPLE.NET/"));
  EXPECT_TRUE(OriginAllowed("http://b.example:81"));
  EXPECT_FALSE(OriginAllowed("http://page.example.net"));
  EXPECT_FALSE(OriginAllowed("https://page.example.net:444"));
  // The setting call takes the place of the environment.
  SetAllowedOriginsSetting("https://set.example");
  EXPECT_TRUE(OriginAllowed("https://set.example"));
  EXPECT_FALSE(OriginAllowed("https://page.example.net"));
  ClearAllowedOriginsSetting();
  unsetenv("LPA_ALLOWED_ORIGINS");

  const std::vector<std::pair<std::string, bool>> hosts = {
      {"127.0.0.1:4000", true},  {"localhost:4000", true}, {"LocalHost:4000", true},
      {"[::1]:4000", true},      {" 127.0.0.1:4000 ", true}, {"127.0.0.1", false},
      {"127.0.0.1:4001", false}, {"evil.test:4000", false}, {"127.0.0.2:4000", false},
  };
  for (const auto& [host, allowed] : hosts) EXPECT_EQ(allowed, HostAllowed(host, 4000)) << host;

  auto lines = [](std::vector<std::string> headers) {
    headers.insert(headers.begin(), "GET / HTTP/1.1");
    return headers;
  };
  struct Case {
    std::vector<std::string> headers;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, true},  // a local program
      {{"Host: 127.0.0.1:4000"}, true},
      {{"Host: 127.0.0.1:4000", "Origin: http://localhost:8080"}, true},
      {{"host: 127.0.0.1:4000", "origin: http://evil.test"}, false},  // any spelling is checked
      {{"Host: 127.0.0.1:4000", "Origin: http://evil.test"}, false},
      {{"Host: rebound.evil.test:4000"}, false},
      {{"Origin: http://localhost"}, false},  // a browser always sends Host
      {{"Host: 127.0.0.1:4000", "Host: localhost:4000"}, false},
      {{"Host: 127.0.0.1:4000", "Origin: http://localhost", "Origin: http://evil.test"}, false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(c.allowed, UpgradeAllowed(lines(c.headers), 4000, &why))
        << ::testing::PrintToString(c.headers) << " " << why;
  }
}

TEST(ConnectionIds, IncreaseAndStayPositive) {
  const uint32_t a = NextConnectionId(), b = NextConnectionId();
  EXPECT_GT(a, 0u);
  EXPECT_EQ(a + 1, b);
  EXPECT_LE(b, 0x7FFFFFFFu);
}

TEST(MaskInPlace, XorsWithKeyAndIgnoresMissingInput) {
  char data[] = {1, 2, 3, 4, 5};
  const unsigned char key[4] = {1, 1, 1, 1};
  MaskInPlace(data, 5, key);
  EXPECT_EQ(0, data[0]);
  EXPECT_EQ(4, data[4]);
  MaskInPlace(data, 5, nullptr);
  MaskInPlace(data, 0, key);
  EXPECT_EQ(0, data[0]);
}
