// The machine's own network presence: interface discovery (IPv4 addresses, MAC addresses,
// Wi-Fi or Ethernet), the process-wide local MAC and connection type text, the Wi-Fi reading
// and the interface tables.
//
// On Linux the link-level addresses come from getifaddrs (AF_PACKET entries; "Ethernet type"
// is ARPHRD_ETHER) and Wi-Fi from sysfs (platform/linux); no child process is run.
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <string>

#include "engine/runtime/identity.h"

// ---- Discovery ----

// Walks the interface addresses; for every IPv4 interface whose address is localAddress (host
// order; every IPv4 interface when 0): reads its MAC, sets the connection type ("WiFi" or
// "Ethernet"), stores the MAC as the local MAC and converts the address to numeric text
// (a failure prints "getnameinfo() failed: %s\n"). When the walk cannot start: perror of
// "getifaddrs", nothing changed. The flag has no effect.
void DetectLocalInterface(int32_t flag, uint32_t localAddress);
// The interface's six link-level bytes into mac; failures print a perror line and leave mac
// unchanged.
void GetInterfaceMac(const char* name, uint8_t mac[6]);
// 1 when the interface is Wi-Fi (sysfs), else 0.
int32_t IsWifiDevice(const char* name);

const uint8_t* GetLocalMac();
int32_t SetLocalMac(const uint8_t mac[6]);  // 6

// The connection type text. Set: leading white space skipped, an empty text or "-" clears it;
// 0. Get: a copy, empty when unset. Both lock, so a report head on another thread never reads a
// freed text.
int32_t SetInterfaceType(const char* text);
std::string GetInterfaceType();

// The Wi-Fi reading that the report head carries: 0 with signal (dBm) and quality; ERR_NO_DATA
// (-7, outputs untouched) when no wireless interface has one.
EngineError GetWifiSignalInfo(int32_t* signal, int32_t* quality);

// ---- MAC texts ----

constexpr int32_t kMacTextSize = 19;  // "xx:xx:xx:xx:xx:xx\n" and the NUL

// The first link-level entry of Ethernet type (named name, or any when null) as
// "%02x:%02x:%02x:%02x:%02x:%02x\n" into out (kMacTextSize bytes); out, or null when none.
char* GetMacText(const ifaddrs* list, const char* name, char* out);
// GetMacText for the interface of the first non-loopback IPv4 address, else for any Ethernet
// interface; null (after "getifaddrs() failed with errno =  %i %s\n") when the walk fails.
char* GetPrimaryMacText(char* out);
// The first entry of that family that is not a loopback interface; null when none.
const ifaddrs* FindIfaddrByFamily(const ifaddrs* list, int32_t family);

// ---- Interface tables ----

constexpr int32_t kInterfaceTableRows = 32;

struct InterfaceTable {
  char* names[kInterfaceTableRows];         // owned texts
  char* addressTexts[kInterfaceTableRows];  // dotted IPv4, owned
  char* macTexts[kInterfaceTableRows];      // "%02X:..." upper case, owned
  uint32_t addresses[kInterfaceTableRows];  // network order
  int32_t count;                            // rows filled
};

// The process-wide tables (written while a test or the remote agent starts, read afterwards;
// not locked).
InterfaceTable* GetInterfaceTable();

// Each takes a table, or the process-wide one when null.
// Fills one row per up IPv4 interface (SIOCGIFCONF, aliases "name:n" skipped), at most 32.
void EnumerateInterfaces(InterfaceTable* table = nullptr);
// Fills the MAC text of the first row with the same name and no MAC yet, for every link-level
// entry of Ethernet type.
void EnumerateInterfaceMacs(InterfaceTable* table = nullptr);
// Empties the four tables without freeing their texts.
void ClearInterfaceTables(InterfaceTable* table = nullptr);
// Frees every owned text and empties the tables.
void FreeInterfaceTables(InterfaceTable* table = nullptr);
