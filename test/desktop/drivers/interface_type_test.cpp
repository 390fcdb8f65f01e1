#include "desktop/drivers/interface_type.h"
#include "engine/runtime/interfaces.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/support/support.h"
#include "platform/linux/interface_kind.h"
#include "test/common/temp_dir.h"
#include "test/netns/netns.h"

namespace {

// ---- The macOS tools' outputs ----

const char* const kRouteEn0 =
    "   route to: 17.253.144.10\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

TEST(InterfaceTypeParsers, InterfaceNameFromRouteOutput) {
  struct Case {
    std::string output;
    const char* name;
  } cases[] = {
      {kRouteEn0, "en0"},
      {"interface:en1\n", "en1"},
      {"interface:\t utun3 \n", "utun3"},
      {"interface: en0", "unknown"},  // no blank after the name
      {"interface:en0", "unknown"},
      {"interface:   \n", "unknown"},  // only blanks: no name
      {"route: writing to routing socket: not in table\n", "unknown"},
      {"", "unknown"},
      {"Interface: en0\n", "unknown"},  // the word is matched with its case
      {"interface:en0interface: en5\n", "en0interface:"},
      {"x interface:en0\ninterface: en2\n", "en0"},
      {"process timed out", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceNameFromRouteOutput(c.output), c.name) << c.output;
}

const char* const kServicesWifiFirst =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(2) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";

TEST(InterfaceTypeParsers, TypeFromServiceList) {
  struct Case {
    std::string list;
    std::string name;
    const char* type;
  } cases[] = {
      {kServicesWifiFirst, "en0", "WiFi"},
      {kServicesWifiFirst, "bridge0", "Ethernet"},
      {kServicesWifiFirst, "en7", "Unknown"},
      {kServicesWifiFirst, "unknown", "Unknown"},
      {"(Hardware Port: Ethernet, Device: en0)\n", "en0", "Ethernet"},
      {"(Hardware Port: AirPort WIFI, Device: en1)\n", "en1", "WiFi"},
      {"(Hardware Port: wifi, Device: en1)", "en1", "WiFi"},
      // The first line holding the name decides, also when the name is part of a longer one.
      {"(Hardware Port: Ethernet, Device: en10)\n(Hardware Port: Wi-Fi, Device: en1)\n", "en1",
       "Ethernet"},
      {"(Hardware Port: Wi-Fi, Device: en0)\r(Hardware Port: Ethernet, Device: en0)\r", "en0",
       "WiFi"},
      // A line break ends a line: "Wi-Fi" on the next line does not count.
      {"(1) Wi-Fi\nDevice: en0\n", "en0", "Ethernet"},
      // The name is taken literally, never as a pattern.
      {"(Hardware Port: Wi-Fi, Device: en(0)\n", "en(0", "WiFi"},
      {"(Hardware Port: Wi-Fi, Device: en0)\n", "en.", "Unknown"},
      {"(Hardware Port: Wi-Fi, Device: en0)\n", "[", "Unknown"},
      {"", "en0", "Unknown"},
      {"process timed out", "en0", "Unknown"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InterfaceTypeFromServiceList(c.list, c.name), c.type) << c.name << " in " << c.list;
}

TEST(InterfaceTypeParsers, RegexSearchICase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"wi-?fi", "Hardware Port: Wi-Fi", true}, {"wi-?fi", "AirPort WIFI", true},
      {"wi-?fi", "wifi", true},                 {"wi-?fi", "Ethernet", false},
      {"wi-?fi", "wi--fi", false},              {"a.b", "a\nb", false},
      {"a.b", "AxB", true},                     {"(", "(", false},  // does not compile
      {"[", "anything", false},                 {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegexSearchICase(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// ---- The connection type text ----

TEST(InterfaceTypeText, SetAndGet) {
  SetInterfaceType("Ethernet");
  EXPECT_EQ(GetInterfaceType(), "Ethernet");
  EXPECT_EQ(SetInterfaceType("  WiFi"), 0);
  EXPECT_EQ(GetInterfaceType(), "WiFi");
  SetInterfaceType("-");
  EXPECT_EQ(GetInterfaceType(), "");
  SetInterfaceType("Unknown");
  SetInterfaceType("");
  EXPECT_EQ(GetInterfaceType(), "");
  SetInterfaceType(nullptr);
  EXPECT_EQ(GetInterfaceType(), "");
}

// ---- Child processes ----

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunProcessLimits limits;
    limits.firstOutputMs = 300;
    limits.killGraceMs = 300;
    limits.totalMs = 1500;
    SetRunProcessLimitsForTest(&limits);
  }
  void TearDown() override {
    SetRunProcessLimitsForTest(nullptr);
    // Every child has been reaped: none is left to wait for.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  static double SecondsOf(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(RunProcessTest, CapturesOutputAndErrorWithoutAShell) {
  EXPECT_EQ(RunProcess("sh", {"sh", "-c", "echo out; echo err >&2; echo more"}), "out\nerr\nmore\n");
  // Arguments are passed as they are: nothing is expanded.
  EXPECT_EQ(RunProcess("echo", {"echo", "$(id)", ";", "x"}), "$(id) ; x\n");
  // The child gets no standard input.
  EXPECT_EQ(RunProcess("sh", {"sh", "-c", "read x; echo \"got:$x\""}), "got:\n");
  // Output that comes in many small writes is all read.
  std::string many = RunProcess("sh", {"sh", "-c", "i=0; while [ $i -lt 300 ]; do echo $i; i=$((i+1)); done"});
  EXPECT_EQ(many.substr(0, 4), "0\n1\n");
  EXPECT_EQ(many.substr(many.size() - 4), "299\n");
}

TEST_F(RunProcessTest, ProgramThatCannotStartGivesNothing) {
  EXPECT_EQ(RunProcess("lpa-no-such-program", {"lpa-no-such-program"}), "");
  EXPECT_EQ(RunProcess("sh", {"sh", "-c", "exit 3"}), "");
}

TEST_F(RunProcessTest, SilentChildTimesOutAndIsEnded) {
  testing::internal::CaptureStdout();
  std::string out;
  double took = SecondsOf([&] { out = RunProcess("sleep", {"sleep", "30"}); });
  EXPECT_EQ(out, "process timed out");
  EXPECT_LT(took, 10.0);
  // One that ignores SIGTERM gets SIGKILL after the grace time.
  took = SecondsOf([&] { out = RunProcess("sh", {"sh", "-c", "trap '' TERM; sleep 30"}); });
  EXPECT_EQ(out, "process timed out");
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error running:sleep\nerror running:sh\n");
}

TEST_F(RunProcessTest, OutputIsBoundedInTimeAndSize) {
  std::string out;
  // Writes once, then stays: the overall limit ends it with what it wrote.
  double took = SecondsOf([&] { out = RunProcess("sh", {"sh", "-c", "echo first; exec sleep 30"}); });
  EXPECT_EQ(out, "first\n");
  EXPECT_LT(took, 10.0);
  // Endless output stops at the size limit.
  out = RunProcess("yes", {"yes"});
  EXPECT_EQ(out.size(), kRunProcessMaxOutput);
  EXPECT_EQ(out.substr(0, 4), "y\ny\n");
  // Closes its output but goes on running: ended at the overall limit, still reaped.
  out = RunProcess("sh", {"sh", "-c", "echo gone; exec >&- 2>&-; sleep 30"});
  EXPECT_EQ(out, "gone\n");
}

TEST_F(RunProcessTest, WhatTheChildStartedEndsWithIt) {
  std::string out = RunProcess("sh", {"sh", "-c", "sleep 30 & echo $!; wait"});
  char* end = nullptr;
  long grandchild = strtol(out.c_str(), &end, 10);
  ASSERT_GT(grandchild, 1) << out;
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {  // the system's reaper collects it
    gone = kill(static_cast<pid_t>(grandchild), 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// ---- Detection ----

TEST(DetectInterfaceType, LoopbackAndHostsWithoutAnInterface) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "", ":443"})
    EXPECT_EQ(DetectInterfaceType(host), "Unknown") << host;
}

// A made-up sysfs that calls the loopback interface wireless or Ethernet: the route to
// 127.0.0.1 then gives those types, through the whole detection.
TEST(DetectInterfaceType, KindComesFromSysfs) {
  const test_common::TempDir dir("lpa-iftype");
  ASSERT_TRUE(dir.ok());
  const std::string& root = dir.path();
  ASSERT_EQ(mkdir((root + "/lo").c_str(), 0755), 0);
  std::ofstream(root + "/lo/type") << "1\n";
  SetInterfaceKindSysRootForTest(root.c_str());
  EXPECT_EQ(DetectInterfaceType("127.0.0.1:5000"), "Ethernet");
  ASSERT_EQ(mkdir((root + "/lo/wireless").c_str(), 0755), 0);
  EXPECT_EQ(DetectInterfaceType("127.0.0.1"), "WiFi");
  SetInterfaceKindSysRootForTest(nullptr);
}

// Waits (bounded) until the stored type is want.
bool TypeBecomes(const std::string& want) {
  for (int i = 0; i < 500; ++i) {
    if (GetInterfaceType() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// As root: the route to the far end of a veth pair is "Ethernet"; the thread routine cuts the
// port, prints the type, stores it and frees its argument (AddressSanitizer sees a leak).
TEST(InterfaceTypeThread, VethPeerIsEthernet) {
  if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
  netns::VethNamespace ns;
  ASSERT_TRUE(ns.Create()) << ns.error;
  EXPECT_EQ(DetectInterfaceType(ns.peerAddr), "Ethernet");

  SetInterfaceType("-");
  testing::internal::CaptureStdout();
  EXPECT_EQ(InterfaceTypeThread(new std::string(ns.peerAddr + ":8080")), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "interfaceType:Ethernet\n");
  EXPECT_EQ(GetInterfaceType(), "Ethernet");

  // Started the way a test starts it: detached, with its own copy.
  ASSERT_EQ(StartDetachedThread(InterfaceTypeThread, new std::string("127.0.0.1")), 1);
  EXPECT_TRUE(TypeBecomes("Unknown"));
  ASSERT_EQ(StartDetachedThread(InterfaceTypeThread, new std::string(ns.peerAddr)), 1);
  EXPECT_TRUE(TypeBecomes("Ethernet"));
}

// A host that does not resolve gives "Unknown". Looked up inside a namespace of our own, so
// the query cannot leave the machine.
TEST(InterfaceTypeThread, UnresolvableHostIsUnknown) {
  if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
  netns::VethNamespace ns;
  ASSERT_TRUE(ns.Create()) << ns.error;
  netns::ScopedEnter inside(ns.name);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(DetectInterfaceType("no-such-host.invalid"), "Unknown");
  SetInterfaceType("Ethernet");
  testing::internal::CaptureStdout();
  InterfaceTypeThread(new std::string("no-such-host.invalid:80"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "interfaceType:Unknown\n");
  EXPECT_EQ(GetInterfaceType(), "Unknown");
  InterfaceTypeThread(nullptr);  // no host at all
  EXPECT_EQ(GetInterfaceType(), "Unknown");
}

}  // namespace
