#include "engine/runtime/interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/wifi.h"
#include "test/common/temp_dir.h"
#include "test/netns/netns.h"

namespace {

std::string RowName(const InterfaceTable& t, int i) { return t.names[i] ? t.names[i] : ""; }
std::string RowMac(const InterfaceTable& t, int i) { return t.macTexts[i] ? t.macTexts[i] : ""; }

int FindRow(const InterfaceTable& t, const std::string& name) {
  for (int i = 0; i < t.count; ++i)
    if (RowName(t, i) == name) return i;
  return -1;
}

// A namespace holding d0 (MAC 02:11:22:33:44:55, 10.77.0.1 and the alias d0:1 with 10.77.0.2),
// d1 (down, 10.78.0.1), the veth end and lo. d0 and d1 are empty bridges: this kernel has no
// dummy module.
class InterfacesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ns_.Create()) << ns_.error;
    for (const char* c : {"ip link add d0 type bridge", "ip link set d0 address 02:11:22:33:44:55",
                          "ip addr add 10.77.0.1/24 dev d0",
                          "ip addr add 10.77.0.2/24 dev d0 label d0:1", "ip link set d0 up",
                          "ip link add d1 type bridge", "ip link set d1 address 02:aa:bb:cc:dd:ee",
                          "ip addr add 10.78.0.1/24 dev d1"}) {
      ASSERT_EQ(ns_.Run(c), 0) << c;
    }
  }
  void TearDown() override {
    SetWifiProbePathsForTest(nullptr, nullptr);
    SetInterfaceType("-");
  }
  netns::VethNamespace ns_;
};

TEST_F(InterfacesNetns, TablesSkipAliasesAndDownInterfacesAndCarryUpperCaseMacs) {
  netns::ScopedEnter in(ns_.name);
  ASSERT_TRUE(in.ok());
  InterfaceTable t{};
  EnumerateInterfaces(&t);
  EnumerateInterfaceMacs(&t);
  const int d0 = FindRow(t, "d0");
  ASSERT_GE(d0, 0);
  EXPECT_EQ(std::string(t.addressTexts[d0]), "10.77.0.1");  // the alias's address is not a row
  EXPECT_EQ(t.addresses[d0], inet_addr("10.77.0.1"));
  EXPECT_EQ(RowMac(t, d0), "02:11:22:33:44:55");
  EXPECT_EQ(FindRow(t, "d1"), -1);  // down
  EXPECT_EQ(FindRow(t, "d0:1"), -1);
  int d0Rows = 0;
  for (int i = 0; i < t.count; ++i) d0Rows += RowName(t, i) == "d0";
  EXPECT_EQ(d0Rows, 1);
  const int lo = FindRow(t, "lo");
  ASSERT_GE(lo, 0);
  EXPECT_EQ(RowMac(t, lo), "");  // not of Ethernet type
  const int veth = FindRow(t, ns_.peerIf);
  ASSERT_GE(veth, 0);
  EXPECT_EQ(std::string(t.addressTexts[veth]), ns_.peerAddr);
  EXPECT_EQ(RowMac(t, veth).size(), 17u);
  EXPECT_EQ(t.count, 3);

  // A second enumeration replaces the rows (their texts freed, not leaked).
  EnumerateInterfaces(&t);
  EXPECT_EQ(t.count, 3);
  FreeInterfaceTables(&t);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.names[0], nullptr);
}

TEST_F(InterfacesNetns, MacTextsAndDetection) {
  netns::ScopedEnter in(ns_.name);
  ASSERT_TRUE(in.ok());
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  char out[kMacTextSize];
  ASSERT_NE(GetMacText(list, "d0", out), nullptr);
  EXPECT_EQ(std::string(out), "02:11:22:33:44:55\n");
  ASSERT_NE(GetMacText(list, "d1", out), nullptr);  // down, still a link
  EXPECT_EQ(std::string(out), "02:aa:bb:cc:dd:ee\n");
  EXPECT_EQ(GetMacText(list, "lo", out), nullptr);
  EXPECT_EQ(GetMacText(list, "nosuch", out), nullptr);
  const ifaddrs* first = FindIfaddrByFamily(list, AF_INET);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(std::string(first->ifa_name), "lo");
  char primary[kMacTextSize];
  ASSERT_NE(GetPrimaryMacText(primary), nullptr);
  ASSERT_NE(GetMacText(list, first->ifa_name, out), nullptr);
  EXPECT_EQ(std::string(primary), std::string(out));
  freeifaddrs(list);

  uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
  GetInterfaceMac("nosuch0", mac);  // unchanged
  EXPECT_EQ(mac[0], 9);
  GetInterfaceMac("d0", mac);
  EXPECT_EQ(mac[0], 0x02);
  EXPECT_EQ(mac[5], 0x55);

  DetectLocalInterface(0, ntohl(inet_addr("10.77.0.1")));
  EXPECT_EQ(GetLocalMac()[1], 0x11);
  EXPECT_EQ(GetInterfaceType(), "Ethernet");

  // Wi-Fi from a fake sysfs tree: d0 shows as wireless.
  std::string dir = test_common::MakeTempDir("lpa-ifs");
  std::filesystem::create_directories(dir + "/sys/d0/phy80211");
  SetWifiProbePathsForTest((dir + "/sys").c_str(), (dir + "/wireless").c_str());
  EXPECT_EQ(IsWifiDevice("d0"), 1);
  EXPECT_EQ(IsWifiDevice("d1"), 0);
  EXPECT_EQ(IsWifiDevice("../d0"), 0);
  DetectLocalInterface(0, ntohl(inet_addr("10.77.0.1")));
  EXPECT_EQ(GetInterfaceType(), "WiFi");
  // An address no interface holds changes nothing.
  SetInterfaceType("Ethernet");
  DetectLocalInterface(0, ntohl(inet_addr("10.99.0.1")));
  EXPECT_EQ(GetInterfaceType(), "Ethernet");
  std::filesystem::remove_all(dir);
}

TEST(Interfaces, WifiReadingAndConnectionType) {
  int32_t signal = 123, quality = 456;
  // No wireless interface here: no data, outputs untouched, on every call.
  std::string dir = test_common::MakeTempDir("lpa-ifw");
  std::filesystem::create_directories(dir + "/sys/eth0");
  SetWifiProbePathsForTest((dir + "/sys").c_str(), (dir + "/wireless").c_str());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetWifiSignalInfo(&signal, &quality), ERR_NO_DATA);
  EXPECT_EQ(signal, 123);
  EXPECT_EQ(quality, 456);
  // A fake wireless interface with a reading gives it.
  std::filesystem::create_directories(dir + "/sys/wlan0/wireless");
  std::ofstream(dir + "/wireless") << "h1\nh2\n wlan0: 0000   48.  -61.  -256  0 0 0 0 0  0\n";
  EXPECT_EQ(GetWifiSignalInfo(&signal, &quality), ERR_NONE);
  EXPECT_EQ(signal, -61);
  EXPECT_EQ(quality, 48);
  SetWifiProbePathsForTest(nullptr, nullptr);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(SetInterfaceType("  WiFi"), 0);
  EXPECT_EQ(GetInterfaceType(), "WiFi");
  SetInterfaceType("-");
  EXPECT_EQ(GetInterfaceType(), "");
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(SetLocalMac(mac), 6);
  EXPECT_EQ(GetLocalMac()[5], 6);
}

}  // namespace
