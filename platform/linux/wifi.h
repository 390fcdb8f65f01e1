// Wi-Fi detection on Linux: an interface is wireless when sysfs shows /sys/class/net/<if>/wireless
// or /sys/class/net/<if>/phy80211; its reading (link quality and signal level) comes from
// /proc/net/wireless.
#pragma once

#include <cstdint>

constexpr int32_t kWifiNoData = -7;  // no wireless interface or no reading

// 1 when the interface is wireless (the sysfs probe of interface_kind.h); 0 otherwise, also for a
// name holding '/' or "..", an empty name or one longer than an interface name can be.
int32_t IsWirelessInterface(const char* name);

// The first wireless interface with a reading: 0 with its signal level (dBm) and link quality;
// kWifiNoData (outputs untouched) when there is none.
int32_t ReadWifiSignal(int32_t* signal, int32_t* quality);

// Tests: other roots for the two places read (null restores /sys/class/net, /proc/net/wireless).
void SetWifiProbePathsForTest(const char* sysClassNet, const char* procNetWireless);
