#include "platform/linux/interface_kind.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kDefaultRoot = "/sys/class/net";

std::mutex g_rootLock;
std::string g_root = kDefaultRoot;

std::string Root() {
  std::lock_guard<std::mutex> guard(g_rootLock);
  return g_root;
}

// A name that stays one path component below the root.
bool ValidName(const char* name) {
  if (name == nullptr || *name == 0) return false;
  if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The number in <root>/<name>/type; -1 when there is none.
long ReadType(const std::string& directory) {
  FILE* file = fopen((directory + "/type").c_str(), "re");
  if (file == nullptr) return -1;
  char line[32] = {0};
  long value = -1;
  if (fgets(line, sizeof line, file) != nullptr) {
    errno = 0;
    char* end = nullptr;
    long parsed = strtol(line, &end, 10);
    if (end != line && errno == 0 && parsed >= 0 && parsed <= 0xFFFF) value = parsed;
  }
  fclose(file);
  return value;
}

}  // namespace

int32_t IsWirelessInterfaceName(const char* name) {
  if (!ValidName(name)) return 0;
  const std::string directory = Root() + "/" + name;
  return (Exists(directory + "/wireless") || Exists(directory + "/phy80211")) ? 1 : 0;
}

int32_t IsLoopbackInterfaceName(const char* name) {
  if (!ValidName(name)) return 0;
  return ReadType(Root() + "/" + name) == ARPHRD_LOOPBACK ? 1 : 0;
}

const char* InterfaceKind(const char* name) {
  if (!ValidName(name)) return kInterfaceKindUnknown;
  const std::string directory = Root() + "/" + name;
  if (!Exists(directory)) return kInterfaceKindUnknown;
  if (IsWirelessInterfaceName(name)) return kInterfaceKindWifi;
  // Loopback is no network service: the connection to the host is of no known kind.
  if (IsLoopbackInterfaceName(name)) return kInterfaceKindUnknown;
  return kInterfaceKindEthernet;
}

int32_t ReadInterfaceMac(const char* name, uint8_t mac[6]) {
  if (!ValidName(name) || mac == nullptr) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int32_t found = 0;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (entry->ifa_name == nullptr || strcmp(entry->ifa_name, name) != 0) continue;
    const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    memcpy(mac, link->sll_addr, 6);
    found = 1;
    break;
  }
  freeifaddrs(list);
  return found;
}

void SetInterfaceKindSysRootForTest(const char* root) {
  std::lock_guard<std::mutex> guard(g_rootLock);
  g_root = root != nullptr ? root : kDefaultRoot;
}
