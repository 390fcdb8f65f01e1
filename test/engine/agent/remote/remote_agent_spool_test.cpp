// `lpa-server --remote-agent` as a child with a short-interval speed task whose report server (a
// stand-in of its own) goes away for about 40 s and comes back on the same port: every run's
// report arrives exactly once, the kept ones from the spool in the state directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/error_codes.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/speed_servers.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

int CountFiles(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// One plain GET on 127.0.0.1; true when a 200 came.
bool Get(int port, const std::string& target) {
  int fd = test_common::ConnectLoopback(port);
  if (fd < 0) return false;
  bool sent = test_common::SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = sent ? test_common::ReceiveText(fd, 5000) : std::string();
  close(fd);
  return reply.rfind("HTTP/1.0 200", 0) == 0 || reply.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(RemoteAgentSpool, ReportsOfRunsWhileTheReportServerIsDownArriveOnceItIsBack) {
  test_common::LocalSpeedServers speed;
  ASSERT_TRUE(speed.Start(true, true));
  const uint16_t down = speed.down, up = speed.up;

  test_common::TempDir dir("lpa-ra-spool");
  std::string tasks = dir.path() + "/tasks.txt";
  std::string auth = dir.path() + "/auth.txt";
  Write(auth, "status=authgranted\r\njqnid=J1\r\njqnname=probe\r\n", 0600);
  // The managing server is also the task's test server; the report server stands apart.
  peers::Standin parent({"--tasks-file", tasks, "--auth-file", auth, "--version", "8.1a",
                         "--jqnpass", "516B9783FCA517EECBD1D064DA2D165310B19759",
                         "--download-port", std::to_string(down), "--upload-port",
                         std::to_string(up)});
  ASSERT_TRUE(parent.ok());
  peers::Standin reporter;
  ASSERT_TRUE(reporter.ok());
  Write(tasks, "0|15|C1|1|" + parent.hostPort() + "|cA==|6000|1|" + reporter.hostPort() +
               "|N|-|0|-|-|swoa=|swob=|-|speed|Y|testtime=500#dodownload=n#rttnumtests=1#"
               "rttnumtests1=1\n", 0600);
  std::string state = dir.path() + "/state";
  std::string settings = dir.path() + "/agent.conf";
  Write(settings, "parent = " + parent.hostPort() + "\nstate_dir = " + state + "\n", 0600);

  test_common::ChildProcess child;
  std::string err = dir.path() + "/stderr.txt";
  ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", settings, "--echo"}, err));
  ASSERT_FALSE(child.WaitUntilLine("READY", 15000).empty());
  const std::string posting = "Sending report to server";
  auto runs = [&](const std::string& out) { return test_common::CountOf(out, posting); };
  auto reports = [&] { return static_cast<int>(reporter.Reports().size()); };

  // Two reports go straight through.
  bool through = child.WaitForOutput([&](const std::string&) { return reports() >= 2; }, 40000);
  ASSERT_TRUE(through) << child.Output().substr(child.Output().size() > 4000 ? child.Output().size() - 4000 : 0);
  // The report server goes for 40 s (and comes back on its port, keeping what it had): the
  // runs go on and their reports are kept.
  int atDown = reports();
  ASSERT_TRUE(Get(reporter.port(), "/_standin/down?ms=40000"));
  int runsBefore = runs(child.Output());
  child.WaitForOutput([](const std::string&) { return false; }, 38000);
  int runsWhileDown = runs(child.Output()) - runsBefore;
  EXPECT_GE(runsWhileDown, 3);
  EXPECT_EQ(reports(), atDown);
  EXPECT_GE(CountFiles(state + "/spool"), 2);
  EXPECT_NE(child.Output().find("Report kept for sending later"), std::string::npos);

  // Within one resend period (30 s) and a run or two, every run so far has its one report.
  bool caughtUp = child.WaitForOutput([&](const std::string& out) {
    return CountFiles(state + "/spool") == 0 && reports() == runs(out) &&
           reports() >= atDown + runsWhileDown + 1;
  }, 75000);
  EXPECT_TRUE(caughtUp) << "runs " << runs(child.Output()) << ", reports " << reports()
                        << ", kept " << CountFiles(state + "/spool");

  kill(child.Pid(), SIGTERM);
  child.ReadAll(10000);
  child.WaitExit(10000);
  EXPECT_EQ(child.ExitStatus(), 0);
  // Each report once: a report logged is either received once or still kept (a run that the
  // stop caught mid-post).
  std::vector<std::string> bodies;
  for (const peers::StandinReport& r : reporter.Reports()) bodies.push_back(r.body);
  std::set<std::string> distinct(bodies.begin(), bodies.end());
  EXPECT_EQ(distinct.size(), bodies.size());
  EXPECT_EQ(static_cast<int>(bodies.size()) + CountFiles(state + "/spool"), runs(child.Output()));
  for (const peers::StandinReport& r : reporter.Reports()) {
    EXPECT_TRUE(r.lengthOk);
    EXPECT_NE(r.body.find("dvk.uspeed="), std::string::npos) << r.body.substr(0, 200);
  }
  // The managing server's own reports (Net Stats) match their Content-Length as well.
  for (const peers::StandinReport& r : parent.Reports()) EXPECT_TRUE(r.lengthOk) << r.body.substr(0, 120);
}

// Reports kept when the agent stops go out from the next run of the program.
TEST(RemoteAgentSpool, ReportsKeptBeforeAStopAreSentByTheNextRun) {
  test_common::LocalSpeedServers speed;
  ASSERT_TRUE(speed.Start(false, true));
  const uint16_t up = speed.up;
  test_common::TempDir dir("lpa-ra-spool2");
  std::string tasks = dir.path() + "/tasks.txt";
  std::string auth = dir.path() + "/auth.txt";
  Write(auth, "status=authgranted\r\njqnid=J1\r\njqnname=probe\r\n", 0600);
  peers::Standin parent({"--tasks-file", tasks, "--auth-file", auth, "--version", "8.1a",
                         "--jqnpass", "516B9783FCA517EECBD1D064DA2D165310B19759",
                         "--upload-port", std::to_string(up)});
  ASSERT_TRUE(parent.ok());
  peers::Standin reporter;
  ASSERT_TRUE(reporter.ok());
  Write(tasks, "0|15|C2|1|" + parent.hostPort() + "|cA==|5000|1|" + reporter.hostPort() +
               "|N|-|0|-|-|swoa=|swob=|-|speed|Y|testtime=500#dodownload=n#rttnumtests=1#"
               "rttnumtests1=1\n", 0600);
  std::string state = dir.path() + "/state";
  std::string settings = dir.path() + "/agent.conf";
  Write(settings, "parent = " + parent.hostPort() + "\nstate_dir = " + state + "\n", 0600);
  const std::string posting = "Sending report to server";

  ASSERT_TRUE(Get(reporter.port(), "/_standin/down?ms=25000"));
  int runs = 0;
  {
    test_common::ChildProcess child;
    ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", settings, "--echo"},
                            dir.path() + "/stderr1.txt"));
    ASSERT_FALSE(child.WaitUntilLine("READY", 15000).empty());
    child.WaitForOutput([&](const std::string&) { return CountFiles(state + "/spool") >= 2; },
                        20000);
    kill(child.Pid(), SIGTERM);
    child.ReadAll(10000);
    child.WaitExit(10000);
    EXPECT_EQ(child.ExitStatus(), 0);
    runs = test_common::CountOf(child.Output(), posting);
  }
  int kept = CountFiles(state + "/spool");
  EXPECT_GE(kept, 2);
  EXPECT_EQ(reporter.Reports().size(), 0u);
  // The server is back before the next run starts.
  for (int i = 0; i < 300 && !Get(reporter.port(), "/_standin/state"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Write(tasks, "", 0600);  // no new runs: only what was kept
  test_common::ChildProcess child;
  ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", settings, "--echo"},
                          dir.path() + "/stderr2.txt"));
  ASSERT_FALSE(child.WaitUntilLine("READY", 15000).empty());
  child.WaitForOutput([&](const std::string&) {
    return CountFiles(state + "/spool") == 0 && static_cast<int>(reporter.Reports().size()) >= kept;
  }, 20000);
  EXPECT_EQ(CountFiles(state + "/spool"), 0);
  std::vector<peers::StandinReport> reports = reporter.Reports();
  EXPECT_EQ(static_cast<int>(reports.size()), kept);
  EXPECT_EQ(static_cast<int>(reports.size()), runs);
  for (const peers::StandinReport& r : reports) {
    EXPECT_TRUE(r.lengthOk);
    EXPECT_NE(r.body.find("dvk.uspeed="), std::string::npos) << r.body.substr(0, 200);
  }
  kill(child.Pid(), SIGTERM);
  child.WaitExit(10000);
  EXPECT_EQ(child.ExitStatus(), 0);
}

}  // namespace
