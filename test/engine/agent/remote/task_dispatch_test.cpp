// The dispatcher's agent-only entries (web, FTP, DNS, ping, PLC) from a task record's text to the
// reports the stand-in receives: every task of the table runs at once against real peers, each
// report is found by its task's "vx*case=" extra. An empty or "CLIENT" ping host and DNS name go
// to the task's test server host; failing peers give the test's own failure report.
//
// The whole file runs in a network namespace of its own (loopback only), so the peers that need
// their fixed ports (DNS 53, PLC 20020) can have them.
#include "engine/agent/remote/task_runner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/temp_dir.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/peers/standin.h"

namespace {

bool gPrivateNet = false;
std::string gNoNet;

// Moves the process (its main thread, before any other starts) into a new network namespace
// with loopback up.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      gNoNet = "needs root for a network namespace of its own";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      gNoNet = "unshare(CLONE_NEWNET) failed";
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    if (!up) gNoNet = "cannot bring loopback up";
    gPrivateNet = up;
  }
};
::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

int32_t Admit(TestDefinition*) { return 1; }

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// Counts the ICMP echo requests per destination seen on loopback while it lives.
class EchoRequestCounter {
 public:
  EchoRequestCounter() {
    fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~EchoRequestCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int To(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_[address];
  }

 private:
  void Loop() {
    uint8_t packet[2048];
    for (int turns = 0; turns < 6000 && !stop_; ++turns) {  // at most 10 minutes
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n < 28) continue;
      size_t header = 4u * (packet[0] & 0x0F);
      if (static_cast<size_t>(n) < header + 8 || packet[header] != 8) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, packet + 16, text, sizeof text);
      std::lock_guard<std::mutex> guard(lock_);
      ++counts_[text];
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, int> counts_;
};

struct Case {
  const char* name;  // also the task id and its "vx*case=" extra: digits and A-F only
  std::string triple;
  const char* testServer;  // the record's test server field
  const char* plugin;      // the report's plug-in key; "" when no report must come
  int reports;             // of that plug-in for this task
  std::map<std::string, std::string> keys;  // decoded values every one of them carries
  const char* pingedHost;  // ping: echo requests must have gone there
};

class TaskDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gPrivateNet) GTEST_SKIP() << gNoNet;
    InitLogBuffer(1 << 20);
    ResetJqnContext();
    SetStopAll(0);
    SetTaskAdmitForTest(Admit);
  }
  void TearDown() override {
    SetTaskAdmitForTest(nullptr);
    SetStopAll(0);
    ResetJqnContext();
  }
};

// "0|15|id|type|test server|password|interval|count|report server|..." with the case's triple.
std::string Record(const Case& c, const std::string& report) {
  return std::string("0|15|") + c.name + "|2|" + c.testServer + "|cGFzcw==|60000|1|" + report +
         "|Y|-|42|vx*case=" + c.name + "|-|swoa=|swob=|-|" + c.triple;
}

TEST_F(TaskDispatch, RecordTextsToReportsOfEachEntry) {
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  SetParentServer(standin.hostPort().c_str(), nullptr);
  measurepeers::PythonPeer dns("dns_hostile.py", {"--mode", "good", "--bind", "127.0.0.1", "--port", "53"});
  measurepeers::PythonPeer web("web_page_server.py", {"--bind", "127.0.0.1", "--port", "0"});
  measurepeers::PythonPeer plc("plc_server.py", {"--bind", "127.0.0.1", "--port", "20020"});
  measurepeers::PythonPeer lossyPlc("plc_server.py", {"--bind", "127.0.0.2", "--port", "20020", "--drop", "10,11,12"});
  std::string root = test_common::MakeTempDir("lpa-dispatch-ftp");
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(test_common::WriteFile(root + "/g.bin", std::string(5000, 'g')));
  measurepeers::PythonPeer ftp("ftp_server.py", {"--root", root, "--bind", "127.0.0.1", "--port", "0"},
                               "/usr/bin/python3");
  // The active-mode session gets a server of its own: the peer now and then leaves a passive
  // transfer of another session waiting while an active one runs beside it.
  measurepeers::PythonPeer activeFtp("ftp_server.py", {"--root", root, "--bind", "127.0.0.1", "--port", "0"},
                                     "/usr/bin/python3");
  ASSERT_TRUE(dns.ok() && web.ok() && plc.ok() && lossyPlc.ok() && ftp.ok() && activeFtp.ok());
  const std::string webPort = std::to_string(web.port);
  const auto ftpBase = [](int port) {
    return "ftp|Y|host=127.0.0.1#port=" + std::to_string(port) + "#usercode=u#count=1#timeout=8000#";
  };
  const std::string plcBase = "#payloadsize=20#packetrate=2#totalpackets=200#consolidationinterval=100#lossdistributionwindow=10|";

  const std::vector<Case> cases = {
      // Ping: one minute at 20 s; the host goes to the test server host unless it names one.
      {"11", "ping|Y|host=CLIENT#duration=1#interval=20000#timeout=2000#size=56|", "127.0.0.3:1", "ping", 1,
       {{"ping.loss", "0.0"}}, "127.0.0.3"},
      {"12", "ping|Y|host=#duration=1#interval=20000#timeout=2000|", "127.0.0.5:1", "ping", 1,
       {{"ping.loss", "0.0"}}, "127.0.0.5"},
      {"13", "ping|Y|host=nosuch.invalid#duration=1#interval=20000|", "127.0.0.3:1", "ping", 1,
       {{"ping.loss", "100.0"}}, nullptr},
      // DNS: one query (interval 0) to the server of "host=".
      {"21", "dnsns|Y|name=CLIENT#host=127.0.0.1#duration=1#interval=0#timeout=2000|", "127.0.0.6:1", "dnsns", 1,
       {{"dnsns.qname", "127.0.0.6"}, {"dnsns.failure", "0.0"}}, nullptr},
      {"22", "dnsns|Y|name=#host=127.0.0.1#duration=1#interval=0#timeout=2000|", "127.0.0.7:1", "dnsns", 1,
       {{"dnsns.qname", "127.0.0.7"}, {"dnsns.failure", "0.0"}}, nullptr},
      {"23", "dnsns|Y|name=a.test#host=127.0.0.1#duration=1#interval=0#timeout=2000|", "127.0.0.6:1",
       "dnsns", 1, {{"dnsns.qname", "a.test"}, {"dnsns.failure", "0.0"}}, nullptr},
      // The connect check (TCP to port 53) fails against a UDP-only server: the test ends failed
      // without a report.
      {"25", "dnsns|Y|name=a.test#host=127.0.0.1#duration=1#interval=0#timeout=2000#check=Y|", "127.0.0.6:1",
       "", 0, {}, nullptr},
      {"24", "dnsns|Y|name=a.test#host=127.0.0.2#duration=1#interval=0#timeout=2000|", "127.0.0.6:1", "dnsns", 1,
       {{"dnsns.failure", "100.0"}}, nullptr},  // nobody on 127.0.0.2:53
      // Web: the page server's port from "port=", one fetch.
      {"31", "web|Y|host=127.0.0.1#port=" + webPort + "#url=/p.html#count=1#timeout=5000|", "127.0.0.3:1", "web", 1,
       {{"web.failure", "0"}, {"web.url", "/p.html"}, {"web.pagesize", "100"}}, nullptr},
      {"32", "web|Y|host=127.0.0.1#port=" + webPort + "#url=/e#count=1#timeout=5000|", "127.0.0.3:1", "web", 1,
       {{"web.failure", "100"}}, nullptr},
      // FTP: "putfile=2" sends 2 x 1000 bytes; passive and active data connections.
      {"41", ftpBase(ftp.port) + "password=p#mode=passive#putfile=2#getfile=g.bin|", "127.0.0.3:1", "ftp", 1,
       {{"ftp.failure", "0"}, {"ftp.getput", "PUT ftpdata-2kB then GET g.bin"}, {"ftp.kbwrite", "2000"},
        {"ftp.kbread", "5000"}}, nullptr},
      {"42", ftpBase(activeFtp.port) + "password=p#mode=active#getfile=g.bin|", "127.0.0.3:1", "ftp", 1,
       {{"ftp.failure", "0"}, {"ftp.getput", "GET g.bin"}, {"ftp.kbread", "5000"}}, nullptr},
      {"43", ftpBase(ftp.port) + "password=wrong#mode=passive#getfile=g.bin|", "127.0.0.3:1", "ftp", 1,
       {{"ftp.failure", "100"}}, nullptr},
      {"44", "ftp|Y|host=127.0.0.1#port=70000#count=1#getfile=g.bin|", "127.0.0.3:1", "", 0, {}, nullptr},
      // PLC: 200 packets in intervals of 100 give two reports; a lossy server; nobody there.
      {"51", "plc|Y|target=127.0.0.1" + plcBase, "127.0.0.3:1", "plc", 2,
       {{"plc.lostpackets", "0"}, {"plc.echopackets", "0"}}, nullptr},
      {"52", "plc|Y|target=127.0.0.2" + plcBase, "127.0.0.3:1", "plc", 2,
       {{"plc.lostpackets", "3"}, {"plc.contlostpackets", "3"}}, nullptr},
      {"53", "plc|Y|target=127.0.0.4" + plcBase, "127.0.0.3:1", "", 0, {}, nullptr},
      // Blocks the tests refuse: no report (and a log line).
      {"33", "web|Y|host=#url=/p.html#count=1|", "127.0.0.3:1", "", 0, {}, nullptr},
      {"26", "dnsns|Y|name=a.test#host=127.0.0.1#interval=0#timeout=70000|", "127.0.0.3:1", "", 0, {}, nullptr},
      // Disabled: nothing runs.
      {"61", "web|N|host=127.0.0.1#port=" + webPort + "#count=1|", "127.0.0.3:1", "", 0, {}, nullptr},
  };

  std::vector<TestDefinition*> tasks;
  for (const Case& c : cases) {
    TestDefinition* task = CreateTestDefinition();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(ParseTaskRecord(Record(c, standin.hostPort()).c_str(), &task->spec, 1), 1) << c.name;
    SyncTaskContext(task);
    ASSERT_NE(task->spec.steps[0], 0u) << c.name;
    tasks.push_back(task);
  }
  EchoRequestCounter echoes;
  const auto start = std::chrono::steady_clock::now();
  for (TestDefinition* task : tasks) ASSERT_EQ(StartTaskRun(task, 1), 1);
  for (int i = 0; i < 1800 && GetJqnContext().runsInProgress.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(GetJqnContext().runsInProgress.load(), 0u) << "runs still going after 180 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));

  // Reports by case; error reports apart.
  std::map<std::string, std::vector<std::map<std::string, std::string>>> byCase;
  std::vector<std::string> errors;
  for (const peers::StandinReport& r : standin.Reports()) {
    std::map<std::string, std::string> keys = measurepeers::ReportKeys(r.body);
    if (keys["plugin"] == "error") {
      errors.push_back(Decode(r.body));
      continue;
    }
    ASSERT_TRUE(keys.count("vx*case")) << r.body.substr(0, 300);
    for (auto& kv : keys) kv.second = Decode(kv.second);
    byCase[keys["vx*case"]].push_back(keys);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& reports = byCase[c.name];
    ASSERT_EQ(static_cast<int>(reports.size()), c.reports);
    for (const auto& keys : reports) {
      EXPECT_EQ(keys.at("plugin"), c.plugin);
      for (const auto& [key, value] : c.keys) {
        ASSERT_TRUE(keys.count(key)) << key;
        EXPECT_EQ(keys.at(key), value) << key;
      }
    }
    if (c.pingedHost != nullptr) {
      EXPECT_EQ(echoes.To(c.pingedHost), 3) << "echo requests to " << c.pingedHost;  // 0, 20 and 40 s
    }
  }
  // Ping's own error report for the target that did not resolve (plug-in 4096, code 1); nothing
  // else failed in a way that posts one.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("error.code=268435457"), std::string::npos) << errors[0].substr(0, 400);
  EXPECT_NE(errors[0].find("nosuch.invalid"), std::string::npos) << errors[0].substr(0, 400);
  // The stored file shows the put size in bytes.
  struct stat info{};
  ASSERT_EQ(stat((root + "/ftpdata-2kB").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 2000);

  for (TestDefinition* task : tasks) {
    EXPECT_EQ(task->spec.runsDone, 1u);
    FreeTestDefinition(task);
  }
  test_common::RemoveTempTree(root);
}

// Numbers 5-9 run the agent-only tests now; above 13 nothing runs.
TEST(TaskDispatchTable, AgentOnlyEntriesAreTheTests) {
  const struct {
    uint32_t plugin;
    TaskPluginEntry entry;
  } rows[] = {{PLUGIN_WEB, RunWebTestTask},   {PLUGIN_FTP, RunFtpTestTask},
              {PLUGIN_DNS, RunDnsTestTask},   {PLUGIN_PING, RunPingTestTask},
              {PLUGIN_PLC, TestPLC}};
  for (const auto& row : rows) EXPECT_EQ(GetTaskPluginEntry(row.plugin), row.entry) << row.plugin;
  EXPECT_EQ(GetTaskPluginEntry(kTaskPluginCount), nullptr);
}

}  // namespace
