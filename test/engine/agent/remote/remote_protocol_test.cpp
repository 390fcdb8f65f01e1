// The managing-server exchange against the stand-in, with the engine clock injected (real time
// plus an offset the test moves): authorisation, back-off and grace, pushed settings, instance
// id, task list, completed-task notices, removal, Net Stats, and scripted faults per route.
#include "engine/agent/remote/remote_protocol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/measure/dns_query.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

using test_common::CountOf;
using test_common::EngineLogText;

std::atomic<uint32_t> gOffset{0};
std::atomic<bool> gFrozen{false};  // only the offset moves the clock
uint32_t TestClock() {
  using namespace std::chrono;
  if (gFrozen.load()) return 1000000u + gOffset.load();
  return static_cast<uint32_t>(
             duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
         gOffset.load();
}
void Advance(uint32_t ms) { gOffset += ms; }

std::string Base64(const std::string& text) {
  char out[512];
  Base64EncodeChecked(out, sizeof out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "0|15|id|2|server|pass|interval|count|..." with one speed triple.
std::string Task(const std::string& id, const std::string& type = "1", const std::string& count = "1") {
  return "0|15|" + id + "|" + type + "|127.0.0.1|cA==|0|" + count +
         "|**testserver|N|-|0|-|-|swoa=|swob=|-|speed|Y|";
}

constexpr const char* kParentPassword = "parent-secret";

void NoPost(const char*, const char*) {}

class RemoteProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration directory of the test's own, so that a pushed change is saved there.
    SetConfigDirectory(dir_.path().c_str());
    SetConfigProxyHost("");
    SetConfigProxyPort(0);
    SetConfigProxyUser("");
    SetConfigProxyPassword("");
    SetNetStatCounters(NetStatCounters{});
    gFrozen = false;
    // The statistics' DNS probe stays on loopback: a port nobody serves, refused at once.
    noDns_ = "127.0.0.1:" + std::to_string(test_common::FreeLoopbackPort());
    setenv("LPA_NETSTATS_DNS_NAME", "probe.test", 1);
    setenv("LPA_NETSTATS_DNS_SERVER", noDns_.c_str(), 1);
    test_common::FreshEngineLog(1024 * 1024);
    SetHttpResultLogging(1);
    SetMsClockSourceForTest(TestClock);
    ResetAgentState();
    ResetJqnContext();
    ResetRemoteProtocol();
    SetTaskErrorPoster(NoPost);
    SetConfigAgentName("");
    SetConfigAgentId("probe-1");
    SetReportLogPattern(nullptr);
    char digest[kSha1DigestTextSize];
    MakeSha1Digest(digest, kParentPassword);
    digest_ = digest;
    authFile_ = dir_.path() + "/auth.txt";
    tasksFile_ = dir_.path() + "/tasks.txt";
    WriteFile(authFile_, "status=authgranted\r\njqnid=7\r\njqnname=Order7\r\ninstanceid=inst7\r\n");
    WriteFile(tasksFile_, Task("11") + ";" + Task("12", "2", "2"));
  }
  void TearDown() override {
    server_.reset();
    SetMsClockSourceForTest(nullptr);
    SetTaskErrorPoster(nullptr);
    ResetJqnContext();
    ResetRemoteProtocol();
    ResetAgentState();
    SetConfigAgentName("");
    SetConfigAgentId("");
    unsetenv("LPA_NETSTATS_DNS_NAME");
    unsetenv("LPA_NETSTATS_DNS_SERVER");
  }

  // Starts the stand-in as the parent, with the scripts given.
  void StartParent(const std::vector<std::string>& scripts = {},
                   const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--version", "8.0", "--auth-file", authFile_, "--tasks-file",
                                     tasksFile_, "--parent-digest", digest_};
    for (const std::string& s : scripts) {
      args.push_back("--script");
      args.push_back(s);
    }
    args.insert(args.end(), more.begin(), more.end());
    server_ = std::make_unique<peers::Standin>(args);
    ASSERT_TRUE(server_->ok());
    SetParentServer(server_->hostPort().c_str(), kParentPassword);
  }
  int Count(const std::string& prefix) { return server_->CountRequests(prefix); }
  std::string Requests() {
    std::string all;
    for (const std::string& line : server_->Requests()) all += line + "\n";
    return all;
  }
  // Secrets that must never reach the log or a report.
  void ExpectNoSecrets() {
    const std::string log = EngineLogText();
    EXPECT_EQ(log.find(digest_), std::string::npos);
    EXPECT_EQ(log.find(kParentPassword), std::string::npos);
    EXPECT_EQ(log.find("pass="), std::string::npos);
    EXPECT_EQ(log.find(GetSerialNumberDigest()), std::string::npos);
    if (server_) {
      for (const peers::StandinReport& r : server_->Reports()) {
        EXPECT_EQ(r.body.find(digest_), std::string::npos);
        EXPECT_EQ(r.body.find(kParentPassword), std::string::npos);
      }
    }
  }

  test_common::TempDir dir_{"lpa-remote"};
  std::string digest_, authFile_, tasksFile_, noDns_;
  std::unique_ptr<peers::Standin> server_;
};

TEST_F(RemoteProtocol, AuthorisedTasksCompletedAndNetStats) {
  WriteFile(authFile_, "status=authgranted\r\njqnid=7\r\njqnname=Order7\r\ninstanceid=inst7\r\n"
                       "netstatsnow=yes\r\nrunserver=ao\r\nwaitfor=30\r\n");
  StartParent();
  AuthTimer();
  const RemoteAuthState& auth = GetRemoteAuthState();
  EXPECT_EQ(auth.authorised, 1);
  EXPECT_EQ(IsAgentGranted(), 1);
  EXPECT_EQ(GetAgentInstanceId(), "inst7");
  EXPECT_EQ(GetRemoteServerMode(), 1u);
  EXPECT_EQ(auth.authIntervalMs, 30000u);
  EXPECT_TRUE(GetJqnContext().flags.load() & JQN_FLAG_REFRESH);
  // Net Stats went out on the 200 because the reply asked for it.
  std::vector<peers::StandinReport> reports = server_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("plugin=satellite"), std::string::npos);
  EXPECT_NE(reports[0].body.find("satellite.netupsec="), std::string::npos);

  EXPECT_EQ(RefreshTasks("probe"), 1);
  EXPECT_EQ(CountStoredTasks(), 2);
  EXPECT_EQ(GetRemoteAgentStatus(), 2u);
  EXPECT_EQ(Count("/tallyrun/jqn/getinstanceid"), 0);  // authorised: the id came with the reply
  ASSERT_EQ(Count("/tallyrun/jqn/tasks?instanceid=inst7&computerid="), 1);

  // The finite task has run out: the next authorisation lists it at 0, the refresh reports it.
  TestDefinition* finite = FindTask("12");
  ASSERT_NE(finite, nullptr);
  finite->spec.runsDone = 2;
  finite->spec.remaining = 0;
  Advance(30000);
  AuthTimer();
  EXPECT_EQ(Count("/tallyrun/jqn/drovikconfig"), 2);
  EXPECT_NE(Requests().find("&tasklist=12:0,,&type=lpb"), std::string::npos);
  EXPECT_EQ(RefreshTasks("probe"), 1);
  EXPECT_EQ(Count("/tallyrun/jqn/testcompleted?instanceid=inst7&testid=12"), 1);

  // Removal: the parent confirms, the task manager is asked to stop.
  SetTaskManagerUninstallRequest(1);
  RefreshTasks("probe");
  EXPECT_EQ(Count("/tallyrun/admin/jqninstremove?instanceid=inst7"), 1);
  EXPECT_EQ(GetTaskManagerUninstallRequest(), 2);
  EXPECT_EQ(GetTaskManagerStopRequest(), 1);
  SendLogout();
  SendFinished();
  EXPECT_EQ(Count("/tallyrun/jqn/logout?instanceid=inst7"), 1);
  EXPECT_EQ(Count("/tallyrun/jqn/finished?instanceid=inst7"), 1);
  ExpectNoSecrets();
}

TEST_F(RemoteProtocol, BackoffGrowsTo180Seconds) {
  StartParent({"drovikconfig=status=500"});
  std::vector<uint32_t> sent;
  const uint32_t start = TestClock();
  for (int second = 0; second < 800 && sent.size() < 5; ++second) {
    int before = Count("/tallyrun/jqn/drovikconfig");
    AuthTimer();
    if (Count("/tallyrun/jqn/drovikconfig") > before) sent.push_back((TestClock() - start) / 1000);
    Advance(1000);
  }
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1] - sent[0], 60u);
  EXPECT_EQ(sent[2] - sent[1], 120u);
  EXPECT_EQ(sent[3] - sent[2], 180u);
  EXPECT_EQ(sent[4] - sent[3], 180u);
  EXPECT_EQ(GetRemoteAuthState().authorised, 0);
}

TEST_F(RemoteProtocol, GraceAfterGrantedThenDeauthorise) {
  StartParent({"drovikconfig=default|status=500|close|body=<html>gateway</html>|delay=10;status=503|"
               "status=404|default"});
  EXPECT_EQ(RequestAuthorisation(), 1);
  EXPECT_EQ(RefreshTasks("probe"), 1);
  ASSERT_EQ(CountStoredTasks(), 2);
  for (int failure = 1; failure <= 4; ++failure) {
    EXPECT_EQ(RequestAuthorisation(), 0) << failure;
    EXPECT_EQ(GetRemoteAuthState().authorised, 1) << failure;
    ApplyPendingTaskDeletion();
    EXPECT_EQ(CountStoredTasks(), 2) << failure;  // failures keep the tasks
  }
  EXPECT_NE(EngineLogText().find("Invalid authorisation response - possibly from the gateway"),
            std::string::npos);
  EXPECT_EQ(RequestAuthorisation(), 0);  // the fifth
  EXPECT_EQ(GetRemoteAuthState().authorised, 0);
  EXPECT_EQ(GetAgentInstanceId(), "");
  EXPECT_EQ(IsStopAllSet(), 1);
  EXPECT_EQ(CountStoredTasks(), 2);
  ApplyPendingTaskDeletion();  // the next pass
  EXPECT_EQ(CountStoredTasks(), 0);
  EXPECT_EQ(RequestAuthorisation(), 1);
  EXPECT_EQ(GetRemoteAuthState().authorised, 1);
}

TEST_F(RemoteProtocol, StatusWaitAndIntervals) {
  StartParent({"drovikconfig=default|body=status=authwait\\r\\nwaitfor=0\\r\\n"});
  AuthTimer();
  ASSERT_EQ(GetRemoteAuthState().authorised, 1);
  Advance(60000);
  AuthTimer();
  EXPECT_EQ(GetRemoteAuthState().authorised, 0);  // authwait: an answer, but not granted
  EXPECT_EQ(GetRemoteAuthState().statusText, "authwait");
  EXPECT_TRUE(GetJqnContext().flags.load() & JQN_FLAG_DELETE_ALL);
  EXPECT_EQ(GetRemoteAuthState().authIntervalMs, 0u);
  // An interval of 0 counts as 60 s.
  Advance(59000);
  AuthTimer();
  EXPECT_EQ(Count("/tallyrun/jqn/drovikconfig"), 2);
  Advance(1000);
  AuthTimer();
  EXPECT_EQ(Count("/tallyrun/jqn/drovikconfig"), 3);
}

TEST_F(RemoteProtocol, TaskHashEqualAndChanged) {
  StartParent();
  RequestAuthorisation();
  RefreshTasks("probe");
  ASSERT_EQ(AreTasksLoaded(), 1);
  GetJqnContext().flags &= static_cast<uint8_t>(~JQN_FLAG_REFRESH);
  RequestAuthorisation();  // same list, same hash
  EXPECT_EQ(AreTasksLoaded(), 1);
  EXPECT_FALSE(GetJqnContext().flags.load() & JQN_FLAG_REFRESH);
  WriteFile(tasksFile_, Task("11"));
  RequestAuthorisation();
  EXPECT_EQ(AreTasksLoaded(), 0);
  EXPECT_TRUE(GetJqnContext().flags.load() & JQN_FLAG_REFRESH);
  RefreshTasks("probe");
  EXPECT_EQ(CountStoredTasks(), 1);
  EXPECT_EQ(FindTask("12"), nullptr);
}

TEST_F(RemoteProtocol, PushedParentAndAdminPassword) {
  peers::Standin second({"--version", "8.0", "--auth-file", authFile_});
  ASSERT_TRUE(second.ok());
  StartParent();
  // c1 naming the same host, port and password changes nothing.
  const std::string same = Base64(server_->hostPort() + ",?" + kParentPassword);
  WriteFile(authFile_, "status=authgranted\r\nc1=" + same + "\r\nc2=" + Base64("admin-pw") + "\r\n");
  ASSERT_EQ(RequestAuthorisation(), 1);
  EXPECT_EQ(GetRemoteAuthState().authorised, 1);
  char adminDigest[kSha1DigestTextSize];
  MakeSha1Digest(adminDigest, "admin-pw");
  EXPECT_STREQ(QVRAGetConfig()->adminPassword, adminDigest);
  // A short c1 changes nothing either.
  WriteFile(authFile_, "status=authgranted\r\nc1=" + Base64("h,") + "\r\nc2=\r\n");
  ASSERT_EQ(RequestAuthorisation(), 1);
  EXPECT_EQ(GetRemoteAuthState().authorised, 1);
  EXPECT_STREQ(QVRAGetConfig()->adminPassword, "");  // c2 empty clears it
  // A new port: de-authorised, saved, and the next request goes to the new parent.
  WriteFile(authFile_, "status=authgranted\r\nc1=" + Base64(second.hostPort() + ",?" + kParentPassword) + "\r\n");
  ASSERT_EQ(RequestAuthorisation(), 1);
  EXPECT_EQ(GetRemoteAuthState().authorised, 0);
  EXPECT_EQ(QVRAGetConfig()->serverPort, second.port());
  ConfigRecord saved{};
  std::string image = test_common::ReadFile(dir_.path() + "/lumoprobe.cfg");
  ASSERT_GE(image.size(), static_cast<size_t>(CONFIG_RECORD_SIZE));
  DecodeConfigRecord(reinterpret_cast<const uint8_t*>(image.data()), &saved);
  EXPECT_EQ(saved.serverPort, second.port());
  RequestAuthorisation();
  EXPECT_EQ(second.CountRequests("/tallyrun/jqn/drovikconfig"), 1);
  const std::string log = EngineLogText();
  EXPECT_EQ(log.find(same), std::string::npos);
  EXPECT_EQ(log.find("admin-pw"), std::string::npos);
  ExpectNoSecrets();
}

TEST_F(RemoteProtocol, ForbiddenInstanceIdGoesBackgroundManaged) {
  StartParent({}, {"--parent-digest", "0000000000000000000000000000000000000000"});
  EXPECT_EQ(RefreshTasks("probe"), 0);
  EXPECT_EQ(GetRemoteAuthState().backgroundManaged, 1);
  EXPECT_EQ(Count("/tallyrun/jqn/tasks"), 0);
  EXPECT_NE(EngineLogText().find("Switching to background managed mode"), std::string::npos);
  ExpectNoSecrets();
}

TEST_F(RemoteProtocol, NotAuthorisedGetsInstanceIdFirst) {
  StartParent();
  EXPECT_EQ(RefreshTasks("probe"), 1);
  EXPECT_EQ(GetAgentInstanceId(), "inst0001");
  EXPECT_EQ(Count("/tallyrun/jqn/getinstanceid?pass=" + digest_ + "&agentname=probe"), 1);
  EXPECT_EQ(CountStoredTasks(), 2);
  // Within the hour the id is not fetched again.
  Advance(3599000);
  RefreshTasks("probe");
  EXPECT_EQ(Count("/tallyrun/jqn/getinstanceid"), 1);
  Advance(1000);
  RefreshTasks("probe");
  EXPECT_EQ(Count("/tallyrun/jqn/getinstanceid"), 2);
  ExpectNoSecrets();
}

TEST_F(RemoteProtocol, NamesAreEncodedIntoOneRequestLine) {
  StartParent();
  SetConfigAgentName("my agent\r\nX-Bad: 1");
  RequestAuthorisation();
  SendLogout();
  RefreshTasks("my agent");
  int jqn = 0;
  for (const std::string& line : server_->Requests()) {
    EXPECT_EQ(line.find(' ', line.find(' ') + 1), std::string::npos) << line;
    if (line.find("/tallyrun/jqn/") == std::string::npos) continue;
    if (line.find("/jqn/logout") != std::string::npos) continue;  // carries the instance id only
    ++jqn;
    EXPECT_NE(line.find("legagent=my%20agent%0D%0AX-Bad%3A%201"), std::string::npos) << line;
  }
  EXPECT_EQ(jqn, 2);
  EXPECT_EQ(Count("/tallyrun/jqn/logout"), 1);
}

TEST_F(RemoteProtocol, ReportLogMustBeOneFileName) {
  StartParent();
  struct Case {
    const char* pattern;
    bool kept;
  } cases[] = {{"../x", false}, {"..", false}, {"a/b", false}, {"%Y%m%d.log", true}, {".", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    WriteFile(authFile_, std::string("status=authgranted\r\nreportlog=") + c.pattern + "\r\n");
    RequestAuthorisation();
    EXPECT_EQ(GetReportLogPattern().empty(), !c.kept);
  }
  WriteFile(authFile_, "status=authgranted\r\n");
  RequestAuthorisation();
  EXPECT_TRUE(GetReportLogPattern().empty());  // no line: no report log
}

TEST_F(RemoteProtocol, RouteFaultsKeepTasks) {
  StartParent({"tasks=default|close|body=garbage|status=500|delay=3000;default|default",
               "testcompleted=close"});
  RequestAuthorisation();
  ASSERT_EQ(RefreshTasks("probe"), 1);
  ASSERT_EQ(CountStoredTasks(), 2);
  for (int fault = 0; fault < 3; ++fault) {
    EXPECT_EQ(RefreshTasks("probe"), 0) << fault;
    EXPECT_EQ(CountStoredTasks(), 2) << fault;
  }
  // A stall: the clock moves past the request's time-out while the parent holds the answer.
  std::thread bump([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Advance(61000);
  });
  EXPECT_EQ(RefreshTasks("probe"), 0);
  bump.join();
  EXPECT_EQ(CountStoredTasks(), 2);
  // Back to normal; a dropped completion notice is harmless.
  FindTask("12")->spec.remaining = 0;
  EXPECT_EQ(RefreshTasks("probe"), 1);
  EXPECT_EQ(CountStoredTasks(), 2);
}

TEST_F(RemoteProtocol, AuthRouteFaultsBackOff) {
  StartParent({"drovikconfig=default|close|delay=3000;default|body=nothing=here|default"});
  AuthTimer();
  ASSERT_EQ(GetRemoteAuthState().authorised, 1);
  RefreshTasks("probe");
  std::thread bump;
  for (int fault = 0; fault < 3; ++fault) {
    Advance(200000);  // past any back-off
    if (fault == 1) {
      bump = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Advance(61000);
      });
    }
    AuthTimer();
    if (bump.joinable()) bump.join();
    EXPECT_TRUE(GetRemoteAuthState().backingOff) << fault;
    EXPECT_EQ(GetRemoteAuthState().authorised, 1) << fault;  // within the grace
    EXPECT_EQ(CountStoredTasks(), 2) << fault;
  }
  Advance(200000);
  AuthTimer();
  EXPECT_FALSE(GetRemoteAuthState().backingOff);
}

TEST_F(RemoteProtocol, InstanceIdRouteFaults) {
  StartParent({"getinstanceid=default|close|body=this-reply-is-far-too-long-for-an-id|status=500|default"});
  ASSERT_EQ(RefreshTasks("probe"), 1);
  ASSERT_EQ(CountStoredTasks(), 2);
  for (int fault = 0; fault < 3; ++fault) {
    Advance(3600000);  // the id is due again
    RefreshTasks("probe");
    EXPECT_EQ(CountStoredTasks(), 2) << fault;
    EXPECT_EQ(GetAgentInstanceId(), "inst0001") << fault;  // a long body is not an id
  }
  Advance(3600000);
  EXPECT_EQ(RefreshTasks("probe"), 1);
  EXPECT_EQ(GetRemoteAuthState().backgroundManaged, 0);
}

int32_t Ignore(const char*, int32_t, void*, HttpRequest*) { return 0; }

TEST_F(RemoteProtocol, ParentListenerDownAndBack) {
  StartParent();
  AuthTimer();
  ASSERT_EQ(GetRemoteAuthState().authorised, 1);
  ASSERT_EQ(HttpGetWhole("127.0.0.1", static_cast<uint16_t>(server_->port()),
                         "/_standin/down?ms=1500", Ignore, nullptr),
            200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Advance(60000);
  AuthTimer();  // refused: a failure within the grace, backing off
  EXPECT_TRUE(GetRemoteAuthState().backingOff);
  EXPECT_EQ(GetRemoteAuthState().authorised, 1);
  ASSERT_TRUE(test_common::WaitForLoopbackPort(server_->port(), 5000));
  Advance(60000);
  AuthTimer();
  EXPECT_FALSE(GetRemoteAuthState().backingOff);
  EXPECT_EQ(Count("/tallyrun/jqn/drovikconfig"), 2);  // the same stand-in, its log kept
}

TEST_F(RemoteProtocol, AuthThreadAndDebugText) {
  StartParent();
  ASSERT_EQ(StartAuthThread(), 1);
  EXPECT_EQ(StartAuthThread(), 0);  // one at a time
  for (int i = 0; i < 100 && Count("/tallyrun/jqn/drovikconfig") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  StopAuthThread();
  EXPECT_EQ(Count("/tallyrun/jqn/drovikconfig"), 1);
  SendDebugText("line one\r\nline two");
  EXPECT_EQ(Count("/debug/line%20one--line%20two"), 1);
}

// dnsmasq on a loopback port of its own as the probe's resolver.
class Dnsmasq {
 public:
  Dnsmasq() {
    port_ = test_common::FreeLoopbackPort();
    if (port_ <= 0 || access("/usr/sbin/dnsmasq", X_OK) != 0) return;
    ok_ = process_.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                          "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                          "--port=" + std::to_string(port_), "--address=/probe.test/127.0.0.9",
                          "--user=root", "--pid-file="});
  }
  void Stop() { process_.Stop(); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  test_common::ChildProcess process_;
  int port_ = 0;
  bool ok_ = false;
};

TEST_F(RemoteProtocol, NetStatsProbeWithDnsmasqUpAndStopped) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok());
  gFrozen = true;
  setenv("LPA_NETSTATS_DNS_NAME", "probe.test", 1);
  setenv("LPA_NETSTATS_DNS_SERVER", ("127.0.0.1:" + std::to_string(dns.port())).c_str(), 1);
  uint16_t port = 0;
  EXPECT_EQ(GetNetStatsDnsServer(&port), 0x7F000001u);
  EXPECT_EQ(port, dns.port());
  // Wait (bounded) until dnsmasq answers.
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = DNSQuery(nullptr, "probe.test", 0x7F000001u, nullptr, 500, static_cast<uint16_t>(dns.port())) >= 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up);
  NetStatsSample(0);  // first sample: starts the block
  Advance(10000);
  NetStatsSample(0);  // no reply from the parent, but the resolver answers: up
  NetStatCounters c = GetNetStatCounters();
  EXPECT_EQ(c.upMs / 1000, 10u);
  EXPECT_EQ(c.downMs, 0u);
  EXPECT_EQ(c.otherMs / 1000, 10u);
  dns.Stop();
  Advance(5000);
  NetStatsSample(0);  // resolver gone: down
  c = GetNetStatCounters();
  EXPECT_EQ(c.downMs / 1000, 5u);
  Advance(2000);
  NetStatsSample(404);
  c = GetNetStatCounters();
  EXPECT_EQ(c.http4xxMs / 1000, 2u);
  EXPECT_EQ(c.upMs / 1000, 12u);
  EXPECT_NE(EngineLogText().find("Net stats: Up time=12s, Down time=5s (Qos=70%)"), std::string::npos);
}

TEST(RemoteProtocolText, AuthExtraAndDisplayId) {
  ResetRemoteProtocol();
  SetAuthExtra(1, 1, 1);
  EXPECT_EQ(GetRemoteAuthState().extra, "&agents=no&server=ao&autopermit=yes");
  SetAuthExtra(0, 2, 0);
  EXPECT_EQ(GetRemoteAuthState().extra, "&agents=yes&server=no&autopermit=no");
  SetAuthExtra(0, 0, 0);
  EXPECT_EQ(GetRemoteAuthState().extra, "&agents=yes&server=full&autopermit=no");
  ResetRemoteProtocol();
}

}  // namespace
