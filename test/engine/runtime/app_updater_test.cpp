#include "engine/runtime/app_updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/common/wait.h"
#include "test/peers/static_http_server.h"

namespace {

constexpr const char* kApp = "lpatest";

std::string VersionFile(const std::string& name, int major, int minor, const char* extra = "") {
  return "appname=" + name + "\r\nmajorversion=" + std::to_string(major) +
         "\r\nminorversion=" + std::to_string(minor) + "\r\n" + extra;
}

// Waits (bounded) for the updater to have read the server's version.
bool WaitForServerVersion(int32_t* major, int32_t* minor, int ms = 10000) {
  uint8_t revision = 0;
  for (int i = 0; i < ms / 10; ++i) {
    if (GetAppServerVersion(major, minor, &revision) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  return test_common::WaitFor(ms, pred, 10);
}

class AppUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A wait step of 20 ms and one step to the minute: the failure waits and the intervals
    // pass in test time, the order of work stays that of the real thread.
    SetAppUpdaterTimingForTest(20, 1);
    root_ = peers::MakeTempDir("lpa-updater-www");
    base_ = peers::MakeTempDir("lpa-updater-base");
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override {
    EXPECT_EQ(StopAppUpdaterForTest(70000), 1);
    peers::RemoveTree(root_);
    peers::RemoveTree(base_);
  }

  void Serve(const std::string& version, const std::string& application = "") {
    ASSERT_TRUE(peers::WriteTreeFile(root_, std::string("appupdates/") + kApp + "/linux/version.txt",
                                     version));
    if (!application.empty()) {
      ASSERT_TRUE(peers::WriteTreeFile(
          root_, std::string("appupdates/") + kApp + "/linux/application", application));
    }
  }

  std::string root_, base_;
};

TEST(AppUpdaterNames, NameRulesAndVersionFileParsing) {
  struct {
    const char* in;
    const char* out;
  } names[] = {{"/usr/bin/lpa-agent", "lpa-agent"}, {"C:\\apps\\LPA.exe", "LPA"},
               {"..hidden.v2.bin", "hidden.v2"},    {"./dir.d/app", "app"},
               {"plain", "plain"},                  {"", ""}};
  for (const auto& c : names) {
    char* made = MakeAppUpdaterName(c.in);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made, c.out) << c.in;
    free(made);
  }

  struct {
    const char* text;
    int major, minor;
    uint8_t revision;
  } files[] = {
      {"appname=lpatest\nmajorversion=5\nminorversion=61\nrevision=b\n", 5, 61, 'b'},
      // Keys without case, CR-only lines, the name only has to begin with ours.
      {"AppName=LPATEST-pro\rMajorVersion=6\rMinorVersion=10\r", 6, 10, 0},
      {"appname=otherapp\nmajorversion=5\nminorversion=70\n", 0, 0, 0},
      {"majorversion=5\nminorversion=70\n", 0, 0, 0},  // no name: not ours
      {"appname=lpatest\nmajorversion=99999999999\nminorversion=x\nrevision=7\n", 0, 0, 0},
  };
  for (const auto& f : files) {
    int32_t major = -1, minor = -1;
    uint8_t revision = 0;
    EXPECT_EQ(ParseAppVersionText(f.text, static_cast<int32_t>(strlen(f.text)), kApp, &major,
                                  &minor, &revision),
              1);
    EXPECT_EQ(major, f.major) << f.text;
    EXPECT_EQ(minor, f.minor) << f.text;
    EXPECT_EQ(revision, f.revision) << f.text;
  }
}

TEST_F(AppUpdaterTest, NoUpdaterAnswersMinusOne) {
  int32_t major = 0, minor = 0;
  uint8_t revision = 0;
  EXPECT_EQ(GetAppServerVersion(&major, &minor, &revision), -1);
  EXPECT_EQ(RequestAppUpdate(), -1);
  EXPECT_EQ(GetAppUpdaterIntervalForTest(), -1);
}

TEST_F(AppUpdaterTest, IntervalZeroOrLessMeansOneDay) {
  for (int interval : {0, -5, 7}) {
    peers::StaticHttpServer server(root_);  // nothing served: the checks get 404s
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp,
                              "linux", 5, 60, 0, 0, interval),
              0);
    EXPECT_EQ(GetAppUpdaterIntervalForTest(), interval > 0 ? interval : 1440);
    // Only one updater per process.
    EXPECT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp,
                              "linux", 5, 60, 0, 0, interval),
              -1);
    ASSERT_EQ(StopAppUpdaterForTest(10000), 1);
  }
}

TEST_F(AppUpdaterTest, AnotherApplicationsVersionFileGivesZero) {
  Serve(VersionFile("someotherapp", 5, 70));
  peers::StaticHttpServer server(root_);
  ASSERT_GT(server.port(), 0);
  ASSERT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp, "linux",
                            5, 60, 0, 1, 0),
            0);
  int32_t major = -1, minor = -1;
  ASSERT_TRUE(WaitForServerVersion(&major, &minor));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  // 0.0 is never newer: automatic updating downloads nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  struct stat st;
  EXPECT_NE(stat((base_ + "/appupdate").c_str(), &st), 0);
}

TEST_F(AppUpdaterTest, RequestBeforeFirstCheckThenForcedDownload) {
  // Nothing listens yet: the first checks fail and the version stays unknown.
  int port = peers::UnusedLoopbackPort();
  std::string host = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(StartAppUpdater(base_.c_str(), host.c_str(), "appupdates", kApp, "linux", 5, 60, 0, 0,
                            0),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(RequestAppUpdate(), -1);
  int32_t major = 0, minor = 0;
  EXPECT_EQ(GetAppServerVersion(&major, &minor, nullptr), -1);
  ASSERT_EQ(StopAppUpdaterForTest(10000), 1);

  const std::string application = std::string("\x7f" "ELF-not-really\0\xff", 18);
  Serve(VersionFile(kApp, 5, 60), application);
  peers::StaticHttpServer server(root_);
  ASSERT_GT(server.port(), 0);
  ASSERT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp, "linux",
                            5, 60, 0, 0, 0),
            0);
  ASSERT_TRUE(WaitForServerVersion(&major, &minor));
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 60);
  // Same version, no automatic updating: nothing is fetched until the page asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peers::CountRequests(server.RequestLog(), "/appupdates/lpatest/linux/application"), 0);
  EXPECT_EQ(RequestAppUpdate(), 0);
  std::string file = base_ + "/appupdate";
  ASSERT_TRUE(WaitFor([&] { return peers::ReadWholeFile(file) == application; }));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the downloaded file must not be executable";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peers::CountRequests(server.RequestLog(), "/appupdates/lpatest/linux/application"), 1);
}

TEST_F(AppUpdaterTest, AutomaticUpdateDownloadsNewerVersionOnce) {
  const std::string application(70000, 'A');
  Serve(VersionFile(kApp, 5, 61, "revision=c\r\n"), application);
  // An old file in the way is replaced, not appended to.
  ASSERT_TRUE(peers::WriteTreeFile(base_, "appupdate", std::string(100000, 'x')));
  peers::StaticHttpServer server(root_);
  ASSERT_GT(server.port(), 0);
  // Interval 1 minute = one 20 ms step here: many checks and steps pass in the wait below.
  ASSERT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp, "linux",
                            5, 60, 'a', 1, 1),
            0);
  int32_t major = 0, minor = 0;
  uint8_t revision = 0;
  ASSERT_TRUE(WaitFor([&] {
    return GetAppCurrentVersionForTest(&major, &minor, &revision) == 0 && minor == 61;
  }));
  EXPECT_EQ(major, 5);
  EXPECT_EQ(revision, 'c');
  EXPECT_EQ(peers::ReadWholeFile(base_ + "/appupdate"), application);
  // Several more checks: the versions are equal now, so no second download.
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = server.RequestLog();
    return peers::CountRequests(log, "/appupdates/lpatest/linux/version.txt") >= 4;
  }));
  EXPECT_EQ(peers::CountRequests(log, "/appupdates/lpatest/linux/application"), 1);
}

TEST_F(AppUpdaterTest, FailedAutomaticDownloadWaitsForTheNextCheck) {
  // Newer version offered but the application file is missing (404): one attempt per check,
  // not one before every wait step.
  Serve(VersionFile(kApp, 5, 61));
  peers::StaticHttpServer server(root_);
  ASSERT_GT(server.port(), 0);
  ASSERT_EQ(StartAppUpdater(base_.c_str(), server.hostPort().c_str(), "appupdates", kApp, "linux",
                            5, 60, 0, 1, 10),  // 10 steps between checks
            0);
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = server.RequestLog();
    return peers::CountRequests(log, "/appupdates/lpatest/linux/version.txt") >= 3;
  }));
  int checks = peers::CountRequests(log, "/appupdates/lpatest/linux/version.txt");
  int downloads = peers::CountRequests(log, "/appupdates/lpatest/linux/application");
  EXPECT_GE(downloads, 1);
  EXPECT_LE(downloads, checks);
  struct stat st;
  EXPECT_NE(stat((base_ + "/appupdate").c_str(), &st), 0);
}

TEST_F(AppUpdaterTest, FailedChecksRetryAfterOneTwoThreeMinutesThenTheInterval) {
  // A listener that takes each connection and closes it unanswered: every check gets no
  // response. Steps of 100 ms, one per minute: the waits are 1, 2 and 3 steps, then the
  // interval of 50 steps, so within 2 s exactly four checks arrive.
  SetAppUpdaterTimingForTest(100, 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(StartAppUpdater(base_.c_str(), host.c_str(), "appupdates", kApp, "linux", 5, 60, 0, 0,
                            50),
            0);
  int accepted = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) {
        ++accepted;
        close(c);
      }
    }
  }
  close(fd);
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(GetAppServerVersion(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(RequestAppUpdate(), -1);
}

TEST(AppUpdaterSettings, UpdateServerFromEnvironment) {
  unsetenv("LPA_UPDATE_SERVER");
  EXPECT_STREQ(UpdateServerSetting("builtin.invalid"), "builtin.invalid");
  setenv("LPA_UPDATE_SERVER", "127.0.0.1:8080", 1);
  EXPECT_STREQ(UpdateServerSetting("builtin.invalid"), "127.0.0.1:8080");
  setenv("LPA_UPDATE_SERVER", "evil\r\nHost: x", 1);
  EXPECT_STREQ(UpdateServerSetting("builtin.invalid"), "builtin.invalid");
  unsetenv("LPA_UPDATE_SERVER");
}

TEST(AppUpdaterExecutable, DirAndName) {
  std::string dir = GetExecutableDir();
  std::string name = GetExecutableName();
  EXPECT_EQ(name, "t_engine_runtime_app_updater_test");
  EXPECT_NE(dir, ".");
  EXPECT_EQ(dir.find('/'), 0u);
  struct stat st;
  EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
}

}  // namespace
