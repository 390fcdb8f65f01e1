// The HTTP form of a speed session (data.bin; createupload, uploadtest, getupload) against a small
// in-test peer on loopback that speaks that form: the requests the client sends, the samples of
// the text report in the per-millisecond array, the metrics that follow them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/measure/speed_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// Kernel receive times are switched on for the whole system by the first socket that asks for
// them and off again when the last such socket closes, and the switch itself happens later, in
// a kernel work item: a head that arrives before it carries no time. One stamping connection
// kept open for the whole test process holds the switch on (each peer's listener closes between
// cases); it is opened once, and a probe byte is sent until one comes back stamped (bounded).
bool KeepReceiveTimesOn() {
  static const bool on = [] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const int server = accept(listener, nullptr, nullptr);
    close(listener);
    int on = 1;
    if (server < 0 || setsockopt(server, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return false;
    // Both ends stay open until the process ends: closing them could switch the times off again.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (send(client, "x", 1, MSG_NOSIGNAL) != 1) return false;
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      char byte;
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (recvmsg(server, &m, 0) != 1) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }();
  return on;
}

// Serves the given number of connections, each on its own thread (the session's connection is
// open while the client asks for createupload on another one).
class HttpSpeedPeer {
 public:
  explicit HttpSpeedPeer(int connections) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Kernel receive times (accepted sockets inherit the option) order the heads by when they
    // came in, whichever serving thread gets to run first.
    setsockopt(listener_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      std::vector<std::thread> served;
      for (int i = 0; i < connections; ++i) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) break;
        served.emplace_back([this, fd] {
          Serve(fd);
          close(fd);
        });
      }
      for (std::thread& t : served) t.join();
    });
  }
  ~HttpSpeedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The request head that begins with prefix ("" when none came).
  std::string Head(const std::string& prefix) const {
    for (const std::string& head : heads)
      if (head.rfind(prefix, 0) == 0) return head;
    return "";
  }

  std::mutex lock;
  std::vector<std::string> heads;    // every request head, in arrival order
  bool unstamped = false;            // a head came without a kernel receive time
  std::atomic<bool> uploadDone{false};
  std::vector<uint32_t> perMs;       // uploadtest body bytes per ms from the first body byte
  uint64_t bodyBytes = 0;
  uint64_t streamed = 0;             // data.bin bytes that went out

 private:
  // arrival: the kernel's receive time of the first bytes read, in ns (0: none given).
  static std::string ReadHead(int fd, std::string* rest, int64_t* arrival) {
    std::string data;
    char buffer[4096];
    *arrival = 0;
    while (data.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      iovec io{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &m, 0);
      if (n <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr && *arrival == 0; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        *arrival = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return data;
    *rest = data.substr(end + 4);
    return data.substr(0, end + 4);
  }
  static void Reply(int fd, const std::string& body) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(fd, text.data(), text.size());
  }
  void Serve(int fd) {
    std::string rest;
    int64_t arrival = 0;
    std::string head = ReadHead(fd, &rest, &arrival);
    {
      std::lock_guard<std::mutex> hold(lock);
      if (arrival == 0) unstamped = true;
      auto at = std::upper_bound(arrivals_.begin(), arrivals_.end(), arrival);
      heads.insert(heads.begin() + (at - arrivals_.begin()), head);
      arrivals_.insert(at, arrival);
    }
    if (head.find(" /tallyrun/plugin/speed/createupload") != std::string::npos) {
      Reply(fd, "status=ok\r\nresultset=0000abcd\r\n");
    } else if (head.find(" /tallyrun/llplugin/speed/uploadtest") != std::string::npos) {
      Clock::time_point first = Clock::now();
      bool started = false;
      std::vector<char> buffer(65536);
      auto count = [&](size_t n) {
        if (!started) {
          started = true;
          first = Clock::now();
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
        if (perMs.size() <= static_cast<size_t>(ms)) perMs.resize(static_cast<size_t>(ms) + 1);
        perMs[static_cast<size_t>(ms)] += static_cast<uint32_t>(n);
        bodyBytes += n;
      };
      if (!rest.empty()) count(rest.size());
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        count(static_cast<size_t>(n));
      }
      uploadDone = true;
    } else if (head.find(" /tallyrun/plugin/speed/getupload?uploadid=0000abcd") != std::string::npos) {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!uploadDone && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string body;
      uint32_t n = 0;
      std::string lines;
      for (size_t ms = 0; ms < perMs.size(); ++ms) {
        if (perMs[ms] == 0) continue;
        lines += std::to_string(ms) + "," + std::to_string(perMs[ms]) + "\r\n";
        ++n;
      }
      body = "len=" + std::to_string(n) + "\r\n" + lines + "&tcpmtu=1500&tcptxpretx=12&eof=yes";
      Reply(fd, body);
    } else if (head.find(" /tallyrun/data.bin") != std::string::npos) {
      std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n";
      (void)!write(fd, start.data(), start.size());
      std::vector<char> chunk(65536, 'x');
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        streamed += static_cast<uint64_t>(n);
      }
    }
  }

  std::vector<int64_t> arrivals_;  // receive time of each of heads, ascending
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Freed however the test body ends (a failed ASSERT returns early).
using TestPtr = std::unique_ptr<SpeedTest, void (*)(SpeedTest*)>;

TestPtr HttpTest(uint16_t port, uint32_t direction, int64_t dataLimit) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  ServerRecord* record = CreateServerRecord(hostPort.c_str());
  SpeedTest* test = AllocSpeedTest(record);
  DeleteServerRecord(record);
  test->direction = direction;
  test->transport = SPEED_TRANSPORT_HTTP;
  test->lengthMs.store(500);
  test->dataLimit = dataLimit;
  EXPECT_EQ(ResolveHostAddr("127.0.0.1", port, &test->httpAddress), 1);
  EXPECT_EQ(AllocSpeedSessions(test, 1), 1);
  return TestPtr(test, FreeSpeedTest);
}

TEST(SpeedHttp, UploadSessionPostsAndReadsTheTextReport) {
  InitDefaultLogBuffer();
  struct Case {
    int64_t dataLimit;
    const char* contentLength;
  } cases[] = {{100000000000LL, "Content-Length: 2000000000\r\n"}, {0, "Content-Length: 104000000\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentLength);
    ASSERT_TRUE(KeepReceiveTimesOn());
    HttpSpeedPeer peer(3);
    const TestPtr owned = HttpTest(peer.port(), SPEED_UPLOAD, c.dataLimit);
    SpeedTest* test = owned.get();
    SpeedSession* session = &test->sessions[0];
    if (c.dataLimit == 0) {
      // The announced length is the only effect of a missing limit here: run the stream steps
      // by hand instead of a session that would end after its first pass.
      session->http = 1;
      session->socket = ConnectSpeedSession(session);
      ASSERT_NE(session->socket, nullptr);
      EXPECT_EQ(StartUploadStream(session), 1);
      SocketSendRandom(session->socket, 5000);
      SocketClose(session->socket);
      session->socket = nullptr;
      EXPECT_EQ(FetchHttpUploadReport(session), 1);
    } else {
      RunSpeedSession(session);
      EXPECT_EQ(session->error, 0);
    }
    peer.Join();
    ASSERT_EQ(peer.heads.size(), 3u);
    ASSERT_FALSE(peer.unstamped);
    EXPECT_NE(peer.Head("GET /tallyrun/plugin/speed/createupload HTTP/1.1\r\n"), "");
    const std::string post = peer.Head("POST /tallyrun/llplugin/speed/uploadtest?uploadid=0000abcd&to=500 HTTP/1.1\r\n");
    EXPECT_NE(post.find(c.contentLength), std::string::npos) << post;
    // The report is asked for after the upload connection was closed.
    EXPECT_EQ(peer.heads.back().rfind("GET /tallyrun/plugin/speed/getupload?uploadid=0000abcd HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(test->httpUsed.load(), 1);
    EXPECT_EQ(session->report.reportDone, 1);
    // Every reported millisecond within the array landed in its cell; later ones were dropped.
    uint64_t expected = 0;
    uint64_t got = 0;
    for (size_t ms = 0; ms < peer.perMs.size() && ms < test->perMsLength; ++ms) expected += peer.perMs[ms];
    for (uint32_t ms = 0; ms < test->perMsLength; ++ms) got += test->perMsBytes[ms].load();
    EXPECT_GT(got, 0u);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(session->metrics.tcpmtu, 1500u);
    EXPECT_EQ(session->metrics.tcptxpretx, 12u);
  }
}

TEST(SpeedHttp, DownloadSessionCountsTheReplyAsData) {
  InitDefaultLogBuffer();
  HttpSpeedPeer peer(1);
  const TestPtr owned = HttpTest(peer.port(), SPEED_DOWNLOAD, 100000000000LL);
  SpeedTest* test = owned.get();
  SpeedSession* session = &test->sessions[0];
  RunSpeedSession(session);
  EXPECT_EQ(session->error, 0);
  peer.Join();
  ASSERT_EQ(peer.heads.size(), 1u);
  EXPECT_EQ(peer.heads[0].rfind("GET /tallyrun/data.bin HTTP/1.1\r\n", 0), 0u);
  EXPECT_GE(test->dataSpanMs.load(), 500u);
  EXPECT_GT(session->bytes, 0);
  EXPECT_LE(static_cast<uint64_t>(test->totalBytes.load()), peer.streamed);
  BuildDataTimes(test);
  EXPECT_GT(test->dataTimesCount, 100u);
}

}  // namespace
