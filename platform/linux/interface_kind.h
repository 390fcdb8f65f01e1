// What kind of network connection an interface is, from sysfs: "WiFi" when
// <root>/<name>/wireless or <root>/<name>/phy80211 exists, "Unknown" for a loopback interface
// (type 772) or one that sysfs does not know, "Ethernet" for anything else. The root is
// /sys/class/net unless a test sets another. Also the interface's MAC address (AF_PACKET).
#pragma once

#include <cstdint>

constexpr const char* kInterfaceKindWifi = "WiFi";
constexpr const char* kInterfaceKindEthernet = "Ethernet";
constexpr const char* kInterfaceKindUnknown = "Unknown";

// One of the three texts above (static). A null or empty name, one holding '/', "." or "..",
// or one too long for an interface name gives "Unknown".
const char* InterfaceKind(const char* name);

// 1 when sysfs shows the interface as wireless; 0 otherwise (also for a name refused as above).
int32_t IsWirelessInterfaceName(const char* name);
// 1 when sysfs gives the interface the loopback type; 0 otherwise.
int32_t IsLoopbackInterfaceName(const char* name);

// The link-level address of the interface (getifaddrs, AF_PACKET, six bytes): 1 with mac
// filled; 0 (mac untouched) when the interface has none of six bytes or does not exist.
int32_t ReadInterfaceMac(const char* name, uint8_t mac[6]);

// Tests: another sysfs class/net root (null restores /sys/class/net).
void SetInterfaceKindSysRootForTest(const char* root);
