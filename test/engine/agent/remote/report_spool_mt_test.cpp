// The results spool against a small HTTP peer on 127.0.0.1: which post outcomes are kept, that a
// kept file holds exactly the posted body (0600, temporary name renamed), the resend order and
// its delete-only-after-a-reply rule, files left from an earlier run, the bounds, unreadable
// files, and a stop that cuts a resend waiting for its reply. The resend thread runs in every
// case (TSan).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/remote/report_spool.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/temp_dir.h"

namespace {

// Answers GETs with a configuration text and POSTs with the status set now (0: holds the
// connection without an answer until it closes), keeping every posted body in order.
class Peer {
 public:
  explicit Peer(int status = 200) : status_(status) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() { Close(); }
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }
  int port() const { return listener_.port(); }
  void SetStatus(int status) { status_ = status; }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> guard(lock_);
    return bodies_;
  }
  int Posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(bodies_.size());
  }

 private:
  void Serve() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      int fd = listener_.Accept(20);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }
  void Handle(int fd) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t headEnd = std::string::npos;
    long length = 0;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < headEnd) length = strtol(data.c_str() + at + 16, nullptr, 10);
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + static_cast<size_t>(length)) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) return;
    bool post = data.rfind("POST ", 0) == 0;
    int status = post ? status_.load() : 200;
    if (post) {
      std::lock_guard<std::mutex> guard(lock_);
      bodies_.push_back(data.substr(headEnd + 4, static_cast<size_t>(length)));
    }
    if (status == 0) {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
          char buffer[512];
          if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
      }
      return;
    }
    std::string body = post ? "vqsid=77" : "vqs.version=8.1a\r\n";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    test_common::SendAll(fd, reply);
  }

  test_common::LoopbackListener listener_;
  std::atomic<int> status_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// A body that reads the post's snapshot (its serial, the console and the test log) and logs on
// every call.
struct Body {
  std::string text;
};
int32_t BodyContent(SocketRecord* connection, void* argument) {
  Body* b = static_cast<Body*>(argument);
  LogString("body written\n");
  // Which snapshot the pass runs in: the kept body must come from the post's own.
  std::string text = b->text + "&snapshot=" + std::to_string(GetReportSnapshotSerial());
  int32_t n = static_cast<int32_t>(text.size());
  if (connection != nullptr) n = SocketSend(connection, text.data(), n);
  return n + SendConsoleAndThreadLog(connection, nullptr);
}

std::vector<std::string> Kept(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The body part of a kept file (after the blank line that ends its header).
std::string KeptBody(const std::string& path) {
  std::string text = test_common::ReadFile(path);
  size_t at = text.find("\n\n");
  return at == std::string::npos ? std::string() : text.substr(at + 2);
}

int32_t Post(int port, const std::string& text) {
  ServerRecord* server = CreateServerRecord(("127.0.0.1:" + std::to_string(port)).c_str());
  Body body{text};
  int32_t status = PostTestResults(server, "Spool", BodyContent, nullptr, &body, nullptr);
  DeleteServerRecord(server);
  return status;
}

ReportSpoolLimits Quiet(uint32_t maxReports = kReportSpoolMaxReports,
                        uint64_t maxBytes = kReportSpoolMaxBytes) {
  ReportSpoolLimits limits;
  limits.maxReports = maxReports;
  limits.maxBytes = maxBytes;
  limits.resendMs = 600000;  // the tests drive the rounds
  return limits;
}

class ReportSpoolTest : public ::testing::Test {
 protected:
  int32_t Start(ReportSpoolLimits limits) { return StartReportSpool(spool_.c_str(), &limits); }
  void SetUp() override {
    test_common::FreshEngineLog(1024 * 1024);
    test_common::DirectEngineSettings();
    ClearServerConfigCache();
  }
  void TearDown() override {
    StopReportSpool();
    ClearServerConfigCache();
  }
  test_common::TempDir dir_{"lpa-spool"};
  std::string spool_ = dir_.path() + "/state/spool";
};

TEST_F(ReportSpoolTest, KeepsOnlyPostsWithoutAReplyOrWithA5xx) {
  ASSERT_EQ(StartReportSpool(spool_.c_str(), nullptr), 1);
  struct stat st{};
  ASSERT_EQ(stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  struct Case {
    const char* what;
    int status;  // the peer's answer; -1: no listener at all; -2: the peer goes after its config
    int32_t result;
    bool kept;
  } cases[] = {
      {"no listener", -1, 0, true},
      {"gone after the configuration", -2, 0, true},
      {"503", 503, 503, true},
      {"500", 500, 500, true},
      {"200", 200, 200, false},
      {"404", 404, 404, false},
  };
  int keptSoFar = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = std::string("plugin=x&case=") + c.what;
    int32_t result = 0;
    std::vector<std::string> posted;
    if (c.status == -1) {
      result = Post(test_common::FreeLoopbackPort(), text);
    } else if (c.status == -2) {
      Peer peer(200);
      ServerRecord* server = CreateServerRecord(("127.0.0.1:" + std::to_string(peer.port())).c_str());
      ASSERT_EQ(GetServerConfig(server), 1);  // cached: the post itself finds nobody
      int port = peer.port();
      peer.Close();
      DeleteServerRecord(server);
      result = Post(port, text);
    } else {
      Peer peer(c.status);
      result = Post(peer.port(), text);
      posted = peer.Bodies();
    }
    EXPECT_EQ(result, c.result);
    if (c.kept) ++keptSoFar;
    std::vector<std::string> names = Kept(spool_);
    ASSERT_EQ(names.size(), static_cast<size_t>(keptSoFar));
    EXPECT_EQ(GetSpooledReportCount(), static_cast<uint32_t>(keptSoFar));
    if (!c.kept) continue;
    const std::string& name = names.back();
    EXPECT_EQ(name.size(), 24u) << name;  // 20 digits and ".rpt": nothing else in the name
    EXPECT_EQ(name.substr(20), ".rpt");
    ASSERT_EQ(stat((spool_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string file = test_common::ReadFile(spool_ + "/" + name);
    EXPECT_EQ(file.rfind("LPA-REPORT-SPOOL 1\nhost=127.0.0.1\nport=", 0), 0u) << file.substr(0, 100);
    EXPECT_NE(file.find("\npath=tallyrun/TallyrunServer/report\nname=Spool\nlength="),
              std::string::npos);
    std::string body = KeptBody(spool_ + "/" + name);
    EXPECT_EQ(body.rfind(text, 0), 0u);
    EXPECT_NE(body.find("&detail.console="), std::string::npos);
    if (!posted.empty()) {
      ASSERT_EQ(posted.size(), 1u);  // a 5xx is an answer: no further tries
      EXPECT_EQ(body, posted[0]);    // byte for byte what was posted
    }
  }
  EXPECT_NE(test_common::EngineLogText().find("Report kept for sending later"), std::string::npos);
}

TEST_F(ReportSpoolTest, ResendsOldestFirstAndDeletesOnlyAfterAReply) {
  ASSERT_EQ(Start(Quiet()), 1);
  Peer peer(503);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Post(peer.port(), "plugin=x&n=" + std::to_string(i)), 503);
  ASSERT_EQ(Kept(spool_).size(), 3u);
  std::vector<std::string> first = peer.Bodies();

  // 5xx on the resend: nothing goes, nothing is kept twice, the rest of that server waits.
  EXPECT_EQ(ResendSpooledReports(), 0);
  EXPECT_EQ(peer.Posts(), 4);
  EXPECT_EQ(Kept(spool_).size(), 3u);

  peer.SetStatus(200);
  EXPECT_EQ(ResendSpooledReports(), 3);
  std::vector<std::string> bodies = peer.Bodies();
  ASSERT_EQ(bodies.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[4 + i], first[i]) << i;  // oldest first, each as first posted
  }
  EXPECT_TRUE(Kept(spool_).empty());
  EXPECT_EQ(GetSpooledReportCount(), 0u);
  EXPECT_EQ(GetSpooledReportBytes(), 0u);
  EXPECT_EQ(ResendSpooledReports(), 0);
  EXPECT_EQ(peer.Posts(), 7);
}

TEST_F(ReportSpoolTest, NoListenerOnResendKeepsTheFileAndA4xxRemovesIt) {
  ASSERT_EQ(Start(Quiet()), 1);
  int port = 0;
  {
    Peer peer(502);
    port = peer.port();
    EXPECT_EQ(Post(port, "plugin=x&n=1"), 502);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ResendSpooledReports(), 0);
  EXPECT_EQ(Kept(spool_).size(), 1u);  // no reply: kept, and never kept a second time
  // A refused report is not worth keeping: any answer but a 5xx ends it.
  Peer other(404);
  std::string name = Kept(spool_)[0];
  std::string file = test_common::ReadFile(spool_ + "/" + name);
  std::string moved = file;
  size_t at = moved.find("port=") + 5;
  moved.replace(at, moved.find('\n', at) - at, std::to_string(other.port()));
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/" + name, moved));
  StopReportSpool();
  ASSERT_EQ(Start(Quiet()), 1);  // its first round may already send it
  int sent = 0;
  for (int i = 0; i < 100 && !Kept(spool_).empty(); ++i) {
    sent += ResendSpooledReports();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(sent, 1);
  EXPECT_EQ(other.Posts(), 1);
  EXPECT_TRUE(Kept(spool_).empty());
}

TEST_F(ReportSpoolTest, FilesFromAnEarlierRunAreSentByTheThread) {
  int port = 0;
  {
    ASSERT_EQ(Start(Quiet()), 1);
    Peer peer(503);
    port = peer.port();
    EXPECT_EQ(Post(port, "plugin=x&n=1"), 503);
    EXPECT_EQ(Post(port, "plugin=x&n=2"), 503);
    StopReportSpool();
  }
  ASSERT_EQ(Kept(spool_).size(), 2u);
  // A write that a crash cut short, never renamed into place.
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/.tmp-00000000000000000099", "LPA-REPORT"));
  // A stop while nobody listens: the next run starts with what was left.
  std::vector<std::string> kept = Kept(spool_);
  std::string oldest = KeptBody(spool_ + "/" + kept[1]);  // kept[0] is the temporary
  test_common::FreshEngineLog(1024 * 1024);

  Peer back(200);
  // The same port again is not ours to ask for: point the kept files at the new peer.
  for (const std::string& name : Kept(spool_)) {
    if (name[0] == '.') continue;
    std::string file = test_common::ReadFile(spool_ + "/" + name);
    size_t at = file.find("port=") + 5;
    file.replace(at, file.find('\n', at) - at, std::to_string(back.port()));
    ASSERT_TRUE(test_common::WriteFile(spool_ + "/" + name, file));
  }
  ReportSpoolLimits limits = Quiet();
  ASSERT_EQ(StartReportSpool(spool_.c_str(), &limits), 1);  // its first round runs at once
  for (int i = 0; i < 500 && !Kept(spool_).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Kept(spool_).empty());
  std::vector<std::string> bodies = back.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], oldest);
  std::string log = test_common::EngineLogText();
  EXPECT_NE(log.find("Report spool: removed an unfinished file"), std::string::npos) << log;
  EXPECT_NE(log.find("2 reports kept from an earlier run"), std::string::npos) << log;
}

TEST_F(ReportSpoolTest, BoundsDropTheOldestWithALogLine) {
  Peer peer(503);
  ASSERT_EQ(Start(Quiet(3)), 1);
  for (int i = 1; i <= 5; ++i) Post(peer.port(), "plugin=x&n=" + std::to_string(i));
  std::vector<std::string> names = Kept(spool_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(KeptBody(spool_ + "/" + names[0]).rfind("plugin=x&n=3", 0), 0u);
  EXPECT_EQ(test_common::CountOf(test_common::EngineLogText(), "Report spool full"), 2);
  StopReportSpool();

  // By bytes: room for about two of these bodies.
  for (const std::string& name : Kept(spool_)) unlink((spool_ + "/" + name).c_str());
  std::string big(20000, 'b');
  ReportSpoolLimits limits = Quiet(1000, 2 * (20000 + 4000) + 20000);
  ASSERT_EQ(StartReportSpool(spool_.c_str(), &limits), 1);
  for (int i = 1; i <= 4; ++i) Post(peer.port(), "plugin=x&n=" + std::to_string(i) + "&" + big);
  names = Kept(spool_);
  ASSERT_GE(names.size(), 1u);
  ASSERT_LE(names.size(), 3u);
  EXPECT_LE(GetSpooledReportBytes(), limits.maxBytes);
  EXPECT_EQ(KeptBody(spool_ + "/" + names.back()).rfind("plugin=x&n=4", 0), 0u);  // newest stays
  // A report larger than the whole spool is not kept at all.
  std::string huge(limits.maxBytes + 1, 'h');
  Post(peer.port(), "plugin=x&n=5&" + huge);
  EXPECT_EQ(Kept(spool_).back(), names.back());
}

TEST_F(ReportSpoolTest, UnreadableFilesAreRemovedWithALogLineAndTheRestGoes) {
  Peer peer(503);
  ASSERT_EQ(Start(Quiet()), 1);
  Post(peer.port(), "plugin=x&n=1");
  Post(peer.port(), "plugin=x&n=2");
  StopReportSpool();
  std::vector<std::string> names = Kept(spool_);
  ASSERT_EQ(names.size(), 2u);
  std::string whole = test_common::ReadFile(spool_ + "/" + names[1]);
  // A torn file (the body shorter than its header says), garbage, and a wrong port.
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/" + names[0], whole.substr(0, whole.size() - 5)));
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/00000000000000000050.rpt", "\x01\x02garbage"));
  std::string badPort = whole;
  size_t at = badPort.find("port=") + 5;
  badPort.replace(at, badPort.find('\n', at) - at, "99999");
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/00000000000000000051.rpt", badPort));
  test_common::FreshEngineLog(1024 * 1024);
  peer.SetStatus(200);
  ASSERT_EQ(Start(Quiet()), 1);
  for (int i = 0; i < 500 && !Kept(spool_).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Kept(spool_).empty());
  std::vector<std::string> bodies = peer.Bodies();
  ASSERT_EQ(bodies.size(), 3u);  // two first posts, then only the sound file
  EXPECT_EQ(bodies[2].rfind("plugin=x&n=2", 0), 0u);
  EXPECT_EQ(test_common::CountOf(test_common::EngineLogText(),
                                 "Report spool: an unreadable file was removed"), 3);
}

TEST_F(ReportSpoolTest, KickAndStopWhileAResendWaitsForItsReply) {
  Peer peer(503);
  ASSERT_EQ(Start(Quiet()), 1);
  Post(peer.port(), "plugin=x&n=1");
  peer.SetStatus(0);  // takes the post, never answers
  KickReportSpool();
  for (int i = 0; i < 500 && peer.Posts() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(peer.Posts(), 2);
  auto start = std::chrono::steady_clock::now();
  StopReportSpool();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Kept(spool_).size(), 1u);  // no reply came: it stays
  EXPECT_EQ(IsReportSpoolRunning(), 0);
  EXPECT_EQ(GetReportSpoolHook(), nullptr);
  // Without a spool (the desktop agent) nothing is kept.
  peer.SetStatus(503);
  Post(peer.port(), "plugin=x&n=2");
  EXPECT_EQ(Kept(spool_).size(), 1u);
  EXPECT_EQ(Start(Quiet()), 1);
  EXPECT_EQ(Start(Quiet()), 0);  // one per process
}

// A resend stuck connecting (the server's accept queue is full, its SYNs go unanswered): the
// stop waits only as long as it was told, and the thread finishes on its own later.
TEST_F(ReportSpoolTest, StopDoesNotWaitForAConnectThatHangs) {
  int listener = test_common::ListenLoopback(0, 0);
  ASSERT_GE(listener, 0);
  int port = test_common::BoundPort(listener);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = test_common::LoopbackAddress(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    Peer peer(503);
    ASSERT_EQ(Start(Quiet()), 1);
    Post(peer.port(), "plugin=x&n=1");
    StopReportSpool();
  }
  std::string name = Kept(spool_).at(0);
  std::string file = test_common::ReadFile(spool_ + "/" + name);
  size_t at = file.find("port=") + 5;
  file.replace(at, file.find('\n', at) - at, std::to_string(port));
  ASSERT_TRUE(test_common::WriteFile(spool_ + "/" + name, file));
  test_common::FreshEngineLog(1024 * 1024);
  ASSERT_EQ(Start(Quiet()), 1);  // its first round goes to the full queue
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  int32_t joined = StopReportSpool(300);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  if (joined == 0) {
    EXPECT_NE(test_common::EngineLogText().find("left to the exit"), std::string::npos);
    // The connect time-out ends it; the file stays for the next run.
    for (int i = 0; i < 150 && test_common::EngineLogText().find("Kept reports wait for") ==
                                  std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(test_common::EngineLogText().find("Kept reports wait for"), std::string::npos);
  }
  EXPECT_EQ(Kept(spool_).size(), 1u);
  for (int fd : fillers) close(fd);
  close(listener);
}

// Many posts keeping reports at once while the thread resends: each kept once, all sent.
TEST_F(ReportSpoolTest, ConcurrentPostsAndResends) {
  Peer peer(503);
  ReportSpoolLimits limits = Quiet();
  limits.resendMs = 50;
  ASSERT_EQ(StartReportSpool(spool_.c_str(), &limits), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) Post(peer.port(), "plugin=x&t=" + std::to_string(t) + "&i=" + std::to_string(i) + "&");
    });
  }
  for (std::thread& t : threads) t.join();
  peer.SetStatus(200);
  for (int i = 0; i < 1000 && GetSpooledReportCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GetSpooledReportCount(), 0u);
  EXPECT_TRUE(Kept(spool_).empty());
  int delivered = 0;
  for (const std::string& body : peer.Bodies()) {
    (void)body;
    ++delivered;
  }
  EXPECT_GE(delivered, 40);  // 20 first posts (503) and 20 resends that were answered
}

}  // namespace
