// `lpa-server --remote-agent` end to end: the program as a child against the stand-in managing
// server, and for speed and capacity tasks a second stand-in as the test-server front with the
// project's TCP speed and UDP capacity servers (an `lpa-server`) behind it. Timed cases read the
// agent's own "Running task" lines (engine milliseconds) and the arrival of its log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/codec.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
const std::string kSecret = "e2e-Secret-4711";
// SHA-1 of the task password "p" (the records carry it as Base64 "cA==").
const std::string kTaskPassDigest = "516B9783FCA517EECBD1D064DA2D165310B19759";
const std::vector<std::string> kLimits = {"--xfer", "100000000000", "--capacity-maxbw", "4000000000",
                                          "--capacity-maxpps", "4000000", "--capacity-maxxfer",
                                          "4000000000"};

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::string temp = path + ".new";
  std::ofstream(temp, std::ios::trunc) << text;
  chmod(temp.c_str(), mode);
  rename(temp.c_str(), path.c_str());  // the stand-ins never read half a file
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A task record: 15 header fields, then the plug-in triples.
std::string Record(const std::string& id, const std::string& server, uint32_t intervalMs,
                   const std::string& extra, const std::string& triples) {
  return "0|15|" + id + "|1|" + server + "|cA==|" + std::to_string(intervalMs) +
         "|1|**testserver|N|-|0|" + extra + "|-|swoa=|swob=|-|" + triples;
}

// lpa-server with its TCP speed and UDP capacity servers, its own parent stand-in, and the
// stand-in front whose configuration names their ports.
struct TestServers {
  std::unique_ptr<peers::Standin> parent;
  test_common::ChildProcess server;
  std::unique_ptr<peers::Standin> front;
  std::string error;

  bool Start() {
    parent = std::make_unique<peers::Standin>(kLimits);
    if (!parent->ok()) return Fail("the servers' parent stand-in did not start");
    if (!server.Start({kProgram, "--parent", parent->hostPort(), "--address", "127.0.0.1",
                       "--web-port", "0", "--download-port", "0", "--upload-port", "0",
                       "--capacity-port", "0"},
                      parent->stateDir() + "/server.err"))
      return Fail("lpa-server did not start");
    const std::string heads = server.WaitUntilLine("READY", 15000);
    int d = test_common::ListenPort(heads, "speed.download");
    int u = test_common::ListenPort(heads, "speed.upload");
    int c = test_common::ListenPort(heads, "capacity.port");
    if (d == 0 || u == 0 || c == 0) return Fail("lpa-server did not report its ports: " + heads);
    std::vector<std::string> args = kLimits;
    for (const std::string& w :
         {std::string("--download-port"), std::to_string(d), std::string("--upload-port"),
          std::to_string(u), std::string("--capacity-port"), std::to_string(c),
          std::string("--plugins"), std::string("speed,capacity"), std::string("--jqnpass"),
          kTaskPassDigest}) {
      args.push_back(w);
    }
    front = std::make_unique<peers::Standin>(args);
    if (!front->ok()) return Fail("the front stand-in did not start");
    return true;
  }
  ~TestServers() {
    server.Stop();
    front.reset();
    parent.reset();
  }

 private:
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

struct Line {
  double at;  // seconds since the agent started
  std::string text;
};

// One agent with its managing stand-in.
class Agent {
 public:
  // managingArgs: extra stand-in options (scripts); authExtra: more auth reply lines.
  explicit Agent(const std::string& name, const std::vector<std::string>& managingArgs = {},
                 const std::string& authExtra = "")
      : dir_(name) {
    tasksPath_ = dir_.path() + "/tasks.txt";
    Write(tasksPath_, "");
    Write(dir_.path() + "/auth.txt",
          "status=authgranted\r\njqnid=J1\r\njqnname=e2e\r\ninstanceid=inst0001\r\nwaitfor=2\r\n" +
              authExtra);
    std::vector<std::string> args = {"--tasks-file", tasksPath_, "--auth-file",
                                     dir_.path() + "/auth.txt", "--version", "8.1a", "--jqnpass",
                                     kTaskPassDigest};
    args.insert(args.end(), managingArgs.begin(), managingArgs.end());
    managing = std::make_unique<peers::Standin>(args);
  }
  ~Agent() {
    child_.Stop();
    managing.reset();
  }

  void SetTasks(const std::vector<std::string>& records) {
    std::string text;
    for (const std::string& r : records) text += (text.empty() ? "" : ";") + r;
    Write(tasksPath_, text + "\n");
  }

  bool Start() {
    if (!managing->ok()) return false;
    std::string settings = dir_.path() + "/agent.conf";
    Write(settings, "parent = " + managing->hostPort() + "\npassword = " + kSecret +
                        "\nweb_port = 0\nstate_dir = " + dir_.path() + "/state\n");
    // The statistics' DNS probe stays on loopback (a closed port).
    setenv("LPA_NETSTATS_DNS_SERVER", "127.0.0.1:9", 1);
    bool started = child_.Start({kProgram, "--remote-agent", "--settings", settings, "--echo"},
                                dir_.path() + "/stderr.txt");
    unsetenv("LPA_NETSTATS_DNS_SERVER");
    start_ = Clock::now();
    return started && !child_.WaitUntilLine("READY", 15000).empty();
  }

  // Reads the agent's lines for up to ms, stopping early once done(lines) holds.
  template <typename Fn>
  bool PumpUntil(int ms, Fn done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (int rounds = 0; rounds < 1000000; ++rounds) {
      if (done()) return true;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) break;
      std::string text = child_.WaitLine("", std::min(left, 250));
      bool timedOut = Clock::now() >= deadline;
      if (!text.empty() || (!timedOut && child_.Running())) {
        lines_.push_back({Since(start_), text});
      } else if (!child_.Running()) {
        break;
      }
    }
    return done();
  }
  void Pump(int ms) {
    PumpUntil(ms, [] { return false; });
  }

  size_t CountLines(const std::string& prefix) const {
    size_t n = 0;
    for (const Line& l : lines_) n += l.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  // "Running task ID at MsN." lines: id -> starts (engine ms and arrival).
  struct RunStart {
    std::string id;
    uint32_t ms;
    double at;
  };
  std::vector<RunStart> Starts() const {
    std::vector<RunStart> starts;
    for (const Line& l : lines_) {
      char id[64];
      unsigned ms = 0;
      if (sscanf(l.text.c_str(), "Running task %63s at Ms%u.", id, &ms) == 2) {
        starts.push_back({id, ms, l.at});
      }
    }
    return starts;
  }

  std::string Text() const {
    std::string all;
    for (const Line& l : lines_) all += l.text + "\n";
    return all + test_common::ReadFile(dir_.path() + "/stderr.txt");
  }
  const std::vector<Line>& Lines() const { return lines_; }
  test_common::ChildProcess& child() { return child_; }
  double Seconds() const { return Since(start_); }

  std::unique_ptr<peers::Standin> managing;

 private:
  test_common::TempDir dir_;
  std::string tasksPath_;
  test_common::ChildProcess child_;
  Clock::time_point start_;
  std::vector<Line> lines_;
};

std::string Secrets(const std::string& text) {
  char digest[64];
  MakeSha1Digest(digest, kSecret.c_str());
  std::string lower = digest;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string found;
  for (const std::string& s : {kSecret, lower, upper}) {
    if (text.find(s) != std::string::npos) found += "[" + s + "] ";
  }
  return found;
}

std::string AllReports(const peers::Standin& server) {
  std::string all;
  for (const peers::StandinReport& r : server.Reports()) all += r.body + "\n";
  return all;
}

const std::string kSpeedTriple = "speed|Y|testtime=2000";
// Short: one cycle each way at the start rate, which is also the cap.
const std::string kCapacityTriple =
    "capacity|Y|testtime=1000#udpinitialbandwidth=1000#udpmaxbandwidth=1000#"
    "udpinitialubandwidth=1000#udpmaxubandwidth=1000";

bool IsSpeedReport(const peers::StandinReport& r) { return r.body.rfind("plugin=dvk&", 0) == 0; }
bool IsCapacityReport(const peers::StandinReport& r) {
  return r.body.rfind("plugin=capacity&", 0) == 0;
}
size_t CountReports(const peers::Standin& server, bool (*kind)(const peers::StandinReport&)) {
  size_t n = 0;
  for (const peers::StandinReport& r : server.Reports()) n += kind(r) ? 1 : 0;
  return n;
}

// Two continuous tasks, 30 s each, outside simultaneous mode: every start lies within 1 s after
// a grid point of its task, or within 1 s of the end of the other task's run that held it; the
// reports carry the instance ("sid_x=") and each task's "vx*" item.
TEST(RemoteAgentEndToEnd, SpeedAndCapacityTasksKeepTheirGridAndReport) {
  auto t0 = Clock::now();
  TestServers servers;
  ASSERT_TRUE(servers.Start()) << servers.error;
  Agent agent("lpa-e2e-grid");
  std::string front = servers.front->hostPort();
  agent.SetTasks({Record("A1", front, 30000, "vx*site=lab", kSpeedTriple),
                  Record("C2", front, 30000, "vx*probe=c2", kCapacityTriple)});
  ASSERT_TRUE(agent.Start());
  auto enough = [&] {
    size_t a = 0, c = 0;
    for (const Agent::RunStart& s : agent.Starts()) (s.id == "A1" ? a : c) += 1;
    return a >= 3 && c >= 2 && CountReports(*servers.front, IsCapacityReport) >= 2 &&
           CountReports(*servers.front, IsSpeedReport) >= 3;
  };
  ASSERT_TRUE(agent.PumpUntil(120000, enough)) << agent.Text();
  agent.Pump(500);

  std::map<std::string, uint32_t> origin;
  std::vector<Agent::RunStart> starts = agent.Starts();
  for (size_t i = 0; i < starts.size(); ++i) {
    const Agent::RunStart& s = starts[i];
    if (!origin.count(s.id)) {
      origin[s.id] = s.ms;
      continue;
    }
    // The grid begins a moment before the first run's pass, so a run on its grid may come a
    // little before the first start's multiples as well as after.
    uint32_t offset = (s.ms - origin[s.id]) % 30000;
    printf("%s started at Ms%u, %+d ms from its grid\n", s.id.c_str(), s.ms,
           offset > 15000 ? static_cast<int>(offset) - 30000 : static_cast<int>(offset));
    if (offset < 1000 || offset > 30000 - 1000) continue;  // on its grid
    // Held: the run before it (of the other task) ended under a second before it started; the
    // end is the arrival of that run's last "Report sent" line.
    ASSERT_GT(i, 0u);
    double end = -1;
    for (const Line& l : agent.Lines()) {
      if (l.at >= starts[i - 1].at && l.at <= s.at && l.text.rfind("Report sent OK", 0) == 0) end = l.at;
    }
    EXPECT_NE(starts[i - 1].id, s.id);
    EXPECT_GE(end, 0) << "no end seen for the run before " << s.id << " at Ms" << s.ms;
    EXPECT_LT(s.at - end, 1.25) << s.id << " at Ms" << s.ms << " started late after the run that held it";
  }

  std::vector<peers::StandinReport> reports = servers.front->Reports();
  size_t speed = 0, capacity = 0;
  for (const peers::StandinReport& r : reports) {
    EXPECT_TRUE(r.lengthOk) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("&sid_x=jqn.inst0001&"), std::string::npos) << r.body.substr(0, 300);
    if (IsSpeedReport(r)) {
      ++speed;
      EXPECT_NE(r.body.find("&vx*site=lab&"), std::string::npos) << r.body.substr(0, 300);
      EXPECT_NE(r.body.find("&dvk.dspeed="), std::string::npos);
    }
    if (IsCapacityReport(r)) {
      ++capacity;
      EXPECT_NE(r.body.find("&capacity.dcapacity="), std::string::npos);
      EXPECT_NE(r.body.find("&vx*probe=c2&"), std::string::npos) << r.body.substr(0, 300);
    }
  }
  EXPECT_GE(speed, 3u);
  EXPECT_GE(capacity, 2u);
  // The parent's reports (Net Stats) arrive whole.
  for (const peers::StandinReport& r : agent.managing->Reports()) {
    EXPECT_TRUE(r.lengthOk) << r.body.substr(0, 200);
  }
  EXPECT_EQ(Secrets(agent.Text() + AllReports(*servers.front) + AllReports(*agent.managing)), "");
  RecordProperty("seconds", std::to_string(static_cast<int>(Since(t0))));
}

// A record that cannot be read: one discard line and one error report to the parent, while the
// good task of the same list runs on its interval.
TEST(RemoteAgentEndToEnd, MalformedRecordLogsOnceReportsOnceOthersRunOn) {
  Agent agent("lpa-e2e-bad");
  std::string self = agent.managing->hostPort();
  agent.SetTasks({"0|15|B1|1|" + self + "|cA==|5000|1|**testserver|N|-|0|-|-|swoa=|swob=|-",
                  Record("A2", self, 5000, "-", "actions|Y|actiontext=still-here")});
  ASSERT_TRUE(agent.Start());
  const std::string dir = agent.managing->stateDir();
  auto twoRuns = [&] {
    return test_common::ReadFile(dir + "/atr-0002.body").find("still-here") != std::string::npos;
  };
  ASSERT_TRUE(agent.PumpUntil(60000, twoRuns)) << agent.Text();
  agent.Pump(4000);  // more authorisations and passes: nothing more about B1
  EXPECT_EQ(agent.CountLines("Discarding test definition"), 1u) << agent.Text();
  size_t errors = 0;
  for (const peers::StandinReport& r : agent.managing->Reports()) {
    if (r.body.find("GeneralError") != std::string::npos) {
      ++errors;
      EXPECT_NE(r.body.find("B1"), std::string::npos) << r.body.substr(0, 300);
    }
  }
  EXPECT_EQ(errors, 1u);
  size_t runs = 0;
  for (const Agent::RunStart& s : agent.Starts()) {
    EXPECT_EQ(s.id, "A2");
    ++runs;
  }
  EXPECT_GE(runs, 2u);
  EXPECT_EQ(Secrets(agent.Text() + AllReports(*agent.managing)), "");
}

// A new task list (its hash changes) while a speed test runs: the run stops early without a
// report, the old task goes and the new list runs.
TEST(RemoteAgentEndToEnd, NewTaskListStopsTheRunningTaskAndRunsTheNewList) {
  TestServers servers;
  ASSERT_TRUE(servers.Start()) << servers.error;
  Agent agent("lpa-e2e-list");
  agent.SetTasks({Record("A1", servers.front->hostPort(), 30000, "-", "speed|Y|testtime=15000")});
  ASSERT_TRUE(agent.Start());
  auto speedStarted = [&] { return agent.CountLines("Starting TCP speed test") > 0; };
  ASSERT_TRUE(agent.PumpUntil(30000, speedStarted)) << agent.Text();
  agent.Pump(1000);
  std::string self = agent.managing->hostPort();
  agent.SetTasks({Record("B2", self, 5000, "-", "actions|Y|actiontext=new-list")});
  double changed = agent.Seconds();
  auto newRan = [&] {
    for (const Agent::RunStart& s : agent.Starts()) {
      if (s.id == "B2") return true;
    }
    return false;
  };
  ASSERT_TRUE(agent.PumpUntil(30000, newRan)) << agent.Text();
  double newStart = 0;
  for (const Agent::RunStart& s : agent.Starts()) {
    if (s.id == "B2" && newStart == 0) newStart = s.at;
  }
  // The old run had some 28 s to go; the list is read every 3 s.
  EXPECT_LT(newStart - changed, 10.0) << agent.Text();
  auto posted = [&] {
    return test_common::ReadFile(agent.managing->stateDir() + "/atr-0001.body").find("new-list") !=
           std::string::npos;
  };
  EXPECT_TRUE(agent.PumpUntil(15000, posted));
  EXPECT_EQ(agent.CountLines("Deleting Task A1"), 1u);
  EXPECT_EQ(agent.CountLines("Running task A1"), 1u);
  EXPECT_EQ(CountReports(*servers.front, IsSpeedReport), 0u) << "the stopped run reported";
}

// SIGTERM during a speed test: exit 0 inside 10 s and no report of the cut run.
TEST(RemoteAgentEndToEnd, SigtermMidSpeedTestExitsCleanlyWithoutReport) {
  TestServers servers;
  ASSERT_TRUE(servers.Start()) << servers.error;
  Agent agent("lpa-e2e-term");
  agent.SetTasks({Record("A1", servers.front->hostPort(), 30000, "-", "speed|Y|testtime=15000")});
  ASSERT_TRUE(agent.Start());
  auto speedStarted = [&] { return agent.CountLines("Starting TCP speed test") > 0; };
  ASSERT_TRUE(agent.PumpUntil(30000, speedStarted)) << agent.Text();
  agent.Pump(1500);
  auto start = Clock::now();
  kill(agent.child().Pid(), SIGTERM);
  agent.child().WaitExit(10000);
  double spent = Since(start);
  printf("stopped %.2f s after SIGTERM\n", spent);
  EXPECT_LT(spent, 10.0);
  EXPECT_EQ(agent.child().ExitStatus(), 0);
  agent.Pump(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a late post would land now
  EXPECT_EQ(CountReports(*servers.front, IsSpeedReport), 0u);
  EXPECT_EQ(Secrets(agent.Text() + AllReports(*servers.front) + AllReports(*agent.managing)), "");
}

// Drops, stalls, bad bodies and errors on each route of the parent (and the parent away when
// the agent starts): the agent recovers and runs its task. The agents run side by side.
TEST(RemoteAgentEndToEnd, RecoversFromFaultsOnEachParentRoute) {
  struct Case {
    std::string route;   // a stand-in script key, or "down"
    std::string script;  // its answers in turn
  } cases[] = {
      {"drovikconfig", "close|default"},
      {"drovikconfig", "delay=20000|default"},
      {"drovikconfig", "body=garbage\\r\\n|default"},
      {"drovikconfig", "status=500|default"},
      {"tasks", "close|default"},
      {"tasks", "delay=20000|default"},
      {"tasks", "body=garbage|default"},
      {"tasks", "status=503|default"},
      {"vqs", "close|default"},
      {"vqs", "delay=20000|default"},
      {"vqs", "body=<html>gateway</html>|default"},
      {"down", ""},
  };
  std::vector<std::unique_ptr<Agent>> agents;
  for (const Case& c : cases) {
    std::vector<std::string> args;
    if (c.route != "down") args = {"--script", c.route + "=" + c.script};
    agents.push_back(std::make_unique<Agent>("lpa-e2e-fault", args));
    Agent& agent = *agents.back();
    ASSERT_TRUE(agent.managing->ok());
    agent.SetTasks({Record("A1", agent.managing->hostPort(), 5000, "-",
                           "actions|Y|actiontext=recovered")});
    if (c.route == "down") {
      test_common::ChildProcess curl;  // the stand-in's own route takes its listener away
      ASSERT_TRUE(curl.Start({"python3", "-c",
                              "import urllib.request;urllib.request.urlopen('http://" +
                                  agent.managing->hostPort() + "/_standin/down?ms=6000').read()"},
                             "/dev/null"));
      curl.WaitExit(10000);
    }
    ASSERT_TRUE(agent.Start());
  }
  auto start = Clock::now();
  std::vector<double> recovered(agents.size(), -1);
  for (int round = 0; round < 100000 && Since(start) < 170; ++round) {
    bool all = true;
    for (size_t i = 0; i < agents.size(); ++i) {
      if (recovered[i] >= 0) {
        agents[i]->Pump(10);
        continue;
      }
      agents[i]->Pump(40);
      if (test_common::ReadFile(agents[i]->managing->stateDir() + "/atr-0001.body")
              .find("recovered") != std::string::npos) {
        recovered[i] = Since(start);
      } else {
        all = false;
      }
    }
    if (all) break;
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    const Case& c = cases[i];
    std::string name = c.route + " " + c.script;
    EXPECT_GE(recovered[i], 0) << name << "\n" << agents[i]->Text();
    if (c.route == "drovikconfig") {
      EXPECT_GE(agents[i]->managing->CountRequests("/tallyrun/jqn/drovikconfig"), 2) << name;
    } else if (c.route == "tasks") {
      EXPECT_GE(agents[i]->managing->CountRequests("/tallyrun/jqn/tasks"), 2) << name;
    }
    EXPECT_EQ(Secrets(agents[i]->Text() + AllReports(*agents[i]->managing)), "") << name;
    RecordProperty(("recovered_" + std::to_string(i)).c_str(),
                   std::to_string(static_cast<int>(recovered[i])));
    printf("%-14s %-28s recovered after %.1f s\n", c.route.c_str(), c.script.c_str(), recovered[i]);
  }
}

}  // namespace
