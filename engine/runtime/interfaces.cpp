#include "engine/runtime/interfaces.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/text.h"
#include "platform/linux/interface_kind.h"
#include "platform/linux/wifi.h"

namespace {

std::mutex g_typeLock;
char* g_interfaceType = nullptr;  // owned text, null when unset

uint8_t g_localMac[6] = {0, 0, 0, 0, 0, 0};
InterfaceTable g_table{};

constexpr int32_t kIfconfBufferSize = 4000;

InterfaceTable* TableOrGlobal(InterfaceTable* table) { return table != nullptr ? table : &g_table; }

// A link-level entry whose hardware type is Ethernet (six address bytes).
const sockaddr_ll* EthernetLink(const ifaddrs* entry) {
  if (entry == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
    return nullptr;
  }
  const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
  if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) return nullptr;
  return link;
}

void FreeText(char** text) {
  free(*text);
  *text = nullptr;
}

}  // namespace

// ---- Discovery ----

void DetectLocalInterface(int32_t /*flag*/, uint32_t localAddress) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    perror("getifaddrs");
    return;
  }
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (localAddress != 0 && ntohl(in->sin_addr.s_addr) != localAddress) continue;
    if (entry->ifa_name == nullptr) continue;
    uint8_t mac[6];
    memcpy(mac, g_localMac, sizeof mac);
    GetInterfaceMac(entry->ifa_name, mac);
    SetInterfaceType(IsWifiDevice(entry->ifa_name) ? "WiFi" : "Ethernet");
    SetLocalMac(mac);
    char host[NI_MAXHOST];
    int r = getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST);
    if (r != 0) printf("getnameinfo() failed: %s\n", gai_strerror(r));
  }
  freeifaddrs(list);
}

void GetInterfaceMac(const char* name, uint8_t mac[6]) {
  if (name == nullptr || mac == nullptr) return;
  if (if_nametoindex(name) == 0) {
    perror("if_nametoindex error");
    return;
  }
  uint8_t found[6];
  if (ReadInterfaceMac(name, found) == 1) memcpy(mac, found, sizeof found);
}

int32_t IsWifiDevice(const char* name) { return IsWirelessInterface(name) != 0 ? 1 : 0; }

const uint8_t* GetLocalMac() { return g_localMac; }

int32_t SetLocalMac(const uint8_t mac[6]) {
  if (mac != nullptr) memcpy(g_localMac, mac, 6);
  return 6;
}

int32_t SetInterfaceType(const char* text) {
  std::lock_guard<std::mutex> guard(g_typeLock);
  SetStringField(&g_interfaceType, text);
  return 0;
}

std::string GetInterfaceType() {
  std::lock_guard<std::mutex> guard(g_typeLock);
  return g_interfaceType != nullptr ? std::string(g_interfaceType) : std::string();
}

EngineError GetWifiSignalInfo(int32_t* signal, int32_t* quality) {
  int32_t s = 0, q = 0;
  if (ReadWifiSignal(&s, &q) != 0) return ERR_NO_DATA;
  if (signal != nullptr) *signal = s;
  if (quality != nullptr) *quality = q;
  return ERR_NONE;
}

// ---- MAC texts ----

char* GetMacText(const ifaddrs* list, const char* name, char* out) {
  if (out == nullptr) return nullptr;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr_ll* link = EthernetLink(entry);
    if (link == nullptr) continue;
    if (name != nullptr && (entry->ifa_name == nullptr || strcmp(entry->ifa_name, name) != 0)) {
      continue;
    }
    const uint8_t* a = link->sll_addr;
    snprintf(out, kMacTextSize, "%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4],
             a[5]);
    return out;
  }
  return nullptr;
}

char* GetPrimaryMacText(char* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int e = errno;
    printf("getifaddrs() failed with errno =  %i %s\n", e, strerror(e));
    return nullptr;
  }
  const ifaddrs* primary = FindIfaddrByFamily(list, AF_INET);
  char* result = primary != nullptr ? GetMacText(list, primary->ifa_name, out) : nullptr;
  if (result == nullptr) result = GetMacText(list, nullptr, out);
  freeifaddrs(list);
  return result;
}

const ifaddrs* FindIfaddrByFamily(const ifaddrs* list, int32_t family) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    return entry;
  }
  return nullptr;
}

// ---- Interface tables ----

InterfaceTable* GetInterfaceTable() { return &g_table; }

void EnumerateInterfaces(InterfaceTable* table) {
  InterfaceTable* t = TableOrGlobal(table);
  // The texts of an earlier enumeration are freed here rather than lost.
  for (int32_t i = 0; i < kInterfaceTableRows; ++i) {
    FreeText(&t->names[i]);
    FreeText(&t->addressTexts[i]);
    t->addresses[i] = 0;
  }
  t->count = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket failed");
    return;
  }
  alignas(ifreq) char buffer[kIfconfBufferSize];
  ifconf conf{};
  conf.ifc_len = sizeof buffer;
  conf.ifc_buf = buffer;
  if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    perror("ioctl error");
    close(fd);
    return;
  }
  const int32_t records = conf.ifc_len / static_cast<int32_t>(sizeof(ifreq));
  char previous[IFNAMSIZ + 1] = {0};
  for (int32_t i = 0; i < records && t->count < kInterfaceTableRows; ++i) {
    const ifreq* record = reinterpret_cast<const ifreq*>(buffer) + i;
    if (record->ifr_addr.sa_family != AF_INET) continue;
    char name[IFNAMSIZ + 1];
    memcpy(name, record->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = 0;
    char* colon = strchr(name, ':');
    if (colon != nullptr) *colon = 0;
    if (strcmp(name, previous) == 0) continue;
    memcpy(previous, name, sizeof previous);
    ifreq flags{};
    memcpy(flags.ifr_name, record->ifr_name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFFLAGS, &flags) < 0) {
      perror("ioctl error");
      break;
    }
    if ((flags.ifr_flags & IFF_UP) == 0) continue;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&record->ifr_addr);
    char dotted[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted);
    const int32_t row = t->count;
    t->names[row] = strdup(name);
    t->addressTexts[row] = strdup(dotted);
    t->addresses[row] = in->sin_addr.s_addr;
    t->count = row + 1;
  }
  close(fd);
}

void EnumerateInterfaceMacs(InterfaceTable* table) {
  InterfaceTable* t = TableOrGlobal(table);
  for (int32_t i = 0; i < kInterfaceTableRows; ++i) FreeText(&t->macTexts[i]);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    perror("getifaddrs");
    return;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr_ll* link = EthernetLink(entry);
    if (link == nullptr || entry->ifa_name == nullptr) continue;
    for (int32_t row = 0; row < t->count && row < kInterfaceTableRows; ++row) {
      if (t->names[row] == nullptr || strcmp(t->names[row], entry->ifa_name) != 0) continue;
      if (t->macTexts[row] != nullptr) continue;
      const uint8_t* a = link->sll_addr;
      char text[18];
      snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
               a[5]);
      t->macTexts[row] = strdup(text);
      break;
    }
  }
  freeifaddrs(list);
}

void ClearInterfaceTables(InterfaceTable* table) {
  InterfaceTable* t = TableOrGlobal(table);
  for (int32_t i = 0; i < kInterfaceTableRows; ++i) {
    t->names[i] = nullptr;
    t->addressTexts[i] = nullptr;
    t->macTexts[i] = nullptr;
    t->addresses[i] = 0;
  }
  t->count = 0;
}

void FreeInterfaceTables(InterfaceTable* table) {
  InterfaceTable* t = TableOrGlobal(table);
  for (int32_t i = 0; i < kInterfaceTableRows; ++i) {
    FreeText(&t->names[i]);
    FreeText(&t->addressTexts[i]);
    FreeText(&t->macTexts[i]);
    t->addresses[i] = 0;
  }
  t->count = 0;
}
