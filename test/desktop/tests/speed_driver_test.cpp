// The speed driver end to end: a page on the agent's local WebSocket server asks for
// "testtype=speed"; the test server is the stand-in front (configuration, ticket, report) with
// the project's TCP speed server (lpa-speed-server) on the ports the stand-in announces.
#include "desktop/tests/speed_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "desktop/tests/test_runner.h"
#include "engine/runtime/identity.h"
#include "test/peers/standin.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kStarted = "%%010100010100020000";
const std::string kProgress = "%%010100010401020023";
const std::string kDone = "%%010100010401020023100";
const std::string kResults = "%%010100010701020000100";
const std::string kEnded = "%%010100010101020000";
const std::string kAudit = "%%010100015001020000&ad=";
const std::string kReportId = "%%030100012001020000";

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

void EnterWorkDir() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/lpa-speed-driver-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr && chdir(made) != 0) std::perror("chdir");
    return true;
  }();
  (void)done;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// lpa-speed-server as a child, stopped with SIGTERM.
class SpeedServerProcess {
 public:
  SpeedServerProcess(const std::string& parent, int downloadPort, int uploadPort) {
    const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-speed-server";
    if (access(program.c_str(), X_OK) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    const std::string down = std::to_string(downloadPort), up = std::to_string(uploadPort);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "--parent", parent.c_str(), "--download-port",
            down.c_str(), "--upload-port", up.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ready_ && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[128];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      ready_ = text.find("PORTS ") != std::string::npos && text.find('\n') != std::string::npos;
    }
    close(out[0]);
  }
  ~SpeedServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A page's side of the WebSocket: an upgrade, masked text frames out, text frames in.
class PageClient {
 public:
  ~PageClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(upgrade)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return false;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    return head.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  bool SendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const size_t n = text.size();
    if (n <= 125) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return SendAll(f);
  }
  // The next text message; false when none comes within ms.
  bool ReadText(std::string* out, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (pending_.size() < 2)
        if (!Fill(deadline)) return false;
      const unsigned op = static_cast<unsigned char>(pending_[0]) & 15;
      uint64_t len = static_cast<unsigned char>(pending_[1]) & 127;
      size_t at = 2;
      const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      while (pending_.size() < at + extra)
        if (!Fill(deadline)) return false;
      if (extra != 0) {
        len = 0;
        for (size_t i = 0; i < extra; ++i)
          len = (len << 8) | static_cast<unsigned char>(pending_[at + i]);
        at += extra;
      }
      while (pending_.size() < at + len)
        if (!Fill(deadline)) return false;
      std::string payload = pending_.substr(at, static_cast<size_t>(len));
      pending_.erase(0, at + static_cast<size_t>(len));
      if (op == 1) {
        *out = payload;
        return true;
      }
    }
  }

 private:
  bool SendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

std::atomic<LocalWebServer*> g_server{nullptr};
void RouteToServer(const std::string& envelope) {
  if (LocalWebServer* s = g_server.load()) s->RouteFrame(envelope);
}

std::string PageCommand(const char* code, const std::string& field1, const std::string& field2) {
  char head[32];
  std::snprintf(head, sizeof head, "!!0101000000%s%03zu%03zu", code, static_cast<size_t>(20),
                20 + field1.size());
  return head + field1 + field2;
}

// The keys of a result query, in order.
Lines Keys(const std::string& query) {
  Lines keys;
  size_t at = 0;
  while ((at = query.find('&', at)) != std::string::npos) {
    const size_t eq = query.find('=', at);
    keys.push_back(query.substr(at + 1, eq == std::string::npos ? std::string::npos : eq - at - 1));
    ++at;
  }
  return keys;
}

std::string Value(const std::string& query, const std::string& key) {
  const std::string needle = "&" + key + "=";
  const size_t at = query.find(needle);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + needle.size();
  const size_t end = query.find('&', start);
  return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The keys a direction's result text holds, in the order they must come.
Lines ExpectedKeys(char direction, bool metrics, bool percentiles) {
  Lines k = {"dir", "bw", "qos", "line", "mp", "ap", "route", "fi", "rbrpct", "rbrmbps",
             "auc", "muc", "type", "bwslatop", "bwslabot", "sktused"};
  if (metrics) {
    k.push_back("mtu");
    if (direction == 'd') {
      for (const char* key : kSpeedSendCounterKeys) k.push_back(key);
      for (const char* key : {"rtxe", "rtxt", "rtxb"}) k.push_back(key);
    } else {
      for (const char* key : kSpeedReceiveCounterKeys) k.push_back(key);
      for (const char* key : {"losse", "losst", "lossb"}) k.push_back(key);
    }
  }
  for (const char* key : {"tr", "rsam", "rmin", "ravg", "rmax", "sa", "sas", "ha", "dtt", "dtb"})
    k.push_back(key);
  if (percentiles)
    for (const char* key : {"pctsize", "pctdata"}) k.push_back(key);
  return k;
}

// What one page saw of a test: every message, and the ones that make up the contract (the
// run loop's live progress, "cbw=...", left out).
struct PageRun {
  Lines all;
  Lines shape;        // heads and markers in order
  Lines results;      // the result queries of the 107 messages (without "100")
  std::string reportId;  // the 120 payload
  double seconds = 0;
};

class SpeedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterWorkDir();
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetTestStatusCodes("00", "00");
    SetTestRunnerStarter(StartTestRunner);
  }
  void TearDown() override {
    SetTestRunnerStarter(nullptr);
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  // Starts the stand-in and the speed server on its ports; false (with a failure) when either
  // did not come up.
  bool StartServers(const std::vector<std::string>& extra = {}) {
    const int down = FreePort(), up = FreePort();
    std::vector<std::string> args = {"--download-port", std::to_string(down), "--upload-port",
                                     std::to_string(up), "--xfer", "400000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    standin_ = std::make_unique<peers::Standin>(args);
    if (!standin_->ok()) {
      ADD_FAILURE() << "stand-in did not start";
      return false;
    }
    speed_ = std::make_unique<SpeedServerProcess>(standin_->hostPort(), down, up);
    if (!speed_->ready()) {
      ADD_FAILURE() << "lpa-speed-server did not start (is it built?)";
      return false;
    }
    return true;
  }

  // One page: command 10, then command 12 with the request; reads until the report id or
  // the deadline.
  PageRun RunPage(const std::string& request, int deadlineMs = 90000) {
    PageRun run;
    LocalWebServer server(0, false, "127.0.0.1", &dispatcher_);
    if (!server.WaitActive(3000)) {
      ADD_FAILURE() << "local server did not start";
      return run;
    }
    g_server.store(&server);
    SetSendPageTextOverride(RouteToServer);
    const auto start = std::chrono::steady_clock::now();
    {
      PageClient page;
      EXPECT_TRUE(page.Open(server.BoundPort()));
      EXPECT_TRUE(page.SendText(PageCommand("10", "127.0.0.1", "mh=127.0.0.1")));
      EXPECT_TRUE(page.SendText(PageCommand("12", "", request)));
      std::string text;
      const auto end = start + std::chrono::milliseconds(deadlineMs);
      while (std::chrono::steady_clock::now() < end) {
        if (!page.ReadText(&text, 500)) continue;
        run.all.push_back(text);
        if (StartsWith(text, kProgress) && text.find("cbw=") != std::string::npos) {
          text.clear();
          continue;
        }
        if (StartsWith(text, kResults)) {
          std::string query = text.substr(kResults.size());
          const bool init =
              query.size() >= 8 && query.compare(query.size() - 8, 8, "&init=01") == 0;
          if (init) query.erase(query.size() - 8);
          run.results.push_back(query);
          run.shape.push_back("107" + std::string(init ? " init" : ""));
        } else if (StartsWith(text, kAudit)) {
          run.shape.push_back("150");
        } else if (StartsWith(text, kReportId)) {
          run.shape.push_back("120");
          run.reportId = text.substr(kReportId.size());
          break;
        } else if (text == kDone) {
          run.shape.push_back("104/100");
        } else if (text == kEnded) {
          run.shape.push_back("101");
        } else if (text == kStarted) {
          run.shape.push_back("start");
        } else if (StartsWith(text, "%%0101000400") || StartsWith(text, "%%0101000500")) {
          run.shape.push_back("error " + text.substr(20));
        } else if (StartsWith(text, "%%")) {
          run.shape.push_back("other " + text.substr(0, 20));
        } else {
          run.shape.push_back(text.substr(0, text.find(':') == std::string::npos
                                                 ? text.size()
                                                 : text.find(':') + 1));
        }
        text.clear();
      }
    }
    run.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The driver ends on its own thread; let the runner finish before the server goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetSendPageTextOverride(nullptr);
    g_server.store(nullptr);
    server.Stop();
    return run;
  }

  std::string Request(const std::string& extra) const {
    return "testtype=speed&sid=pg1&testto=" + standin_->hostPort() +
           "&testtime=1500&rttnumtests1=2&rttnumtests2=1&rttnumtests=1" + extra;
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<peers::Standin> standin_;
  std::unique_ptr<SpeedServerProcess> speed_;
};

std::string Join(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(SpeedDriverTest, BothDirectionsGiveTheMessageOrderResultsAndReport) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request(""));
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107",
                          "150",                "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  ASSERT_EQ(run.results.size(), 2u);

  const std::string& down = run.results[0];
  const std::string& up = run.results[1];
  const bool metrics = Value(down, "mtu") != "<none>";
  EXPECT_EQ(Keys(down), ExpectedKeys('d', metrics, Value(down, "pctsize") != "<none>")) << down;
  EXPECT_EQ(Keys(up), ExpectedKeys('u', metrics, Value(up, "pctsize") != "<none>")) << up;
  EXPECT_EQ(Value(down, "dir"), "d");
  EXPECT_EQ(Value(up, "dir"), "u");
  EXPECT_EQ(Value(down, "type"), "socket");
  EXPECT_EQ(Value(up, "type"), "socket");
  EXPECT_EQ(Value(down, "sktused"), "1");  // displayspeed=app measures with one session
  EXPECT_GT(std::strtoll(Value(down, "bw").c_str(), nullptr, 10), 1000) << down;
  EXPECT_GT(std::strtoll(Value(up, "bw").c_str(), nullptr, 10), 1000) << up;
  EXPECT_EQ(Value(down, "ha").find("nan"), std::string::npos);
  // rmin/rmax span the run: the upload's range holds the download's.
  EXPECT_LE(std::atoi(Value(up, "rmin").c_str()), std::atoi(Value(down, "rmin").c_str()));
  EXPECT_GE(std::atoi(Value(up, "rmax").c_str()), std::atoi(Value(down, "rmax").c_str()));

  // One quality report at the stand-in, and its id on the page.
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  EXPECT_NE(reports[0].body.find("dvk."), std::string::npos);
  EXPECT_EQ(run.reportId, "&repid=1000");
  EXPECT_LT(run.seconds, 60.0);
}

TEST_F(SpeedDriverTest, OneDirectionRunsAndGroupIdGivesTheLongReportForm) {
  if (!StartServers()) return;
  struct {
    const char* extra;
    char direction;
    const char* reportId;
  } cases[] = {
      {"&doupload=no&displayspeed=end&numsockets=3", 'd', "&repid=1000"},
      {"&dodownload=no&groupid=5", 'u', "repid=1001&gid=1002&ct=--&pxy=0"},
  };
  for (const auto& c : cases) {
    const PageRun run = RunPage(Request(c.extra));
    Lines expected = {"Speed test created", "Test Params:"};
    if (c.direction == 'd') expected.push_back("NumSessionsDown:");
    if (c.direction == 'd') expected.push_back("NumSessionsUp:");
    for (const char* s : {"start", "104/100", "107", "150", "120"}) expected.push_back(s);
    EXPECT_EQ(run.shape, expected) << c.extra << "\n" << Join(run.all);
    ASSERT_EQ(run.results.size(), 1u) << c.extra;
    EXPECT_EQ(Value(run.results[0], "dir"), std::string(1, c.direction));
    if (c.direction == 'd') {
      EXPECT_EQ(Value(run.results[0], "sktused"), "3");
    }
    EXPECT_EQ(run.reportId, c.reportId) << c.extra;
  }
  EXPECT_EQ(standin_->Reports().size(), 2u);
}

TEST_F(SpeedDriverTest, HttpTypeWithoutAnHttpSpeedFrontFailsThatDirectionOnly) {
  // The stand-in answers no data.bin: the HTTP download fails, the socket upload still runs,
  // and the failed direction resends the previous (empty) text.
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&downtype=http"));
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107",
                          "150",                "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  EXPECT_EQ(run.results[0], "");  // the previous (empty) text, then "&init=01"
  EXPECT_EQ(Value(run.results[1], "dir"), "u");
  EXPECT_EQ(Value(run.results[1], "type"), "socket");
  EXPECT_EQ(run.reportId, "&repid=1000");
}

TEST_F(SpeedDriverTest, TestServerDownEndsWithTheErrorAndNoReport) {
  // Nothing listens on the test server's port: both directions fail, the page gets both 107s,
  // the failure text, the audit text and report id -1, all without hanging.
  const int closed = FreePort();
  standin_.reset();
  const std::string request = "testtype=speed&sid=pg1&testto=127.0.0.1:" +
                              std::to_string(closed) + "&testtime=1500";
  const PageRun run = RunPage(request, 60000);
  ASSERT_GE(run.shape.size(), 9u) << Join(run.all);
  const Lines head(run.shape.begin(), run.shape.begin() + 8);
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107"};
  EXPECT_EQ(head, expected) << Join(run.all);
  EXPECT_TRUE(StartsWith(run.shape[8], "error ")) << Join(run.all);
  EXPECT_EQ(run.shape.back(), "120");
  EXPECT_EQ(run.reportId, "&repid=-1");
  EXPECT_LT(run.seconds, 45.0);
}

TEST_F(SpeedDriverTest, DownstreamHandleThatCannotBeMadeEndsInit) {
  // A test length the engine refuses: the handle is not created.
  const PageRun run = RunPage(
      "testtype=speed&sid=pg1&testto=127.0.0.1:9&testtime=999999999", 5000);
  const Lines expected = {"Speed test created", "Test Params:",
                          "error Downstream Initialisation Failed"};
  EXPECT_EQ(run.shape, expected) << Join(run.all);
}

}  // namespace
