// lpa-server's web side as a program: the WEB line, the server mode and ticket options, and the
// exit when the web port cannot be had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";

struct Program {
  peers::Standin parent;
  test_common::ChildProcess process;
  std::string configDir = test_common::MakeTempDir("lpa-satprog");
  int webPort = 0;

  explicit Program(std::vector<std::string> extra) {
    if (!parent.ok()) return;
    std::vector<std::string> argv = {kProgram, "--parent", parent.hostPort(), "--web-port", "0",
                                     "--config-dir", configDir, "--download-port", "0", "--upload-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.Start(argv, parent.stateDir() + "/server.err")) return;
    if (process.WaitForOutput(test_common::ServerReady, 15000)) webPort = test_common::PortAfterMark(process.Output(), "WEB ");
  }
  ~Program() {
    process.Stop();
    test_common::RemoveTempTree(configDir);
  }
  std::string Get(const std::string& path, bool mozilla = true) const {
    int fd = test_common::ConnectLoopback(webPort);
    if (fd < 0) return "";
    test_common::SendAll(fd, "GET /" + path + " HTTP/1.1\r\nHost: x\r\n" +
                                 (mozilla ? "User-Agent: Mozilla/4.0 (Lumoprobe)\r\n" : "") + "\r\n");
    std::string answer = test_common::ReceiveText(fd, 5000);
    close(fd);
    return answer;
  }
  static std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
};

TEST(SatelliteProgram, TicketsFollowTheDelayOptions) {
  if (access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  Program p({"--test-delay", "3000", "--max-test-delay", "5000"});
  ASSERT_NE(p.webPort, 0) << p.process.Output();
  EXPECT_NE(p.process.Output().find("LISTEN speed.download tcp 127.0.0.1:"), std::string::npos);
  EXPECT_NE(p.process.Output().find("\nSERVER speed "), std::string::npos);
  const std::string first = Program::Body(p.Get("tallyrun/TallyrunServer/ticket/ra"));
  EXPECT_EQ(first.substr(8), ",0,n") << first;
  // The first test still runs for about 3 s; another 3 s would pass the 5 s maximum.
  const std::string second = Program::Body(p.Get("tallyrun/TallyrunServer/ticket/ra"));
  EXPECT_EQ(second.substr(8), ",MAX") << second;
  EXPECT_EQ(Program::Body(p.Get("tallyrun/ipecho")).compare(0, 20, "127.0.0.1 Lumoprobe "), 0);
}

TEST(SatelliteProgram, ModeNoAnswersOnlyIpecho) {
  if (access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  Program p({"--server-mode", "no"});
  ASSERT_NE(p.webPort, 0) << p.process.Output();
  EXPECT_EQ(p.Get("tallyrun/ipecho").compare(0, 15, "HTTP/1.1 200 OK"), 0);
  for (const char* path : {"tallyrun/TallyrunServer/vqs?testid=1", "tallyrun/TallyrunServer/ticket/ra",
                           "tallyrun/plugin/speed/createupload", "tallyrun/examples.css"})
    EXPECT_EQ(p.Get(path).compare(0, 12, "HTTP/1.1 404"), 0) << path;
}

TEST(SatelliteProgram, BadOptionsAndABusyWebPort) {
  if (access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  peers::Standin parent;
  ASSERT_TRUE(parent.ok());
  const std::string dir = test_common::MakeTempDir("lpa-satprog");
  const std::string base = "timeout 20 " + kProgram + " --parent " + parent.hostPort() + " --config-dir " + dir +
                           " --download-port 0 --upload-port 0 ";
  for (const char* bad : {"--server-mode maybe", "--test-delay -5", "--max-test-delay 1e3", "--web-port 70000"})
    EXPECT_EQ(test_common::RunCommand(base + bad + " 2>/dev/null", nullptr), 2) << bad;
  // Another socket holds the port: exit 1 after the bind wait.
  const int holder = test_common::ListenLoopback(0);
  ASSERT_GE(holder, 0);
  const int busy = test_common::BoundPort(holder);
  std::string out;
  EXPECT_EQ(test_common::RunCommand(base + "--web-port " + std::to_string(busy) + " 2>/dev/null", &out), 1);
  EXPECT_EQ(out.find("WEB "), std::string::npos);
  close(holder);
  test_common::RemoveTempTree(dir);
}

}  // namespace
