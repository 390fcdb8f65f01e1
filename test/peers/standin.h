// Test fixture for test/peers/standin_server.py, the stand-in for the maker's test server:
// starts it on 127.0.0.1 with a free port, waits until it listens, reads what it kept (requests
// and report bodies) and stops it.
//
//   peers::Standin server({"--plugins", "speed,voip", "--script", "ticket=body=1,300,y"});
//   ASSERT_TRUE(server.ok());
//   ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
//   ... engine calls ...
//   EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/vqs"), 1);
//   std::vector<peers::StandinReport> reports = server.Reports();
//
// The options and the script syntax are described at the top of standin_server.py.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test/common/process.h"
#include "test/common/temp_dir.h"

namespace peers {

// One report POST as the stand-in received it.
struct StandinReport {
  std::string path;          // request path without the query
  long contentLength = -1;   // the Content-Length header (-1 when missing or not a number)
  long bodyLength = 0;       // bytes received before the answer
  long extraBytes = 0;       // bytes that arrived beyond Content-Length
  bool lengthOk = false;     // Content-Length equals the body and nothing more came
  std::string body;          // the raw body
};

class Standin {
 public:
  // args: extra command-line words for standin_server.py. sourceDir: the repository root.
  explicit Standin(const std::vector<std::string>& args = {},
#ifdef LPA_SOURCE_DIR
                   const std::string& sourceDir = LPA_SOURCE_DIR
#else
                   const std::string& sourceDir = "."
#endif
  ) {
    dir_ = test_common::MakeTempDir("lpa-standin");
    if (dir_.empty()) return;
    std::string script = sourceDir + "/test/peers/standin_server.py";
    std::vector<std::string> words = {"python3", "-u", script, "--state", dir_, "--bind",
                                      "127.0.0.1", "--port", "0", "--lifetime", "300"};
    words.insert(words.end(), args.begin(), args.end());
    if (!process_.Start(words, dir_ + "/stderr.log")) return;
    port_ = process_.WaitForPort("PORT ");
    process_.CloseOutput();
  }
  // Stops the server and removes its state directory.
  ~Standin() {
    Stop();
    test_common::RemoveTempTree(dir_);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // True once the server listens.
  bool ok() const { return process_.Running() && port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps its files (requests.log, report-NNNN.*, stderr.log); removed by the
  // destructor.
  const std::string& stateDir() const { return dir_; }

  // Every request line target in arrival order, as "GET /tallyrun/TallyrunServer/vqs".
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(test_common::ReadFile(dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Requests whose target (query included) begins with prefix, e.g. "/tallyrun/TallyrunServer/vqs".
  int CountRequests(const std::string& prefix, const std::string& method = "GET") const {
    int n = 0;
    for (const std::string& line : Requests()) {
      if (line.compare(0, method.size() + 1 + prefix.size(), method + " " + prefix) == 0) ++n;
    }
    return n;
  }
  // Every report received, in order.
  std::vector<StandinReport> Reports() const {
    std::vector<StandinReport> reports;
    for (int i = 1; i < 100000; ++i) {
      char stem[32];
      snprintf(stem, sizeof stem, "/report-%04d", i);
      std::string meta = test_common::ReadFile(dir_ + stem + ".meta");
      if (meta.empty()) break;
      StandinReport r;
      std::istringstream in(meta);
      for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "path") r.path = value;
        if (key == "content_length") r.contentLength = std::strtol(value.c_str(), nullptr, 10);
        if (key == "body_length") r.bodyLength = std::strtol(value.c_str(), nullptr, 10);
        if (key == "extra_bytes") r.extraBytes = std::strtol(value.c_str(), nullptr, 10);
        if (key == "length_ok") r.lengthOk = value == "True";
      }
      r.body = test_common::ReadFile(dir_ + stem + ".body");
      reports.push_back(r);
    }
    return reports;
  }

  void Stop() { process_.Stop(); }

 private:
  std::string dir_;
  test_common::ChildProcess process_;
  int port_ = 0;
};

}  // namespace peers
