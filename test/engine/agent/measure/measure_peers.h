// Helpers for the agent-only test suites: a report body as a key map, and a python3 peer from
// test/peers/ started on loopback with the port it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test/common/process.h"

namespace measurepeers {

// "&k=v&k2=v2" -> {k: v, k2: v2}; the first of a repeated key wins.
inline std::map<std::string, std::string> ReportKeys(const std::string& body) {
  std::map<std::string, std::string> keys;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('&', at + 1);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(at, end - at);
    if (!item.empty() && item[0] == '&') item.erase(0, 1);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) keys.emplace(item.substr(0, eq), item.substr(eq + 1));
    at = end;
  }
  return keys;
}

struct PythonPeer {
  // script: a file in test/peers/; python: the interpreter ("python3", or /usr/bin/python3 for
  // peers that need Debian's modules).
  PythonPeer(const std::string& script, const std::vector<std::string>& args,
             const std::string& python = "python3") {
    std::vector<std::string> words = {python, "-u", std::string(LPA_SOURCE_DIR) + "/test/peers/" + script};
    words.insert(words.end(), args.begin(), args.end());
    if (process.Start(words, "/dev/null")) port = process.WaitForPort("PORT ");
  }
  bool ok() const { return port > 0; }
  test_common::ChildProcess process;
  int port = 0;
};

}  // namespace measurepeers
