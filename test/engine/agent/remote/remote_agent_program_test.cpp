// `lpa-server --remote-agent` as a child: bad settings give a clear error and exit 2; against
// the stand-in managing server it authorises, runs its listed task on its interval, and a
// SIGTERM stops it with exit 0 well inside 10 s; no password reaches its output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

TEST(RemoteAgentProgram, BadSettingsExitTwoWithAClearError) {
  test_common::TempDir dir("lpa-ra-bad");
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"web_port = 80\n", 0600, "no parent"},
      {"parent = 127.0.0.1:1\ncolour = blue\n", 0600, "unknown setting 'colour'"},
      {"parent = 127.0.0.1:1\nweb_port = 70000\n", 0600, "web_port"},
      {"parent = bad host\n", 0600, "parent must be host[:port]"},
      {"parent = 127.0.0.1:1\npassword = s3cret\n", 0644, "others can read it"},
      {"parent = 127.0.0.1:1\njust words\n", 0600, "expected key = value"},
  };
  for (const Case& c : cases) {
    std::string settings = dir.path() + "/agent.conf";
    Write(settings, c.text + "state_dir = " + dir.path() + "/state\n", c.mode);
    test_common::ChildProcess child;
    std::string err = dir.path() + "/stderr.txt";
    ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", settings}, err));
    child.WaitExit(10000);
    EXPECT_EQ(child.ExitStatus(), 2) << c.text;
    std::string text = test_common::ReadFile(err);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
  // A settings file named but missing.
  test_common::ChildProcess child;
  ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", dir.path() + "/none.conf"},
                          "/dev/null"));
  child.WaitExit(10000);
  EXPECT_EQ(child.ExitStatus(), 2);
}

TEST(RemoteAgentProgram, RunsItsTaskAndStopsOnSigterm) {
  test_common::TempDir dir("lpa-ra-run");
  std::string tasks = dir.path() + "/tasks.txt";
  std::string auth = dir.path() + "/auth.txt";
  Write(auth, "status=authgranted\r\njqnid=J1\r\njqnname=probe\r\n", 0600);
  peers::Standin parent({"--tasks-file", tasks, "--auth-file", auth, "--version", "8.1a",
                          "--jqnpass", "516B9783FCA517EECBD1D064DA2D165310B19759"});
  ASSERT_TRUE(parent.ok());
  Write(tasks, "0|15|A1|1|" + parent.hostPort() + "|cA==|2000|1|**testserver|N|-|0|-|-|swoa=|swob=|-|"
               "actions|Y|actiontext=hello\n", 0600);
  std::string settings = dir.path() + "/agent.conf";
  Write(settings, "parent = " + parent.hostPort() + "\nstate_dir = " + dir.path() + "/state\n",
        0600);
  test_common::ChildProcess child;
  std::string err = dir.path() + "/stderr.txt";
  // The password comes from the environment, which wins over the file.
  setenv("LPA_PARENT_SERVER_PASSWORD", "env-secret-77", 1);
  ASSERT_TRUE(child.Start({kProgram, "--remote-agent", "--settings", settings, "--echo"}, err));
  unsetenv("LPA_PARENT_SERVER_PASSWORD");
  EXPECT_FALSE(child.WaitUntilLine("READY", 15000).empty());
  bool posted = false;
  for (int i = 0; i < 200 && !posted; ++i) {
    posted = test_common::ReadFile(parent.stateDir() + "/atr-0001.body").find("hello") !=
             std::string::npos;
    if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(posted);
  auto start = std::chrono::steady_clock::now();
  kill(child.Pid(), SIGTERM);
  child.WaitExit(10000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(child.ExitStatus(), 0);
  std::string output = child.Output() + test_common::ReadFile(err);
  EXPECT_EQ(output.find("env-secret-77"), std::string::npos);
}

}  // namespace
