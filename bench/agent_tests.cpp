// The agent-only tests against reference tools on the same peer and path, one line per figure:
//   ping 200 at 20 ms (20 ms each way), 1 in 4 dropped: engine A ms L%, fping B ms M%, A/Bx   (root: a namespace)
//   dns 100 queries: engine A ms, dig B ms, A/Bx                           (dnsmasq on loopback)
//   web 1 MB total/connect/first byte: engine ..., curl ..., ratio of totals
//   web get 200 MB / ftp get 200 MB / ftp put 200 MB: engine R Mbit/s, curl S Mbit/s, R/Sx
//   tcp capacity 40 Mbit/s RTT 40 ms: engine X Mbit/s over N sockets, iperf3 -P 3 Y Mbit/s, X/Yx (root)
// A figure whose tool or peer is missing prints a "skip:" line. Ping and capacity run over a
// delayed link (vde_switch + wirefilter, 20 ms each way); the rest on loopback.
//
// Usage: bench_agent_tests
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/agent/measure/dns_test.h"
#include "engine/agent/measure/ftp_test.h"
#include "engine/agent/measure/ping_test.h"
#include "engine/agent/measure/tcp_capacity.h"
#include "engine/agent/measure/web_test.h"
#include "engine/runtime/log.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

uint16_t FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

std::string Output(const std::vector<std::string>& argv, int ms = 120000) {
  test_common::ChildProcess p;
  if (!p.Start(argv, "/dev/null")) return "";
  std::string out = p.ReadAll(ms);
  p.WaitExit(5000);
  return out;
}

std::string Shell(const std::string& command) { return netns::RunOutput(command); }

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BenchPing() {
  if (!netns::IsRoot()) return (void)printf("skip: ping needs root\n");
  if (std::string why = netns::MissingPrerequisite({"ip", "nft", "fping", "vde_switch", "wirefilter"}); !why.empty())
    return (void)printf("skip: ping: %s\n", why.c_str());
  netns::DelayedLink ns;
  if (!ns.Create(20)) return (void)printf("skip: ping: %s\n", ns.error.c_str());
  ns.InNs("nft add table ip t");
  ns.InNs("nft 'add chain ip t in { type filter hook input priority 0; }'");
  ns.InNs("nft add rule ip t in icmp type echo-request numgen inc mod 4 == 0 drop");
  PingTestBlock block{};
  block.enable = 1;
  block.host = ns.peerAddr.c_str();
  block.interval = 20;
  block.durationMs = 200 * 20;
  block.size = 56;
  block.timeout = 1000;
  PingRun run{};
  RunPingTestTask(&block, nullptr, nullptr, &run);
  run.settings = nullptr;
  // fping's own figures, on the same rule (its counter keeps going: 1 in 4 either way).
  const std::string out = Shell("sh -c 'fping -c 200 -p 20 -t 1000 -q " + ns.peerAddr + " 2>&1'");
  double avg = 0;
  int loss = -1, sent = 0, received = 0;
  const size_t at = out.find("%loss = ");
  if (at != std::string::npos) sscanf(out.c_str() + at + 8, "%d/%d/%d%%", &sent, &received, &loss);
  const size_t m = out.find("min/avg/max = ");
  double lo = 0, hi = 0;
  if (m != std::string::npos) sscanf(out.c_str() + m + 14, "%lf/%lf/%lf", &lo, &avg, &hi);
  const double engineAvg = run.average;
  printf("ping 200 at 20 ms, 1 in 4 dropped: engine %.1f ms %d.%d%%, fping %.3f ms %d%%, %.2fx\n", engineAvg,
         run.loss / 10, run.loss % 10, avg, loss, avg > 0 ? engineAvg / avg : 0.0);
  FreePingRun(&run);
}

void BenchDns() {
  if (std::string why = netns::MissingPrerequisite({"dnsmasq", "dig"}); !why.empty())
    return (void)printf("skip: dns: %s\n", why.c_str());
  const uint16_t port = FreePort(SOCK_DGRAM);
  test_common::ChildProcess dnsmasq;
  if (!dnsmasq.Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                      "--port=" + std::to_string(port), "--bind-interfaces", "--no-resolv", "--no-hosts",
                      "--local=/test/", "--host-record=a.test,127.1.1.1", "--user=root"},
                     "/dev/null"))
    return (void)printf("skip: dns: dnsmasq did not start\n");
  SleepMs(300);
  double engine = 0;
  int n = 0;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (DnsTestQuery(nullptr, "a.test", 0x7F000001, port, nullptr, 1000) >= 0) {
      engine += Seconds(t0) * 1000;
      ++n;
    }
  }
  double dig = 0;
  int m = 0;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = Output({"dig", "@127.0.0.1", "-p", std::to_string(port), "a.test", "+tries=1", "+short"});
    (void)t0;
    // dig's own process start dominates wall time; take its reported time instead.
    const std::string stats = Output({"dig", "@127.0.0.1", "-p", std::to_string(port), "a.test", "+tries=1"});
    const size_t q = stats.find("Query time: ");
    if (q != std::string::npos && out.find("127.1.1.1") != std::string::npos) {
      dig += atof(stats.c_str() + q + 12);
      ++m;
    }
  }
  if (n == 0 || m == 0) return (void)printf("skip: dns: no answers\n");
  printf("dns 100 queries: engine %.2f ms, dig %.2f ms (its own count, whole ms), %d/%d answered\n", engine / n,
         dig / m, n, m);
}

struct HttpFiles {
  std::string dir;
  uint16_t port = 0;
  test_common::ChildProcess server;
};

void BenchWeb(HttpFiles* files) {
  if (std::string why = netns::MissingPrerequisite({"curl", "python3"}); !why.empty())
    return (void)printf("skip: web: %s\n", why.c_str());
  const std::string host = "127.0.0.1:" + std::to_string(files->port);
  struct Case {
    const char* name;
    const char* path;
    uint32_t timeout;
  } cases[] = {{"web 1 MB", "/one.bin", 10000}, {"web get 200 MB", "/big.bin", 60000}};
  for (const Case& c : cases) {
    WebTest* test = nullptr;
    if (CreateWebTest(&test, nullptr, host.c_str(), c.path, nullptr, "", "", 1, 100, c.timeout, -1) != 0) continue;
    SetWebTestCount(test, 3);
    StartWebTest(test, 1);
    uint32_t total = 0, connect = 0, find = 0, read = 0, bytes = 0, rate = 0;
    GetWebSummaryLatency(test, &total, &connect, &find, &read);
    GetWebSummarySize(test, &bytes, &rate);
    DeleteWebTest(test);
    const std::string out = Output({"curl", "-s", "-o", "/dev/null", "-w",
                                    "%{time_total} %{time_connect} %{time_starttransfer} %{speed_download}",
                                    "http://" + host + c.path});
    double ct = 0, cc = 0, cf = 0, speed = 0;
    sscanf(out.c_str(), "%lf %lf %lf %lf", &ct, &cc, &cf, &speed);
    if (std::string(c.name) == "web 1 MB") {
      printf("web 1 MB: engine total %u ms, connect %u ms, first byte %u ms; curl total %.1f ms, connect %.1f ms, "
             "first byte %.1f ms; %.2fx\n",
             total, connect, connect + find, ct * 1000, cc * 1000, cf * 1000, ct > 0 ? total / (ct * 1000) : 0.0);
    } else {
      const double engineMbit = static_cast<double>(bytes) * 8 / (total > 0 ? total : 1) / 1000;
      const double curlMbit = speed * 8 / 1e6;
      printf("web get 200 MB: engine %.0f Mbit/s, curl %.0f Mbit/s, %.2fx\n", engineMbit, curlMbit,
             curlMbit > 0 ? engineMbit / curlMbit : 0.0);
    }
  }
}

void BenchFtp(const std::string& root) {
  if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0)
    return (void)printf("skip: ftp: python3-pyftpdlib missing\n");
  test_common::ChildProcess server;
  if (!server.Start({"/usr/bin/python3", SourceDir() + "/test/peers/ftp_server.py", "--root", root, "--user", "u",
                     "--password", "p"},
                    "/dev/null"))
    return (void)printf("skip: ftp: server did not start\n");
  const int port = server.WaitForPort("PORT ");
  if (port <= 0) return (void)printf("skip: ftp: no port\n");
  for (int put = 0; put < 2; ++put) {
    FtpTestHandle* test = nullptr;
    if (CreateFtpTest(&test, nullptr, "127.0.0.1", static_cast<uint16_t>(port), nullptr, "u", "p",
                      put ? nullptr : "big.bin", put ? "up.bin" : nullptr, put ? 200000 : 0, 1, 0, 0, 1, 100,
                      60000, -1) != 0)
      continue;
    SetFtpTestCount(test, 1);
    StartFtpTest(test, 1);
    uint32_t bytes = 0, rate = 0;
    const uint32_t index = 0;
    if (put)
      GetFtpSequenceWrite(test, index, &bytes, nullptr);
    else
      GetFtpSequenceRead(test, index, &bytes, nullptr);
    const FtpSequenceResult row = test->rows != nullptr ? test->rows[0] : FtpSequenceResult{};
    rate = put ? row.writeRate : row.readRate;
    DeleteFtpTest(test);
    const std::string url = "ftp://u:p@127.0.0.1:" + std::to_string(port) + "/" + (put ? "up2.bin" : "big.bin");
    const std::string out = put ? Output({"curl", "-s", "-T", root + "/big.bin", url, "-w", "%{speed_upload}"})
                                : Output({"curl", "-s", "-o", "/dev/null", url, "-w", "%{speed_download}"});
    const double curlMbit = atof(out.c_str()) * 8 / 1e6;
    printf("ftp %s 200 MB: engine %.0f Mbit/s (%u bytes), curl %.0f Mbit/s, %.2fx\n", put ? "put" : "get",
           rate / 1000.0, bytes, curlMbit, curlMbit > 0 ? rate / 1000.0 / curlMbit : 0.0);
  }
  server.Stop();
}

void BenchCapacity() {
  if (!netns::IsRoot()) return (void)printf("skip: tcp capacity needs root\n");
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "iperf3", "python3", "vde_switch", "wirefilter"});
      !why.empty())
    return (void)printf("skip: tcp capacity: %s\n", why.c_str());
  netns::DelayedLink link;
  if (!link.Create(20) || !link.Shape(40)) return (void)printf("skip: tcp capacity: %s\n", link.error.c_str());
  speedfix::SpeedRig rig;
  if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir(), link.name, link.peerAddr))
    return (void)printf("skip: tcp capacity: %s\n", rig.error.c_str());
  TcpCapacityTest* t = nullptr;
  if (CreateTcpCapacityTest(kTcpCapacityDownload, &t, rig.testServer.c_str(), 2000, 1000, 0, 0, 4, 0, 0, 0, 1,
                            -1) != 0)
    return (void)printf("skip: tcp capacity: create failed\n");
  StartTcpCapacityTest(t, 1);
  uint32_t measured = 0;
  GetTcpCapacityMeasured(t, &measured);
  const uint32_t sockets = t->bestSessions;
  DeleteTcpCapacityTest(t);
  speedfix::Iperf3Server server;
  double iperf = 0;
  if (server.Start(link.peerAddr, link.name)) {
    const std::string out = Output({"iperf3", "-c", link.peerAddr, "-p", std::to_string(server.port), "-R",
                                    "-P", "3", "-t", "5", "-J"});
    const size_t end = out.rfind("\"sum_received\"");
    if (end != std::string::npos) iperf = speedfix::JsonNumberAfter(out, end, "bits_per_second") / 1e6;
  }
  printf("tcp capacity 40 Mbit/s RTT 40 ms: engine %.1f Mbit/s over %u sockets, iperf3 -P 3 %.1f Mbit/s, "
         "%.2fx\n",
         measured / 1000.0, sockets, iperf, iperf > 0 ? measured / 1000.0 / iperf : 0.0);
  rig.Stop();
  link.Destroy();
}

}  // namespace

int main() {
  InitLogBuffer(1 << 20);
  BenchPing();
  BenchDns();
  HttpFiles files;
  files.dir = test_common::MakeTempDir("lpa-bench-agent");
  {
    std::ofstream(files.dir + "/one.bin", std::ios::binary) << std::string(1000000, 'o');
    std::ofstream big(files.dir + "/big.bin", std::ios::binary);
    const std::string block(1000000, 'b');
    for (int i = 0; i < 200; ++i) big << block;
  }
  files.port = FreePort(SOCK_STREAM);
  if (files.server.Start({"python3", "-m", "http.server", std::to_string(files.port), "--bind", "127.0.0.1",
                          "--directory", files.dir},
                         "/dev/null")) {
    SleepMs(500);
    BenchWeb(&files);
    files.server.Stop();
  } else {
    printf("skip: web: http.server did not start\n");
  }
  BenchFtp(files.dir);
  test_common::RemoveTempTree(files.dir);
  BenchCapacity();
  return 0;
}
