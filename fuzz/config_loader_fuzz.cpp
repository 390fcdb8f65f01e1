// The configuration loader over arbitrary file contents: every input is written as the
// configuration file and loaded. Inputs of 4100 bytes or more whose first byte is odd get a
// correct checksum, so hostile field contents reach the record instead of the defaults.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/config_record.h"

namespace {

char g_dir[] = "/tmp/lpa-config-fuzz-XXXXXX";

void RemoveConfigDir() {
  std::string file = std::string(g_dir) + "/lumoprobe.cfg";
  unlink(file.c_str());
  rmdir(g_dir);
}

std::string& ConfigPath() {
  static std::string path = [] {
    if (!mkdtemp(g_dir)) abort();
    atexit(RemoveConfigDir);
    SetConfigDirectory(g_dir);
    return std::string(g_dir) + "/lumoprobe.cfg";
  }();
  return path;
}

void CheckText(const char* text, size_t size) {
  if (strnlen(text, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= CONFIG_IMAGE_SIZE && (data[0] & 1)) {
    uint32_t sum = ComputeConfigChecksum(bytes.data());
    for (int i = 0; i < 4; i++) bytes[4096 + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);

  ConfigRecord* r = LoadConfig(nullptr);
  CheckText(r->agentNameShort, sizeof r->agentNameShort);
  CheckText(r->serverPassword, sizeof r->serverPassword);
  CheckText(r->serverUrl, sizeof r->serverUrl);
  CheckText(r->serial, sizeof r->serial);
  CheckText(r->adminPassword, sizeof r->adminPassword);
  CheckText(r->agentIdShort, sizeof r->agentIdShort);
  CheckText(r->agentNameFull, sizeof r->agentNameFull);
  CheckText(r->proxyUser, sizeof r->proxyUser);
  CheckText(r->proxyPassword, sizeof r->proxyPassword);
  CheckText(r->proxyHost, sizeof r->proxyHost);
  CheckText(r->agentIdFull, sizeof r->agentIdFull);
  // The getters walk the texts and refresh the full forms from the short ones.
  volatile size_t n = strlen(GetConfigAgentName()) + strlen(GetConfigAgentId()) +
                      strlen(GetConfigServerUrl()) + strlen(GetConfigProxyHost());
  (void)n;
  if (GetConfigTcpMtu() == 0 || GetConfigProxyPort() == 0) abort();
  // A file that did not validate was replaced by the defaults.
  if (QVRAValidateCfg() != 1) abort();
  return 0;
}
