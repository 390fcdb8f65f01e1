// A firewall test bed: a namespace joined by veth, the stand-in test server inside it (bound
// to the namespace's address, so that the probes reach the same host as the open-port
// requests), the firewall responder's ports opened directly from a thread in the namespace,
// nft rules there, and nmap from outside as the reference.
#pragma once

#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/servers/firewall_responder.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/netns/netns.h"

namespace firewall_bed {

class Bed {
 public:
  ~Bed() { Stop(); }

  // Empty when it runs; else why not. sourceDir: the repository root.
  std::string Start(const std::vector<std::string>& standinArgs = {},
#ifdef LPA_SOURCE_DIR
                    const std::string& sourceDir = LPA_SOURCE_DIR
#else
                    const std::string& sourceDir = "."
#endif
  ) {
    if (std::string why = netns::MissingPrerequisite({"ip", "nft"}); !why.empty()) return why;
    if (!ns.Create()) return "namespace: " + ns.error;
    dir_ = test_common::MakeTempDir("lpa-fwbed");
    std::vector<std::string> words = {"ip", "netns", "exec", ns.name, "python3", "-u",
                                      sourceDir + "/test/peers/standin_server.py",
                                      "--state", dir_, "--bind", ns.peerAddr, "--port", "0",
                                      "--lifetime", "300"};
    words.insert(words.end(), standinArgs.begin(), standinArgs.end());
    if (!standin_.Start(words, dir_ + "/stderr.log")) return "stand-in did not start";
    port_ = standin_.WaitForPort("PORT ");
    standin_.CloseOutput();
    if (port_ <= 0) return "stand-in did not listen";
    // Every UDP reject is answered, however many come at once.
    ns.Run("sysctl -w net.ipv4.icmp_ratelimit=0");
    if (ns.Run("nft add table inet fw") != 0 ||
        ns.Run("nft \"add chain inet fw input { type filter hook input priority 0 ; }\"") != 0 ||
        ns.Run("nft \"add chain inet fw output { type filter hook output priority 0 ; }\"") != 0) {
      return "nft tables";
    }
    return "";
  }

  void Stop() {
    StopFirewallResponder();
    standin_.Stop();
    ns.Destroy();
    test_common::RemoveTempTree(dir_);
    dir_.clear();
  }

  // An nft rule in the namespace's input (or output) chain, e.g. "tcp dport 5003 drop".
  bool Rule(const std::string& rule, const char* chain = "input") {
    return ns.Run(std::string("nft add rule inet fw ") + chain + " " + rule) == 0;
  }

  // Opens responder ports (kept open) from a thread inside the namespace.
  bool Open(int first, int last, bool udp) {
    bool ok = true;
    std::thread([&] {
      netns::ScopedEnter in(ns.name);
      if (!in.ok()) {
        ok = false;
        return;
      }
      for (int p = first; p <= last; ++p)
        if (OpenFirewallPortFor(p, udp ? 1 : 0, 0, 0) != nullptr) ok = false;
    }).join();
    return ok;
  }

  std::string server() const { return ns.peerAddr + ":" + std::to_string(port_); }

  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(test_common::ReadFile(dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> bodies;
    for (int i = 1; i < 10000; ++i) {
      char stem[32];
      snprintf(stem, sizeof stem, "/report-%04d.body", i);
      const std::string path = dir_ + stem;
      if (access(path.c_str(), F_OK) != 0) break;
      bodies.push_back(test_common::ReadFile(path));
    }
    return bodies;
  }

  // nmap's verdicts: the ports it lists, and the state of those it folds into "Ignored State"
  // (more than 25 ports in one state). Empty without nmap.
  struct NmapResult {
    std::map<int, std::string> listed;
    std::string ignored;
    double seconds = 0;
    std::string State(int port) const {
      auto it = listed.find(port);
      return it != listed.end() ? it->second : ignored;
    }
  };
  NmapResult NmapScan(bool udp, const std::string& ports, const std::string& extra = "") const {
    NmapResult result;
    if (!netns::HaveTool("nmap")) return result;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = netns::RunOutput(std::string("nmap -n -Pn ") + (udp ? "-sU" : "-sT") +
                                             " --max-retries 1 --host-timeout 300s " + extra +
                                             " -p " + ports + " -oG - " + ns.peerAddr);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Grepable output: "Ports: 5001/open/tcp//..., 5003/filtered/tcp//...\tIgnored State: closed (n)"
    const size_t at = out.find("Ports: ");
    if (at == std::string::npos) return result;
    const std::string line = out.substr(at + 7, out.find('\n', at) - at - 7);
    const size_t ignoredAt = line.find("Ignored State: ");
    if (ignoredAt != std::string::npos) {
      const size_t from = ignoredAt + 15;
      result.ignored = line.substr(from, line.find(' ', from) - from);
    }
    std::istringstream in(line.substr(0, line.find('\t')));
    for (std::string item; std::getline(in, item, ',');) {
      while (!item.empty() && item[0] == ' ') item.erase(0, 1);
      const size_t s1 = item.find('/');
      const size_t s2 = item.find('/', s1 + 1);
      if (s1 == std::string::npos || s2 == std::string::npos) continue;
      result.listed[std::atoi(item.c_str())] = item.substr(s1 + 1, s2 - s1 - 1);
    }
    return result;
  }
  std::map<int, std::string> Nmap(bool udp, const std::string& ports) const {
    return NmapScan(udp, ports).listed;
  }

  netns::VethNamespace ns;

 private:
  test_common::ChildProcess standin_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace firewall_bed
