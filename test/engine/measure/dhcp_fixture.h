// DHCP servers for the probe's tests: two namespaces joined by veth (netns::NamespacePair),
// with dnsmasq or kea-dhcp4 on the server end, handing out 10.77.0.50-60 with router 10.77.0.1
// and DNS server 10.77.0.53. The probe runs in the client namespace (enter it on the thread
// that starts the test: the engine thread inherits it).
//
//   dhcpfix::DhcpPeer peer;
//   if (std::string why = peer.Start(dhcpfix::kDnsmasq); !why.empty()) GTEST_SKIP() << why;
//   netns::ScopedEnter in(peer.pair.clientNs);
//
// Header-only and free of GoogleTest (bench/ uses it too). Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/netns/netns.h"

namespace dhcpfix {

enum ServerKind { kDnsmasq, kKea };

constexpr const char* kDnsServer = "10.77.0.53";
constexpr uint32_t kDnsServerValue = (10u << 24) | (77u << 16) | 53u;
constexpr uint32_t kPoolFirst = (10u << 24) | (77u << 16) | 50u;
constexpr uint32_t kPoolLast = (10u << 24) | (77u << 16) | 60u;

class DhcpPeer {
 public:
  netns::NamespacePair pair;
  test_common::TempDir dir{"lpa-dhcp-peer"};
  test_common::ChildProcess server;
  ServerKind kind = kDnsmasq;

  DhcpPeer() = default;
  DhcpPeer(const DhcpPeer&) = delete;
  DhcpPeer& operator=(const DhcpPeer&) = delete;
  ~DhcpPeer() { Stop(); }

  // Empty when the pair and the server are up; else why not.
  std::string Start(ServerKind which, bool withServer = true) {
    kind = which;
    const char* tool = which == kDnsmasq ? "dnsmasq" : "kea-dhcp4";
    if (std::string why = netns::MissingPrerequisite({"ip", tool}); !why.empty()) return why;
    if (!pair.Create()) return pair.error;
    if (!withServer) return "";
    // kea opens no socket on an interface that has no carrier yet.
    for (int i = 0; i < 50; ++i) {
      if (netns::RunOutput("ip -n " + pair.serverNs + " link show " + pair.serverIf).find("LOWER_UP") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return which == kDnsmasq ? StartDnsmasq() : StartKea();
  }

  void Stop() {
    server.Stop(3000);
    pair.Destroy();
  }

  // The lease file (dnsmasq) or the kea memfile: what leases the server holds.
  std::string Leases() const { return test_common::ReadFile(dir.path() + "/leases"); }

 private:
  std::string StartDnsmasq() {
    // --port=0: no DNS; --no-ping: the ping check would hold the first offer about 3 s.
    if (!server.Start({"ip", "netns", "exec", pair.serverNs, "dnsmasq", "-d", "--conf-file=/dev/null",
                       "--port=0", "--bind-interfaces", "--interface=" + pair.serverIf, "--no-ping",
                       "--user=root", "--group=root", "--pid-file=" + dir.path() + "/pid",
                       "--dhcp-leasefile=" + dir.path() + "/leases",
                       "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m",
                       "--dhcp-option=3,10.77.0.1", std::string("--dhcp-option=6,") + kDnsServer},
                      dir.path() + "/server.log"))
      return "dnsmasq did not start";
    return WaitListening();
  }

  std::string StartKea() {
    const std::string conf = dir.path() + "/kea.json";
    const std::string json = R"({"Dhcp4": {
  "interfaces-config": {"interfaces": [")" + pair.serverIf + R"("], "dhcp-socket-type": "raw"},
  "lease-database": {"type": "memfile", "persist": true, "name": ")" + dir.path() + R"(/leases", "lfc-interval": 0},
  "valid-lifetime": 120,
  "subnet4": [{"id": 1, "subnet": "10.77.0.0/24", "pools": [{"pool": "10.77.0.50 - 10.77.0.60"}],
               "option-data": [{"name": "routers", "data": "10.77.0.1"},
                               {"name": "domain-name-servers", "data": ")" + kDnsServer + R"("}]}],
  "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "stderr"}], "severity": "WARN"}]
}})";
    if (!test_common::WriteFile(conf, json)) return "cannot write the kea configuration";
    if (!server.Start({"env", "KEA_PIDFILE_DIR=" + dir.path(), "KEA_LOCKFILE_DIR=none", "ip", "netns",
                       "exec", pair.serverNs, "kea-dhcp4", "-c", conf},
                      dir.path() + "/server.log"))
      return "kea-dhcp4 did not start";
    return WaitListening();
  }

  // The server's UDP port 67 socket (kea's raw socket also opens one).
  std::string WaitListening() {
    for (int i = 0; i < 100; ++i) {
      const std::string out = netns::RunOutput("ip netns exec " + pair.serverNs + " ss -Hunl sport = :67");
      if (out.find(":67") != std::string::npos) {
        // kea opens its raw socket beside the UDP one; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(kind == kKea ? 500 : 50));
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the DHCP server did not listen: " + test_common::ReadFile(dir.path() + "/server.log");
  }
};

}  // namespace dhcpfix
