// Shared pieces of the local-server tests: a private working directory (the debug log lands
// there), a test certificate made at run time, an echoing page-message sink, and the Python
// WebSocket peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/tls_settings.h"
#include "desktop/server/web_server.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/common/wait.h"

namespace server_test {

// One private directory per test process; made the working directory before anything logs. A
// generated pair, should a test fall back to one, stays out of the user's folder.
inline const std::string& WorkDir() {
  return test_common::EnterWorkDir("lpa-server-test", {.configHome = true});
}

using test_common::ReadFile;

inline std::string ReadLog() { return ReadFile(WorkDir() + "/log.txt"); }

// Certificate and key for the TLS server, made once per process in the work directory and
// named through the settings call (again on every call, as a test may have changed them).
inline const std::string& TestCertificatePath() {
  static const std::string key = WorkDir() + "/test-key.pem";
  static const std::string path = [] {
    const std::string cert = WorkDir() + "/test-cert.pem";
    TlsKeyPair pair;
    std::string why;
    if (!GenerateSelfSignedPair(pair, cert, key, &why)) ADD_FAILURE() << why;
    return cert;
  }();
  SetTlsFiles(path, key);
  return path;
}

// Runs the Python peer; returns its exit status and fills output.
inline int RunPeer(const std::string& arguments, std::string* output) {
  return test_common::RunCommand(std::string("timeout 120 python3 ") + LPA_SOURCE_DIR +
                                     "/test/peers/ws_client.py " + arguments + " 2>&1",
                                 output);
}

inline std::string PeerArgs(int port, bool tls, const std::string& extra = "") {
  std::string a = "--port " + std::to_string(port);
  if (tls) a += " --tls --cafile " + TestCertificatePath();
  if (!extra.empty()) a += " " + extra;
  return a;
}

// Plain TCP connection to 127.0.0.1:port (blocking); -1 on failure.
inline int ConnectTcp(int port) { return test_common::ConnectLoopback(port); }

using test_common::WaitFor;

// Padding of flood message i: mostly short, every 500th larger than a socket buffer grows, so that the kernel takes
// it in several writes (which is where frames from two threads could interleave).
inline size_t FloodPad(int i) { return i % 500 == 0 ? 5000000 : static_cast<size_t>(i % 300); }

// Echoes page text back through the servers (as the shell's SendPageText would), with the
// commands the Python peer knows.
class EchoSink : public PageMessageSink {
 public:
  ~EchoSink() override { JoinFloods(); }

  void AddServer(LocalWebServer* server) {
    std::lock_guard<std::mutex> g(lock_);
    servers_.push_back(server);
  }
  void ClearServers() {
    std::lock_guard<std::mutex> g(lock_);
    servers_.clear();
  }

  void OnPageText(const std::string& envelope) override {
    ++active_;
    {
      std::lock_guard<std::mutex> g(lock_);
      envelopes_.push_back(envelope);
    }
    const size_t gt = envelope.find('>');
    const std::string prefix = envelope.substr(0, gt + 1);
    const std::string message = envelope.substr(gt + 1);
    if (message.rfind("gen:", 0) == 0) {
      const size_t n = std::stoul(message.substr(4));
      std::string body;
      for (size_t i = 0; i < n; ++i) body.push_back(static_cast<char>('0' + i % 10));
      Send(prefix + body);
    } else if (message == "latin1") {
      Send(prefix + "caf\xE9");
    } else if (message == "whoami") {
      Send(prefix + envelope);
    } else if (message.rfind("flood:", 0) == 0) {
      const int n = std::stoi(message.substr(6));
      std::lock_guard<std::mutex> g(lock_);
      for (char who : {'a', 'b'})
        floods_.emplace_back([this, prefix, n, who] {
          for (int i = 0; i < n; ++i)
            Send(prefix + who + std::to_string(i) + ":" + std::string(FloodPad(i), 'p'));
        });
    } else if (message.rfind("block", 0) == 0) {
      std::unique_lock<std::mutex> g(lock_);
      blocked_ = true;
      released_.wait_for(g, std::chrono::seconds(60), [this] { return release_; });
      blocked_ = false;
    } else if (message.rfind("noise:", 0) != 0) {
      Send(envelope);
    }
    --active_;
  }

  void OnPageClosed(uint32_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    closed_.push_back(id);
  }

  void Send(const std::string& envelope) {
    std::vector<LocalWebServer*> servers;
    {
      std::lock_guard<std::mutex> g(lock_);
      servers = servers_;
    }
    for (LocalWebServer* s : servers)
      if (s->RouteFrame(envelope) == 1) return;
  }

  std::vector<std::string> Envelopes() {
    std::lock_guard<std::mutex> g(lock_);
    return envelopes_;
  }
  std::vector<uint32_t> Closed() {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
  }
  bool Blocked() {
    std::lock_guard<std::mutex> g(lock_);
    return blocked_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    release_ = true;
    released_.notify_all();
  }
  int Active() const { return active_.load(); }
  void JoinFloods() {
    std::vector<std::thread> floods;
    {
      std::lock_guard<std::mutex> g(lock_);
      floods.swap(floods_);
    }
    for (auto& t : floods) t.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  std::vector<LocalWebServer*> servers_;
  std::vector<std::string> envelopes_;
  std::vector<uint32_t> closed_;
  std::vector<std::thread> floods_;
  std::atomic<int> active_{0};
  bool blocked_ = false, release_ = false;
};

}  // namespace server_test
