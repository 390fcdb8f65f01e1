#include "platform/linux/interface_kind.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test/netns/netns.h"
#include "test/common/temp_dir.h"

namespace {

// A made-up sysfs class/net folder, removed again at the end.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Dir("wlan0");
    Dir("wlan0/wireless");
    Write("wlan0/type", "1\n");
    Dir("wlp2s0");
    Write("wlp2s0/phy80211", "");  // a link to the phy on a real system; presence is what counts
    Write("wlp2s0/type", "1\n");
    Dir("eth0");
    Write("eth0/type", "1\n");
    Dir("tun0");  // no type file
    Dir("lo");
    Write("lo/type", "772\n");
    Dir("odd");
    Write("odd/type", "99999999999999999999999\n");
    SetInterfaceKindSysRootForTest(root_.c_str());
  }
  void TearDown() override {
    SetInterfaceKindSysRootForTest(nullptr);
  }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0755), 0) << rel; }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel) << text;
  }
  test_common::TempDir dir_{"lpa-sysnet"};
  const std::string& root_ = dir_.path();
};

TEST_F(FakeSysfs, KindOfEachInterface) {
  const std::string tooLong(IFNAMSIZ, 'e');
  struct Case {
    const char* name;
    const char* kind;
    int32_t wireless;
    int32_t loopback;
  } cases[] = {
      {"wlan0", "WiFi", 1, 0},      {"wlp2s0", "WiFi", 1, 0},   {"eth0", "Ethernet", 0, 0},
      {"tun0", "Ethernet", 0, 0},   {"odd", "Ethernet", 0, 0},  {"lo", "Unknown", 0, 1},
      {"missing0", "Unknown", 0, 0}, {"", "Unknown", 0, 0},     {"..", "Unknown", 0, 0},
      {".", "Unknown", 0, 0},       {"../lo", "Unknown", 0, 0}, {"eth0/..", "Unknown", 0, 0},
      {tooLong.c_str(), "Unknown", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(InterfaceKind(c.name), c.kind) << "'" << c.name << "'";
    EXPECT_EQ(IsWirelessInterfaceName(c.name), c.wireless) << c.name;
    EXPECT_EQ(IsLoopbackInterfaceName(c.name), c.loopback) << c.name;
  }
  EXPECT_STREQ(InterfaceKind(nullptr), "Unknown");
  EXPECT_EQ(IsWirelessInterfaceName(nullptr), 0);
  EXPECT_EQ(IsLoopbackInterfaceName(nullptr), 0);
}

TEST(InterfaceKind, RealLoopbackIsUnknown) {
  EXPECT_STREQ(InterfaceKind("lo"), "Unknown");
  EXPECT_EQ(IsLoopbackInterfaceName("lo"), 1);
  EXPECT_EQ(IsWirelessInterfaceName("lo"), 0);
}

TEST(InterfaceKind, MacOfMissingInterfaceLeavesOutputAlone) {
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ReadInterfaceMac("lpa-none0", mac), 0);
  EXPECT_EQ(ReadInterfaceMac("", mac), 0);
  EXPECT_EQ(ReadInterfaceMac(nullptr, mac), 0);
  EXPECT_EQ(ReadInterfaceMac("lo", nullptr), 0);
  const uint8_t same[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(memcmp(mac, same, 6), 0);
}

// As root: a veth end is "Ethernet" on the real sysfs, and its MAC is the one sysfs shows.
TEST(InterfaceKind, VethIsEthernetWithItsMac) {
  if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
  netns::VethNamespace ns;
  ASSERT_TRUE(ns.Create()) << ns.error;
  EXPECT_STREQ(InterfaceKind(ns.hostIf.c_str()), "Ethernet");

  uint8_t mac[6] = {0};
  ASSERT_EQ(ReadInterfaceMac(ns.hostIf.c_str(), mac), 1);
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  std::ifstream address("/sys/class/net/" + ns.hostIf + "/address");
  std::string expected;
  address >> expected;
  EXPECT_EQ(text, expected);
}

}  // namespace
