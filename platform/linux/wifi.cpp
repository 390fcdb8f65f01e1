#include "platform/linux/wifi.h"

#include "platform/linux/interface_kind.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_pathLock;
std::string g_procWireless = "/proc/net/wireless";

std::string ProcPath() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  return g_procWireless;
}

// A number of /proc/net/wireless ("70." or "-40."); false for anything else or out of range.
bool ParseReading(char** cursor, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(*cursor, &end);
  if (end == *cursor || errno != 0 || !std::isfinite(v) || v < -100000.0 || v > 100000.0) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  *cursor = end;
  if (**cursor == '.') ++*cursor;  // the kernel marks updated values with a trailing '.'
  return true;
}

}  // namespace

int32_t IsWirelessInterface(const char* name) { return IsWirelessInterfaceName(name); }

int32_t ReadWifiSignal(int32_t* signal, int32_t* quality) {
  const std::string proc = ProcPath();
  FILE* file = fopen(proc.c_str(), "re");
  if (file == nullptr) return kWifiNoData;
  char line[512];
  int32_t result = kWifiNoData;
  // The file has one line per wireless interface after two header lines; a bound keeps a
  // strange file from holding the caller.
  for (int lineNo = 0; lineNo < 1000 && fgets(line, sizeof line, file) != nullptr; ++lineNo) {
    if (lineNo < 2) continue;
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = 0;
    char* name = line;
    while (*name == ' ' || *name == '\t') ++name;
    if (!IsWirelessInterface(name)) continue;
    char* cursor = colon + 1;
    char* end = nullptr;
    strtoul(cursor, &end, 16);  // status word
    if (end == cursor) continue;
    cursor = end;
    int32_t link = 0, level = 0;
    if (!ParseReading(&cursor, &link) || !ParseReading(&cursor, &level)) continue;
    if (signal != nullptr) *signal = level;
    if (quality != nullptr) *quality = link;
    result = 0;
    break;
  }
  fclose(file);
  return result;
}

void SetWifiProbePathsForTest(const char* sysClassNet, const char* procNetWireless) {
  SetInterfaceKindSysRootForTest(sysClassNet);
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_procWireless = procNetWireless ? procNetWireless : "/proc/net/wireless";
}
