// HTTP peers of the tests. `python3 -m http.server` on 127.0.0.1 as a real HTTP peer: serves a directory tree that the
// test builds, logs every request to a file, and is killed when the object goes away.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"

namespace peers {

inline std::string MakeTempDir(const char* stem) { return test_common::MakeTempDir(stem); }

// Removes a tree made by a test (and the server's request log beside it).
inline void RemoveTree(const std::string& root) {
  if (root.empty() || root.rfind("/tmp/", 0) != 0) return;
  test_common::RemoveTempTree(root);
  std::error_code ignored;
  std::filesystem::remove(root + ".requests.log", ignored);
}

// Writes bytes to root/relative, making the folders on the way.
inline bool WriteTreeFile(const std::string& root, const std::string& relative,
                          const std::string& bytes) {
  std::string path = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) break;
    path = root + "/" + relative.substr(0, slash);
    mkdir(path.c_str(), 0755);
    start = slash + 1;
  }
  return test_common::WriteFile(root + "/" + relative, bytes);
}

inline std::string ReadWholeFile(const std::string& path) { return test_common::ReadFile(path); }

// Counts the request lines for path in the server's log ("GET <path> HTTP/1.x").
inline int CountRequests(const std::string& log, const std::string& path) {
  int count = 0;
  std::string needle = "\"GET " + path + " HTTP/";
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

class StaticHttpServer {
 public:
  explicit StaticHttpServer(const std::string& root) : root_(root) {
    log_ = root + ".requests.log";
    if (!process_.Start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                         "--directory", root},
                        log_))
      return;
    // "Serving HTTP on 127.0.0.1 port N (http://...) ..." arrives once it listens. The pipe
    // stays open: the server's later writes must not meet a closed pipe (it would die of it).
    port_ = process_.WaitForPort(" port ");
  }
  ~StaticHttpServer() { Stop(); }
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  void Stop() { process_.Stop(); }

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  std::string RequestLog() const { return ReadWholeFile(log_); }

 private:
  std::string root_;
  std::string log_;
  test_common::ChildProcess process_;
  int port_ = 0;
};

// test/peers/scripted_http.py with a JSON script: answers connection i with entry i of the
// script and writes each request to <log dir>/conn<i>.req.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer(const std::string& sourceDir, const std::string& scriptJson,
                     const std::string& bind = "127.0.0.1") {
    Start(sourceDir, scriptJson, bind);
  }
  // Not started yet: Start does it.
  ScriptedHttpServer() = default;
  // True once the peer listens (port() then gives its port).
  bool Start(const std::string& sourceDir, const std::string& scriptJson,
             const std::string& bind = "127.0.0.1") {
    if (process_.Running()) return false;
    dir_ = MakeTempDir("lpa-scripted");
    if (dir_.empty() || !WriteTreeFile(dir_, "script.json", scriptJson)) return false;
    if (!process_.Start({"python3", "-u", sourceDir + "/test/peers/scripted_http.py", "--script",
                         dir_ + "/script.json", "--log", dir_, "--bind", bind, "--lifetime",
                         "120"}))
      return false;
    port_ = process_.WaitForPort("PORT ");  // the pipe stays open for the life of the peer
    return port_ != 0;
  }
  ~ScriptedHttpServer() {
    process_.Kill();
    RemoveTree(dir_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // The request read on connection i ("" when there was none).
  std::string Request(int i) const {
    return ReadWholeFile(dir_ + "/conn" + std::to_string(i) + ".req");
  }
  bool HadConnection(int i) const {
    return access((dir_ + "/conn" + std::to_string(i) + ".local").c_str(), F_OK) == 0;
  }

 private:
  std::string dir_;
  test_common::ChildProcess process_;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed).
inline int UnusedLoopbackPort() {
  const int port = test_common::FreeLoopbackPort();
  return port != 0 ? port : 1;
}

}  // namespace peers
