// A two-namespace link for the VoIP test, with loss and jitter of its own (root only):
//
//   client namespace C: tap "tapc" <- vde_switch --hub -> wirefilter -d MS+JITTER -> tap "tapb"
//   in the server namespace S, where the stand-in front and lpa-server run.
//
// nft drops data packets only (told apart by their UDP length) with numgen random where they
// arrive, one counter per direction; tcpdump on both taps gives each data packet's true transit.
// Header-only; every command is our own fixed text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/netns/netns.h"

namespace voip_link {

constexpr int kVoipPort = 5060, kUploadPort = 5061, kSipPort = 5062, kFrontPort = 8000;

// A process group started with setsid, output to a file.
inline pid_t SpawnShell(const std::string& command, const std::string& outFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

inline void StopGroup(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(-pid, signal);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Arrival time (s) of each data packet index seen in a capture.
using PacketTimes = std::map<uint32_t, double>;

// Reads a pcap (Ethernet, microseconds) and takes the UDP data packets of the VoIP test: those
// to dstPort (upstream: index at payload offset 14) or from srcPort (downstream: offset 18),
// with a UDP length of udpLength.
inline PacketTimes ReadCapture(const std::string& path, int port, bool upstream, int udpLength) {
  PacketTimes times;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 24;
  while (at + 16 <= bytes.size()) {
    uint32_t h[4];
    memcpy(h, &bytes[at], 16);
    at += 16;
    const uint32_t caplen = h[2];
    if (at + caplen > bytes.size()) break;
    const uint8_t* p = &bytes[at];
    at += caplen;
    if (caplen < 14 + 20 + 8 + 22 || p[12] != 0x08 || p[13] != 0x00 || p[14 + 9] != 17) continue;
    const size_t ihl = static_cast<size_t>(p[14] & 15) * 4;
    const uint8_t* udp = p + 14 + ihl;
    if (udp + 8 + 22 > p + caplen) continue;
    const int sport = udp[0] << 8 | udp[1], dport = udp[2] << 8 | udp[3];
    const int length = udp[4] << 8 | udp[5];
    if (length != udpLength || (upstream ? dport : sport) != port) continue;
    const uint8_t* payload = udp + 8;
    if (payload[0] != 0 || payload[1] != 3) continue;
    const size_t off = upstream ? 14 : 18;
    const uint32_t index = static_cast<uint32_t>(payload[off]) << 24 | payload[off + 1] << 16 |
                           payload[off + 2] << 8 | payload[off + 3];
    if (times.count(index) == 0) times[index] = h[0] + h[1] / 1e6;
  }
  return times;
}

// Jitter of the transits (ms) in packet order: the RFC 3550 estimator's mean, and the mean
// deviation from the mean transit.
struct CaptureJitter {
  double rfc3550Ms = 0, meanDeviationMs = 0;
  uint32_t received = 0, sent = 0;
};
inline CaptureJitter CaptureStats(const PacketTimes& from, const PacketTimes& to) {
  CaptureJitter r;
  std::vector<double> transits;
  for (const auto& [index, t0] : from) {
    ++r.sent;
    auto it = to.find(index);
    if (it == to.end()) continue;
    transits.push_back((it->second - t0) * 1000.0);
  }
  r.received = static_cast<uint32_t>(transits.size());
  if (transits.empty()) return r;
  double j = 0, sumJ = 0, mean = 0;
  for (double t : transits) mean += t;
  mean /= transits.size();
  for (size_t i = 0; i < transits.size(); ++i) {
    if (i > 0) j += (std::fabs(transits[i] - transits[i - 1]) - j) / 16.0;
    sumJ += j;
    r.meanDeviationMs += std::fabs(transits[i] - mean);
  }
  r.rfc3550Ms = sumJ / transits.size();
  r.meanDeviationMs /= transits.size();
  return r;
}

class Link {
 public:
  std::string c, s, dir, error, clientAddr, serverAddr;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { Destroy(); }

  bool Create(int delayMs, int jitterMs) {
    static int counter = 0;
    const std::string tag = "lpa-v" + std::to_string(getpid()) + "n" + std::to_string(counter++);
    c = tag + "c";
    s = tag + "s";
    const int x = 1 + static_cast<int>(getpid() % 250);
    clientAddr = "10.232." + std::to_string(x) + ".1";
    serverAddr = "10.232." + std::to_string(x) + ".2";
    dir = "/tmp/" + tag + ".vde";
    const std::vector<std::string> setup = {
        "ip netns add " + c, "ip netns add " + s,
        "ip netns exec " + c + " ip link set lo up", "ip netns exec " + s + " ip link set lo up",
        "ip netns exec " + c + " ip tuntap add dev tapc mode tap",
        "ip netns exec " + s + " ip tuntap add dev tapb mode tap",
        "ip netns exec " + c + " ip addr add " + clientAddr + "/24 dev tapc",
        "ip netns exec " + s + " ip addr add " + serverAddr + "/24 dev tapb",
        "ip netns exec " + c + " ip link set tapc up", "ip netns exec " + s + " ip link set tapb up"};
    for (const std::string& command : setup) {
      if (netns::Run(command) != 0) {
        error = "failed: " + command;
        Destroy();
        return false;
      }
    }
    // Both programs keep their standard input open and quiet: a pipe from sleep.
    switch_ = SpawnShell("sleep 86400 | exec ip netns exec " + c + " vde_switch --hub -s " + dir + " -t tapc",
                         dir + ".switch.log");
    for (int i = 0; i < 100 && access((dir + "/ctl").c_str(), F_OK) != 0; ++i) usleep(20000);
    const std::string delay = delayMs > 0 || jitterMs > 0
                                  ? " -d " + std::to_string(delayMs) + "+" + std::to_string(jitterMs)
                                  : "";
    filter_ = SpawnShell("sleep 86400 | exec ip netns exec " + s + " wirefilter -v " + dir + ":tap://tapb" + delay,
                         dir + ".filter.log");
    for (int i = 0; i < 100; ++i) {
      if (netns::Run("ip netns exec " + c + " ping -c 1 -W 1 " + serverAddr) == 0) return true;
      usleep(50000);
    }
    error = "no path through the vde link";
    Destroy();
    return false;
  }

  void Destroy() {
    StopServers();
    StopCapture();
    StopGroup(filter_);
    StopGroup(switch_);
    filter_ = switch_ = 0;
    if (!c.empty()) netns::Run("ip netns del " + c);
    if (!s.empty()) netns::Run("ip netns del " + s);
    if (!dir.empty()) netns::Run("rm -rf " + dir + " " + dir + ".switch.log " + dir + ".filter.log");
    c.clear();
    s.clear();
  }

  int RunIn(const std::string& ns, const std::string& command) const {
    return netns::Run("ip netns exec " + ns + " " + command);
  }
  std::string OutputIn(const std::string& ns, const std::string& command) const {
    return netns::RunOutput("ip netns exec " + ns + " " + command);
  }

  // Drops percent of the data packets of udpLength in each direction (counted), each where it
  // arrives: a drop in the sender's output chain would fail the sender's send (EPERM).
  bool SetLoss(int percent, int udpLength) const {
    RunIn(s, "nft delete table inet lpa_voip");
    RunIn(c, "nft delete table inet lpa_voip");
    if (percent <= 0) return true;
    const std::string rule = " udp length " + std::to_string(udpLength) + " numgen random mod 100 lt " +
                             std::to_string(percent) + " counter drop";
    for (const std::string& ns : {s, c}) {
      if (RunIn(ns, "nft add table inet lpa_voip") != 0 ||
          RunIn(ns, "nft 'add chain inet lpa_voip in { type filter hook input priority 0 ; }'") != 0) {
        return false;
      }
    }
    return RunIn(s, "nft add rule inet lpa_voip in udp dport " + std::to_string(kVoipPort) + rule) == 0 &&
           RunIn(c, "nft add rule inet lpa_voip in udp sport " + std::to_string(kUploadPort) + rule) == 0;
  }
  // Packets dropped: upstream (the server's input) or downstream (the client's input).
  long Dropped(bool upstream) const {
    const std::string text = OutputIn(upstream ? s : c, "nft list chain inet lpa_voip in");
    const size_t at = text.find("packets ");
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + 8, nullptr, 10);
  }

  void StartCapture() {
    captureC_ = SpawnShell("exec ip netns exec " + c + " tcpdump -U -n -i tapc -w " + dir + ".c.pcap udp",
                           dir + ".tcpc.log");
    captureS_ = SpawnShell("exec ip netns exec " + s + " tcpdump -U -n -i tapb -w " + dir + ".s.pcap udp",
                           dir + ".tcps.log");
    usleep(800000);  // tcpdump opens its device
  }
  void StopCapture() {
    if (captureC_ > 0) StopGroup(captureC_, SIGINT);
    if (captureS_ > 0) StopGroup(captureS_, SIGINT);
    captureC_ = captureS_ = 0;
  }
  std::string ClientCapture() const { return dir + ".c.pcap"; }
  std::string ServerCapture() const { return dir + ".s.pcap"; }

  // The stand-in front and lpa-server in S on the fixed ports.
  bool StartServers(const std::string& sourceDir, const std::string& binaryDir) {
    front_ = SpawnShell("exec ip netns exec " + s + " python3 -u " + sourceDir +
                            "/test/peers/standin_server.py --state " + dir + ".state --bind " + serverAddr +
                            " --port " + std::to_string(kFrontPort) + " --lifetime 900 --voip-port " +
                            std::to_string(kVoipPort) + " --voip-uploadport " + std::to_string(kUploadPort) +
                            " --sip-port " + std::to_string(kSipPort),
                        dir + ".front.log");
    for (int i = 0; i < 100 && netns::Run("grep -q '^PORT' " + dir + ".front.log") != 0; ++i) usleep(50000);
    servers_ = SpawnShell("exec ip netns exec " + s + " " + binaryDir + "/bin/lpa-server --parent " + serverAddr +
                              ":" + std::to_string(kFrontPort) + " --address " + serverAddr +
                              " --download-port 0 --upload-port 0",
                          dir + ".server.log");
    for (int i = 0; i < 100; ++i) {
      if (netns::Run("grep -q '^READY' " + dir + ".server.log") == 0) return true;
      usleep(50000);
    }
    error = "servers did not start";
    return false;
  }
  void StopServers() {
    if (servers_ == 0 && front_ == 0) return;
    StopGroup(servers_);
    StopGroup(front_);
    servers_ = front_ = 0;
    netns::Run("rm -rf " + dir + ".state " + dir + ".front.log " + dir + ".server.log " + dir +
               ".c.pcap " + dir + ".s.pcap " + dir + ".tcpc.log " + dir + ".tcps.log");
  }
  std::string FrontHostPort() const { return serverAddr + ":" + std::to_string(kFrontPort); }

 private:
  pid_t switch_ = 0, filter_ = 0, captureC_ = 0, captureS_ = 0, front_ = 0, servers_ = 0;
};

}  // namespace voip_link
