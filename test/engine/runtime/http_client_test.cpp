// HTTP client against a scripted loopback peer and a real proxy (tinyproxy).
#include "engine/runtime/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/static_http_server.h"

namespace {

const std::string kHead =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Lumoprobe)\r\n";

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ReadStep(bool headOnly = false) {
  return headOnly ? R"({"op":"read_request","head_only":true})" : R"({"op":"read_request"})";
}
std::string SendStep(const std::string& data, int chunk = 0, int delayMs = 0) {
  std::string s = R"({"op":"send","data":)" + Json(data);
  if (chunk > 0) s += ",\"chunk\":" + std::to_string(chunk);
  if (delayMs > 0) s += ",\"delay_ms\":" + std::to_string(delayMs);
  return s + "}";
}
std::string SleepStep(int ms) { return R"({"op":"sleep","ms":)" + std::to_string(ms) + "}"; }
std::string Conn(const std::vector<std::string>& steps) {
  std::string s = R"({"steps":[)";
  for (size_t i = 0; i < steps.size(); ++i) s += (i ? "," : "") + steps[i];
  return s + "]}";
}
// One connection that reads the request and sends the reply.
std::string Answer(const std::string& reply) { return Conn({ReadStep(), SendStep(reply)}); }
std::string Script(const std::vector<std::string>& conns) {
  std::string s = R"({"connections":[)";
  for (size_t i = 0; i < conns.size(); ++i) s += (i ? "," : "") + conns[i];
  return s + "]}";
}
std::string Reply(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "\r\n" + body;
}
std::string Ok(const std::string& body) {
  return Reply(200, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}
std::string Redirect(const std::string& location) {
  return Reply(302, "Location: " + location + "\r\nContent-Length: 0\r\n", "");
}

using test_common::ReadFile;

// A child process that prints "PORT <n>" first.
struct ChildPeer {
  bool Spawn(const std::vector<std::string>& argv) {
    if (!process_.Start(argv)) return false;
    port_ = static_cast<uint16_t>(process_.WaitForPort("PORT ", 10000));
    process_.CloseOutput();
    if (port_ == 0) process_.Stop();
    return port_ != 0;
  }
  uint16_t port() const { return port_; }

 private:
  test_common::ChildProcess process_;
  uint16_t port_ = 0;
};

// test/peers/scripted_http.py with the script given to Start.
struct ScriptedPeer : peers::ScriptedHttpServer {
  bool Start(const std::string& script, const std::string& bind = "127.0.0.1") {
    return peers::ScriptedHttpServer::Start(LPA_SOURCE_DIR, script, bind);
  }
  uint16_t port() const { return static_cast<uint16_t>(peers::ScriptedHttpServer::port()); }
  bool Connected(int i) const { return HadConnection(i); }
};

struct Collect {
  std::string body;
  int calls = 0;
};
int32_t CollectFn(const char* data, int32_t length, void* argument, HttpRequest*) {
  auto* c = static_cast<Collect*>(argument);
  c->body.append(data, length);
  c->calls++;
  return 0;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    ClearCookieStore();
    test_common::FreshEngineLog();
  }
  void TearDown() override {
    SetConfigProxyHost("");
    SetConfigProxyUser("");
    SetConfigProxyPassword("");
    ClearCookieStore();
  }
  static std::string Get(const char* host, uint16_t port, const char* path) {
    char* text = BuildHttpGet(host, port, path);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
  }
  static std::string Post(const char* host, uint16_t port, const char* path, int32_t length) {
    char* text = BuildHttpPost(host, port, path, length);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
  }
};

// ---- Request texts ---------------------------------------------------------------------

TEST_F(HttpClient, RequestTextsDirect) {
  EXPECT_EQ(Get("h.example", 8080, "x/y"), "GET /x/y" + kHead + "Host: h.example\r\n\r\n");
  EXPECT_EQ(Get("h.example", 80, nullptr), "GET /" + kHead + "Host: h.example\r\n\r\n");
  EXPECT_EQ(Get("h.example", 80, ""), "GET /" + kHead + "Host: h.example\r\n\r\n");
  EXPECT_EQ(Post("h.example", 8080, "/r", 12),
            "POST /r" + kHead +
                "Host: h.example\r\nContent-type: text/plain\r\nContent-Length: 12\r\n\r\n");
  // A line break in a caller's text would start a header of its own.
  EXPECT_EQ(Get("h.example", 80, "/a\r\nX-Evil: 1"), "<null>");
  EXPECT_EQ(Get("h.example\r\nX: 1", 80, "/"), "<null>");
  // Proxy credentials without a proxy host never go to the origin.
  SetConfigProxyUser("u");
  SetConfigProxyPassword("p");
  EXPECT_EQ(Get("h.example", 80, "/p"), "GET /p" + kHead + "Host: h.example\r\n\r\n");
  char* auth = BuildAuthLines();
  EXPECT_EQ(auth, nullptr);
  free(auth);
}

TEST_F(HttpClient, RequestTextsThroughProxy) {
  SetConfigProxyHost("127.0.0.1");
  SetConfigProxyPort(3128);
  struct Case {
    bool post;
    uint16_t port;
    const char* line;
  } cases[] = {
      {false, 0, "GET http://h.example:80/p"},     {false, 80, "GET http://h.example:80/p"},
      {false, 8080, "GET http://h.example:8080/p"}, {true, 0, "POST http://h.example/p"},
      {true, 8080, "POST http://h.example:8080/p"},
  };
  for (const Case& c : cases) {
    std::string text = c.post ? Post("h.example", c.port, "p", 3) : Get("h.example", c.port, "p");
    std::string tail = c.post ? "Content-type: text/plain\r\nContent-Length: 3\r\n\r\n" : "\r\n";
    EXPECT_EQ(text, std::string(c.line) + kHead + "Host: h.example\r\n" + tail) << c.line;
  }
  SetConfigProxyUser("u");
  SetConfigProxyPassword("p");
  EXPECT_EQ(Get("h.example", 0, "/p"), "GET http://h.example:80/p" + kHead +
                                           "Host: h.example\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  PutCookie("h.example", "abc");
  EXPECT_EQ(Post("h.example", 0, "/p", 0),
            "POST http://h.example/p" + kHead +
                "Host: h.example\r\nProxy-Authorization: Basic dTpw\r\nCookie: uid=abc\r\n"
                "Content-type: text/plain\r\nContent-Length: 0\r\n\r\n");
  // A 401 challenge is the origin's: the proxy credentials do not answer it.
  EXPECT_EQ(RecordAuthChallenge(401), 1);
  EXPECT_EQ(RecordAuthChallenge(401), 0);
  char* auth = BuildAuthLines();
  EXPECT_EQ(auth, nullptr);
  free(auth);
  EXPECT_EQ(RecordAuthChallenge(407), 1);
  EXPECT_EQ(RecordAuthChallenge(200), 0);
  auth = BuildAuthLines();
  ASSERT_NE(auth, nullptr);
  EXPECT_STREQ(auth, "Proxy-Authorization: Basic dTpw\r\n");
  free(auth);
}

// ---- Reply parser ----------------------------------------------------------------------

struct Parsed {
  int32_t status;
  std::string body;
  int calls;
  uint8_t flags;
  uint8_t octet;
  std::string location;
};

Parsed ParseAll(const std::string& reply, bool whole, size_t piece, uint32_t cap = 0) {
  Collect c;
  HttpRequest* r = CreateHttpRequest("parse.example", CollectFn, &c, nullptr);
  if (whole) r->flags |= kHttpWholeBody;
  if (cap) r->maxBodyBytes = cap;
  for (size_t i = 0; i < reply.size(); i += piece) {
    ParseHttpReply(r, reply.data() + i, static_cast<int32_t>(std::min(piece, reply.size() - i)));
  }
  Parsed p{r->status, c.body, c.calls, r->flags, r->octetStream,
           r->location ? r->location : ""};
  FreeHttpRequest(r);
  return p;
}

TEST_F(HttpClient, ParserSplitsAndModes) {
  const std::string reply =
      "http/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhelloEXTRA";
  for (size_t piece : {size_t(1), size_t(2), size_t(7), reply.size()}) {
    Parsed whole = ParseAll(reply, true, piece);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "hello") << piece;
    EXPECT_EQ(whole.calls, 1);
    EXPECT_EQ(whole.octet, 1);
    EXPECT_TRUE(whole.flags & kHttpComplete);
    Parsed streamed = ParseAll(reply, false, piece);
    EXPECT_EQ(streamed.body, "hello") << piece;
    EXPECT_TRUE(streamed.flags & kHttpComplete);
  }
  // Location is kept only for a 3xx; a header line longer than the buffer is cut, not fatal.
  Parsed moved = ParseAll("HTTP/1.1 301 M\r\nLocation:   /next \r\n\r\n", true, 3);
  EXPECT_EQ(moved.location, "/next");
  EXPECT_EQ(ParseAll("HTTP/1.1 200 M\r\nLocation: /next\r\n\r\n", true, 3).location, "");
  Parsed longLine = ParseAll("HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'a') +
                                 "\r\nContent-Length: 2\r\n\r\nok",
                             true, 100);
  EXPECT_EQ(longLine.body, "ok");
}

TEST_F(HttpClient, ContentLengthIsValidatedAndCapped) {
  struct Case {
    const char* value;
    uint32_t cap;
    bool delivered;
  } cases[] = {
      {"5", 0, true},       {" 5 ", 0, true},  {"-5", 0, false},         {"abc", 0, false},
      {"5abc", 0, false},   {"", 0, false},    {"4294967301", 0, false}, {"99999999999999", 0, false},
      {"5", 5, true},       {"5", 4, false},
  };
  for (const Case& c : cases) {
    std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length:") + c.value + "\r\n\r\nhello";
    Parsed p = ParseAll(reply, true, 1, c.cap);
    EXPECT_EQ(p.calls, c.delivered ? 1 : 0) << "'" << c.value << "' cap " << c.cap;
    if (c.delivered) {
      EXPECT_EQ(p.body, "hello");
    }
  }
  // Over the cap the reply is complete at once: nothing more is read for it.
  EXPECT_TRUE(ParseAll("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 1, 4).flags &
              kHttpComplete);
  // A streamed reply with a bad length runs to the peer's close.
  Parsed streamed = ParseAll("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", false, 1);
  EXPECT_EQ(streamed.body, "abc");
  EXPECT_FALSE(streamed.flags & kHttpComplete);
}

// ---- Cookie store ----------------------------------------------------------------------

std::string Cookie(const char* host) {
  LockCookieStore();
  const char* v = FindCookie(host);
  std::string s = v ? v : "<none>";
  UnlockCookieStore();
  return s;
}

TEST_F(HttpClient, CookieStoreReplacesClearsAndExpires) {
  uint32_t now = GetMsClock();
  PutCookieAt("old.example", "1", now - kCookieMaxIdleMs);
  PutCookieAt("fresh.example", "2", now - kCookieMaxIdleMs + 60000);
  PutCookie("other.example", "3");  // any store drops what has been idle for 24 hours
  EXPECT_EQ(Cookie("old.example"), "<none>");
  EXPECT_EQ(Cookie("fresh.example"), "2");
  EXPECT_EQ(Cookie("Fresh.example"), "<none>");  // exact host match
  PutCookie("fresh.example", "  4");
  EXPECT_EQ(Cookie("fresh.example"), "4");
  PutCookie("fresh.example", "-");
  EXPECT_EQ(Cookie("fresh.example"), "<none>");
  EXPECT_EQ(Get("fresh.example", 80, "/").find("Cookie:"), std::string::npos);
  PutCookie(nullptr, "x");  // ignored
}

TEST_F(HttpClient, CookieStoreUnderConcurrentUse) {
  // Writers replace values while readers build Cookie lines from them.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        std::string host = "h" + std::to_string(i % 8) + ".example";
        if (t % 2 == 0) {
          PutCookie(host.c_str(), ("v" + std::to_string(i)).c_str());
        } else {
          char* text = AppendCookieLine(host.c_str(), strdup("GET / HTTP/1.1\r\n"));
          if (text == nullptr || strncmp(text, "GET / HTTP/1.1\r\n", 16) != 0) bad++;
          free(text);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- GET against the scripted peer -----------------------------------------------------

TEST_F(HttpClient, GetSendsTheRequestAndReadsSplitHeaders) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhello";
  for (uint8_t whole : {uint8_t(1), uint8_t(0)}) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Conn({ReadStep(), SendStep(reply, 1, 1)})})));
    Collect c;
    HttpRequest stats{};
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "x/y", CollectFn, &c, whole, &stats, 0), 200);
    EXPECT_EQ(peer.Request(0), "GET /x/y" + kHead + "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.body, "hello");
    if (whole) {
      EXPECT_EQ(c.calls, 1);
    }
    EXPECT_EQ(stats.bytesReceived, reply.size());
    EXPECT_EQ(stats.redirectCount, 0u);
    EXPECT_EQ(stats.octetStream, 1);
    EXPECT_NE(stats.firstDataTick, 0u);
    EXPECT_LE(stats.firstDataTick - stats.createdTick, stats.lastDataTick - stats.createdTick);
    EXPECT_EQ(stats.host, nullptr);
    EXPECT_EQ(stats.lineBuffer, nullptr);
  }
}

TEST_F(HttpClient, GetReplyForms) {
  struct Case {
    const char* name;
    std::string reply;
    uint8_t whole;
    bool holdOpen;  // a reply that ends by its length must not need the peer's close
    int32_t status;
    const char* body;
    int calls;
  } cases[] = {
      {"length 0", Reply(204, "Content-Length: 0\r\n", ""), 1, true, 204, "", 0},
      {"404 whole", Reply(404, "Content-Length: 9\r\n", "not found"), 1, true, 404, "", 0},
      {"404 streamed", Reply(404, "Content-Length: 9\r\n", "not found"), 0, true, 404, "not found", 1},
      {"no length whole", Reply(200, "", "body"), 1, false, 200, "", 0},
      {"no length streamed", Reply(200, "", "body"), 0, false, 200, "body", 1},
      {"bad length whole", Reply(200, "Content-Length: -4\r\n", "body"), 1, false, 200, "", 0},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(
        Script({Conn({ReadStep(), SendStep(c.reply), SleepStep(c.holdOpen ? 8000 : 0)})})));
    Collect col;
    uint32_t start = GetMsClock();
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/f", CollectFn, &col, c.whole, nullptr, 0),
              c.status)
        << c.name;
    EXPECT_LT(GetMsClock() - start, 5000u) << c.name;
    EXPECT_EQ(col.body, c.body) << c.name;
    EXPECT_EQ(col.calls > 0 ? 1 : 0, c.calls) << c.name;
  }
}

TEST_F(HttpClient, RedirectLimit) {
  {
    ScriptedPeer peer;
    std::vector<std::string> conns(6, Answer(Redirect("/again")));
    ASSERT_TRUE(peer.Start(Script(conns)));
    HttpRequest stats{};
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/", nullptr, nullptr, 1, &stats, 0), 0);
    EXPECT_TRUE(peer.Connected(5));
    EXPECT_FALSE(peer.Connected(6));
    EXPECT_EQ(stats.status, 0);
  }
  {
    ScriptedPeer peer;
    std::vector<std::string> conns(5, Answer(Redirect("/again")));
    conns.push_back(Answer(Ok("end")));
    ASSERT_TRUE(peer.Start(Script(conns)));
    Collect c;
    HttpRequest stats{};
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/", CollectFn, &c, 1, &stats, 0), 200);
    EXPECT_EQ(c.body, "end");
    EXPECT_EQ(stats.redirectCount, 5u);
  }
}

TEST_F(HttpClient, RedirectLocationForms) {
  struct Case {
    const char* location;
    int32_t status;        // result of the GET
    const char* secondLine;  // request line of the second request, null: no second request
    const char* secondHost;
  } cases[] = {
      {"http://127.0.0.1/a/b", 200, "GET /a/b", "127.0.0.1"},
      {"HTTP://127.0.0.1", 200, "GET /", "127.0.0.1"},
      {"/new", 200, "GET /new", "localhost"},
      {"/data.bin", 200, "GET /data.bin", "localhost"},
      {"//127.0.0.1/s", 200, "GET /s", "127.0.0.1"},
      {"rel?q=1", 200, "GET /rel?q=1", "localhost"},
      {"https://127.0.0.1/x", 302, nullptr, nullptr},
      {"ftp://127.0.0.1/x", 302, nullptr, nullptr},
      {"http://127.0.0.1:99999/x", 302, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Answer(Redirect(c.location)), Answer(Ok("ok"))})));
    EXPECT_EQ(HttpGetEx("localhost", peer.port(), "/start", nullptr, nullptr, 1, nullptr, 0),
              c.status)
        << c.location;
    EXPECT_EQ(peer.Request(0), "GET /start" + kHead + "Host: localhost\r\n\r\n");
    if (c.secondLine == nullptr) {
      EXPECT_FALSE(peer.Connected(1)) << c.location;
    } else {
      EXPECT_EQ(peer.Request(1),
                std::string(c.secondLine) + kHead + "Host: " + c.secondHost + "\r\n\r\n")
          << c.location;
    }
  }
  {
    // A 3xx without a Location is final.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Answer(Reply(301, "Content-Length: 0\r\n", ""))})));
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/", nullptr, nullptr, 1, nullptr, 0), 301);
    EXPECT_FALSE(peer.Connected(1));
  }
  {
    // An explicit port in the location is used.
    ScriptedPeer target;
    ASSERT_TRUE(target.Start(Script({Answer(Ok("B"))})));
    ScriptedPeer first;
    ASSERT_TRUE(first.Start(Script(
        {Answer(Redirect("http://127.0.0.1:" + std::to_string(target.port()) + "/b"))})));
    Collect c;
    EXPECT_EQ(HttpGetEx("localhost", first.port(), "/", CollectFn, &c, 1, nullptr, 0), 200);
    EXPECT_EQ(c.body, "B");
    EXPECT_EQ(target.Request(0), "GET /b" + kHead + "Host: 127.0.0.1\r\n\r\n");
  }
}

// A GET on the caller's record with kHttpSameHostOnly: a redirect to the same host (any case)
// and port is followed, any other one is the answer, with its Location kept for the caller.
int32_t RefuseDeepPaths(const HttpRequest*, const char*, uint16_t, const char* path) {
  return std::string(path).find("/deep/") == std::string::npos ? 1 : 0;
}

TEST_F(HttpClient, SameHostOnlyRedirectsStayOnTheHost) {
  ScriptedPeer other;
  ASSERT_TRUE(other.Start(Script({Answer(Ok("elsewhere"))})));
  struct Case {
    std::string location;  // a location without a port keeps the peer's
    int32_t status;
    const char* followedLine;  // the second request on the peer, or null when none may come
  };
  const std::vector<Case> cases = {
      {"/b", 200, "GET /b"},
      {"http://LOCALHOST/c", 200, "GET /c"},  // the same host in another case
      {"http://127.0.0.1/d", 302, nullptr},   // another host
      {"http://localhost:" + std::to_string(other.port()) + "/e", 302, nullptr},  // another port
      {"https://localhost/f", 302, nullptr},  // another scheme
      {"/deep/g", 302, nullptr},              // the caller's redirect check says no
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Answer(Redirect(c.location)), Answer(Ok("same"))})));
    Collect body;
    HttpRequest* request = CreateHttpRequest("localhost", CollectFn, &body, nullptr);
    ASSERT_NE(request, nullptr);
    request->flags |= kHttpWholeBody | kHttpSameHostOnly;
    request->redirectFn = RefuseDeepPaths;
    EXPECT_EQ(HttpGetWithRequest(request, peer.port(), "/a"), c.status) << c.location;
    if (c.followedLine == nullptr) {
      EXPECT_FALSE(peer.Connected(1)) << c.location;
      ASSERT_NE(request->location, nullptr) << c.location;
      EXPECT_EQ(std::string(request->location), c.location);
      EXPECT_EQ(body.calls, 0) << c.location;
    } else {
      // The request keeps naming the host as it was asked.
      EXPECT_EQ(peer.Request(1),
                std::string(c.followedLine) + kHead + "Host: localhost\r\n\r\n")
          << c.location;
      EXPECT_EQ(body.body, "same") << c.location;
    }
    FreeHttpRequest(request);
  }
  EXPECT_FALSE(other.Connected(0)) << "a redirect to another port was followed";
}

TEST_F(HttpClient, SameHostOnlyTooManyRedirectsAnswerTheLastOne) {
  ScriptedPeer peer;
  std::vector<std::string> conns;
  for (int i = 0; i < 7; ++i) conns.push_back(Answer(Redirect("/r" + std::to_string(i))));
  ASSERT_TRUE(peer.Start(Script(conns)));
  HttpRequest* request = CreateHttpRequest("127.0.0.1", nullptr, nullptr, nullptr);
  ASSERT_NE(request, nullptr);
  request->flags |= kHttpSameHostOnly;
  // Five redirects are followed; the sixth 302 is the answer (a plain GET gives 0 here).
  EXPECT_EQ(HttpGetWithRequest(request, peer.port(), "/"), 302);
  EXPECT_TRUE(peer.Connected(5));
  EXPECT_FALSE(peer.Connected(6));
  ASSERT_NE(request->location, nullptr);
  EXPECT_STREQ(request->location, "/r5");
  FreeHttpRequest(request);
}

TEST_F(HttpClient, CookiesTravelWithTheirHost) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(Script({
      Answer(Reply(200, "Set-Cookie: uid=abc; path=/\r\nContent-Length: 0\r\n", "")),
      Answer(Ok("")),
      Answer(Ok("")),
      // A redirected-to host sets its own cookie.
      Answer(Redirect("http://127.0.0.1/x")),
      Answer(Reply(200, "set-cookie: theme=dark; uid=zzz\r\nContent-Length: 0\r\n", "")),
  })));
  EXPECT_EQ(HttpGetEx("localhost", peer.port(), "/1", nullptr, nullptr, 1, nullptr, 0), 200);
  EXPECT_EQ(peer.Request(0).find("Cookie:"), std::string::npos);
  EXPECT_EQ(HttpGetEx("localhost", peer.port(), "/2", nullptr, nullptr, 1, nullptr, 0), 200);
  EXPECT_EQ(peer.Request(1), "GET /2" + kHead + "Host: localhost\r\nCookie: uid=abc\r\n\r\n");
  EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/3", nullptr, nullptr, 1, nullptr, 0), 200);
  EXPECT_EQ(peer.Request(2).find("Cookie:"), std::string::npos);
  EXPECT_EQ(HttpGetEx("localhost", peer.port(), "/4", nullptr, nullptr, 1, nullptr, 0), 200);
  EXPECT_EQ(Cookie("127.0.0.1"), "zzz");
  EXPECT_EQ(Cookie("localhost"), "abc");
}

TEST_F(HttpClient, TimeOutsAndNoConnection) {
  {
    // The header arrives, the body stalls: the request's time-out ends the read.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Conn({ReadStep(),
                                         SendStep("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
                                         SleepStep(10000)})})));
    Collect c;
    uint32_t start = GetMsClock();
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/", CollectFn, &c, 1, nullptr, 1000), 200);
    uint32_t took = GetMsClock() - start;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 6000u);
    EXPECT_EQ(c.calls, 0);
  }
  {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(Script({Conn({ReadStep(), SleepStep(10000)})})));
    uint32_t start = GetMsClock();
    EXPECT_EQ(HttpGetEx("127.0.0.1", peer.port(), "/", nullptr, nullptr, 0, nullptr, 800), 0);
    EXPECT_LT(GetMsClock() - start, 6000u);
  }
  EXPECT_EQ(HttpGetEx("127.0.0.1", test_common::FreeLoopbackPort(), "/", nullptr, nullptr, 1, nullptr, 0), 0);
  LogHttpResult("Config", 0);
  LogHttpResult("Report", 200);
  std::string log = test_common::EngineLogText();
  EXPECT_NE(log.find("Config Result Code: 0. ** No response from server **\n"), std::string::npos);
  EXPECT_NE(log.find("Report Result Code: 200.\n"), std::string::npos);
  SetHttpResultLogging(0);
  EXPECT_EQ(IsHttpResultLogged(), 0);
  LogHttpResult("Hidden", 1);
  SetHttpResultLogging(1);
  EXPECT_EQ(test_common::EngineLogText().find("Hidden"), std::string::npos);
}

TEST_F(HttpClient, HostPortTextAndKeepAlive) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(Script({
      Answer(Ok("one")),
      Conn({ReadStep(), SendStep(Ok("two")), ReadStep(), SendStep(Ok("three"))}),
  })));
  Collect c;
  std::string hostPort = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(HttpGetWholeAddr(hostPort.c_str(), "/a", CollectFn, &c), 200);
  EXPECT_EQ(c.body, "one");
  EXPECT_EQ(peer.Request(0), "GET /a" + kHead + "Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(HttpGetWholeAddr("127.0.0.1:99999", "/a", CollectFn, &c), 0);

  SocketRecord* connection = nullptr;
  Collect k;
  EXPECT_EQ(HttpGetKeepAlive(&connection, "127.0.0.1", peer.port(), "/k1", CollectFn, &k, 1,
                             nullptr, 0),
            200);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(HttpGetKeepAlive(&connection, "127.0.0.1", peer.port(), "/k2", CollectFn, &k, 1,
                             nullptr, 0),
            200);
  EXPECT_EQ(k.body, "twothree");
  EXPECT_FALSE(peer.Connected(2));  // both on one connection
  SocketClose(connection);
}

// ---- POST ------------------------------------------------------------------------------

struct PostBody {
  std::string text;
  int passes = 0;
  int32_t shortBy = 0;
};
int32_t ContentFn(SocketRecord* connection, void* argument) {
  auto* b = static_cast<PostBody*>(argument);
  b->passes++;
  int32_t n = static_cast<int32_t>(b->text.size());
  if (connection == nullptr) return n;
  return SocketSend(connection, b->text.data(), n - b->shortBy);
}
// The reply fn of a POST shares the argument with the content fn.
int32_t PostReplyFn(const char* data, int32_t length, void*, HttpRequest* request) {
  static_cast<std::string*>(request->extra)->assign(data, length);
  return 0;
}

TEST_F(HttpClient, PostSendsHeadAndBody) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(Script({
      Answer(Reply(200, "Set-Cookie: uid=p1\r\nContent-Length: 4\r\n", "id=5")),
      Conn({ReadStep(true), SendStep(Ok("short")), SleepStep(1000)}),
  })));
  PostBody body{"hello=1&x=2"};
  std::string reply;
  EXPECT_EQ(HttpPost("127.0.0.1", peer.port(), "tallyrun/report", ContentFn, PostReplyFn, &body,
                     &reply),
            200);
  EXPECT_EQ(body.passes, 2);
  EXPECT_EQ(reply, "id=5");
  EXPECT_EQ(peer.Request(0), "POST /tallyrun/report" + kHead +
                                 "Host: 127.0.0.1\r\nContent-type: text/plain\r\n"
                                 "Content-Length: 11\r\n\r\nhello=1&x=2");
  EXPECT_EQ(Cookie("127.0.0.1"), "p1");
  // A short body is logged and the status comes back all the same.
  PostBody shortBody{"hello=1&x=2", 0, 3};
  std::string hostPort = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(HttpPostAddr(hostPort.c_str(), "/r", ContentFn, PostReplyFn, &shortBody, &reply), 200);
  EXPECT_EQ(reply, "short");
  EXPECT_NE(test_common::EngineLogText().find("Failed to send content [8 of 11]\n"), std::string::npos);
  EXPECT_NE(peer.Request(1).find("Cookie: uid=p1\r\n"), std::string::npos);
  EXPECT_EQ(HttpPost("127.0.0.1", test_common::FreeLoopbackPort(), "/r", ContentFn, PostReplyFn, &body, &reply), 0);
}

// ---- Proxy -----------------------------------------------------------------------------

TEST_F(HttpClient, ProxyFormOnTheWire) {
  // The scripted peer stands as the proxy: it sees exactly what the client sends there.
  ScriptedPeer proxy;
  ASSERT_TRUE(proxy.Start(Script({Answer(Ok("via")), Answer(Ok("posted"))})));
  SetConfigProxyHost("127.0.0.1");
  SetConfigProxyPort(proxy.port());
  SetConfigProxyUser("agent");
  SetConfigProxyPassword("s3cret");
  Collect c;
  // origin.test is never resolved or contacted: the connection goes to the proxy.
  EXPECT_EQ(HttpGetEx("origin.test", 0, "/p", CollectFn, &c, 1, nullptr, 0), 200);
  EXPECT_EQ(c.body, "via");
  EXPECT_EQ(proxy.Request(0), "GET http://origin.test:80/p" + kHead +
                                  "Host: origin.test\r\nProxy-Authorization: Basic "
                                  "YWdlbnQ6czNjcmV0\r\n\r\n");
  PostBody body{"k=v"};
  std::string reply;
  EXPECT_EQ(HttpPost("origin.test", 0, "/r", ContentFn, PostReplyFn, &body, &reply), 200);
  EXPECT_EQ(reply, "posted");
  EXPECT_EQ(proxy.Request(1), "POST http://origin.test/r" + kHead +
                                  "Host: origin.test\r\nProxy-Authorization: Basic "
                                  "YWdlbnQ6czNjcmV0\r\nContent-type: text/plain\r\n"
                                  "Content-Length: 3\r\n\r\nk=v");
}

TEST_F(HttpClient, ThroughTinyproxyWithBasicAuth) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0 && access("/usr/sbin/tinyproxy", X_OK) != 0) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  ScriptedPeer origin;
  ASSERT_TRUE(origin.Start(Script({Answer(Ok("hello")), Answer(Ok("ack"))})));
  const test_common::TempDir temp("lpa_http_test");
  ASSERT_TRUE(temp.ok());
  const std::string& dir = temp.path();
  {
    ChildPeer proxy;
    ASSERT_TRUE(proxy.Spawn({"python3",
                             std::string(LPA_SOURCE_DIR) + "/test/peers/tinyproxy_fixture.py", dir,
                             "agent", "s3cret"}));
    ASSERT_TRUE(test_common::WaitForLoopbackPort(proxy.port()));
    SetConfigProxyHost("127.0.0.1");
    SetConfigProxyPort(proxy.port());
    SetConfigProxyUser("agent");
    SetConfigProxyPassword("s3cret");

    Collect c;
    EXPECT_EQ(HttpGetEx("127.0.0.1", origin.port(), "/g", CollectFn, &c, 1, nullptr, 10000), 200);
    EXPECT_EQ(c.body, "hello");
    std::string got = origin.Request(0);
    EXPECT_EQ(got.rfind("GET /g HTTP/1.", 0), 0u) << got;
    EXPECT_NE(got.find("Host: 127.0.0.1"), std::string::npos) << got;
    EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;

    PostBody body{"a=1&b=2"};
    std::string reply;
    EXPECT_EQ(HttpPost("127.0.0.1", origin.port(), "/p", ContentFn, PostReplyFn, &body, &reply), 200);
    EXPECT_EQ(reply, "ack");
    got = origin.Request(1);
    EXPECT_EQ(got.rfind("POST /p HTTP/1.", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 11), "\r\n\r\na=1&b=2");
    EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;

    // Wrong credentials: the proxy refuses and the origin sees nothing.
    SetConfigProxyPassword("wrong");
    int32_t status = HttpGetEx("127.0.0.1", origin.port(), "/g", nullptr, nullptr, 1, nullptr, 10000);
    EXPECT_TRUE(status == 401 || status == 407) << status;
    EXPECT_FALSE(origin.Connected(2));
  }
}

TEST_F(HttpClient, EngineNoOpDoesNothing) { EngineNoOp("0123456789"); }

}  // namespace
