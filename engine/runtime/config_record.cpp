#include "engine/runtime/config_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <mutex>
#include <string>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/byte_order.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

// Built-in value of the default parent-server password setting.
constexpr const char* kBuiltInParentPassword = "lumoprobe";
constexpr const char* kParentPasswordEnv = "LPA_PARENT_SERVER_PASSWORD";
constexpr const char* kMachineIdPath = "/etc/machine-id";
// Keys the machine-id hash to this application, so the serial cannot be matched with the raw id
// or with other applications' hashes of it.
constexpr const char* kMachineIdKey = "lumoprobe-agent-serial:";

ConfigRecord g_record;
uint8_t g_fileImage[CONFIG_IMAGE_SIZE];
uint8_t g_saveImage[CONFIG_IMAGE_SIZE];
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_fileOff{false};
std::atomic<uint32_t> g_webServerAddress{0};

// Serialises loading and writing; the record itself is read without a lock.
std::recursive_mutex& ConfigLock() {
  static std::recursive_mutex lock;
  return lock;
}

struct ConfigPaths {
  std::mutex lock;
  bool hasDirectory = false;
  std::string directory;
  std::string path = CONFIG_FILE_NAME;
};

ConfigPaths& Paths() {
  static ConfigPaths paths;
  return paths;
}

std::string CurrentPath() {
  ConfigPaths& p = Paths();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.path;
}

struct PasswordSetting {
  std::mutex lock;
  bool overridden = false;
  std::string value;
};

PasswordSetting& Password() {
  static PasswordSetting setting;
  return setting;
}

// Copies text into a field of size bytes, cut to size - 1 characters, the rest zero.
void StoreText(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  if (!text) return;
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
}

// The text trimmed, inner white space turned into '_' (the proxy and id rules).
std::string TrimUnderscore(const char* text) {
  if (!text) return std::string();
  std::string buffer(strlen(text) + 1, '\0');
  CopyTrimUnderscore(buffer.data(), text);
  buffer.resize(strlen(buffer.c_str()));
  return buffer;
}

ConfigRecord* LoadedRecord() {
  if (!g_loaded.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> guard(ConfigLock());
    if (!g_loaded.load(std::memory_order_relaxed)) LoadConfig(nullptr);
  }
  return &g_record;
}

// Reads up to n bytes, retrying interrupted and partial reads; the count read, -1 on error.
ssize_t ReadFull(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t WriteFull(int fd, const uint8_t* bytes, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = write(fd, bytes + put, n - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) break;
    put += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(put);
}

// Writes the image to a private temporary file beside the path and renames it into place, so
// a failed or interrupted write never leaves a truncated configuration behind.
void WriteConfigFile(const uint8_t* image) {
  std::string path = CurrentPath();
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // O_EXCL, mode 0600
  if (fd < 0) {
    LogErrno("Failed to open configuration file");
    return;
  }
  fchmod(fd, S_IRUSR | S_IWUSR);
  ssize_t written = WriteFull(fd, image, CONFIG_IMAGE_SIZE);
  bool ok = written == CONFIG_IMAGE_SIZE && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    LogPrintf("QVRAWriteCfg error: wrote %d of %d bytes\n", static_cast<int>(written),
              CONFIG_IMAGE_SIZE);
    unlink(temp.c_str());
    return;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    LogErrno("Failed to replace configuration file");
    unlink(temp.c_str());
    return;
  }
  LogPrintf("QVRAWriteCfg: OK\n");
}

// Fills the file image from the file; logs as the loader must.
void ReadConfigFile() {
  std::string path = CurrentPath();
  int got = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogErrno("Failed to open configuration file");
    memset(g_fileImage, 0, sizeof g_fileImage);
  } else {
    uint8_t buffer[CONFIG_IMAGE_SIZE];
    errno = 0;
    ssize_t r = ReadFull(fd, buffer, sizeof buffer);
    int readErrno = errno;
    close(fd);
    if (r == CONFIG_IMAGE_SIZE) {
      memcpy(g_fileImage, buffer, sizeof buffer);
      got = CONFIG_IMAGE_SIZE;
    } else {
      got = r > 0 ? static_cast<int>(r) : 0;
      errno = readErrno;
      LogErrno("Failed to read configuration file");
      memset(g_fileImage, 0, sizeof g_fileImage);
    }
  }
  LogPrintf("Load config. Size = %d bytes\n", got);
}

// Text of the machine identifier: a keyed SHA-256 of /etc/machine-id in upper-case hex, or
// empty when there is no id to hash.
std::string MachineIdentifier() {
  int fd = open(kMachineIdPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  uint8_t raw[256];
  ssize_t r = ReadFull(fd, raw, sizeof raw);
  close(fd);
  if (r <= 0) return std::string();
  size_t n = static_cast<size_t>(r);
  while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r' || raw[n - 1] == ' ')) n--;
  if (n == 0) return std::string();
  Sha256Context context;
  uint8_t digest[32];
  Sha256Init(&context, digest);
  Sha256UpdateString(&context, kMachineIdKey);
  Sha256Update(&context, raw, n);
  Sha256Final(&context);
  char hex[65];
  BytesToHexUpper(hex, digest, sizeof digest);
  return std::string(hex);
}

const char* MadeSerialNumber() {
  static const std::string serial = [] {
    std::string id = MachineIdentifier();
    if (id.size() >= 11) return "LPB" + (id.size() > 20 ? id.substr(id.size() - 20) : id);
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &local);
    return "LPB" + std::string(stamp);
  }();
  return serial.c_str();
}

void BuildDefaultImage(uint8_t* image) {
  ConfigRecord r;
  memset(&r, 0, sizeof r);
  r.flags = 1;
  r.ipAddress = 0xC0A80062;  // 192.168.0.98
  r.netmask = 0xFFFFFF00;    // 255.255.255.0
  r.gateway = 0xC0A80001;    // 192.168.0.1
  r.dns1 = 0xC0A80001;
  r.dns2 = 0xC0A80001;
  StoreText(r.serial, sizeof r.serial, GetSerialNumber());
  r.tcpRxWindow = 0xFFFF;
  r.tcpTxWindow = 0xFFFF;
  r.tcpMtu = CONFIG_DEFAULT_MTU;
  r.serverPort = 80;
  StoreText(r.serverPassword, sizeof r.serverPassword, GetDefaultParentServerDigest());
  memset(image, 0, CONFIG_IMAGE_SIZE);
  EncodeConfigRecord(&r, image);
}

// Every field of the record with its offset in the image, in layout order: f(offset, field)
// with field a uint32_t, a uint16_t or a byte or text array. Encoding and decoding both walk it.
template <typename Record, typename F>
void ForEachConfigField(Record* r, F f) {
  f(0, r->ipAddress);
  f(4, r->netmask);
  f(8, r->gateway);
  f(12, r->dns1);
  f(16, r->dns2);
  f(20, r->agentNameShort);
  f(36, r->reserved1);
  f(52, r->serverIp);
  f(56, r->serverPort);
  f(58, r->serverPassword);
  f(100, r->serverUrl);
  f(356, r->serial);
  f(398, r->flags);
  f(400, r->mac);
  f(406, r->tcpRxWindow);
  f(408, r->tcpTxWindow);
  f(410, r->adminPassword);
  f(452, r->tcpMtu);
  f(454, r->agentIdShort);
  f(518, r->agentNameFull);
  f(582, r->reserved2);
  f(584, r->webPort);
  f(588, r->proxyUser);
  f(620, r->proxyPassword);
  f(652, r->proxyHost);
  f(908, r->proxyPort);
  f(910, r->agentIdFull);
  f(1166, r->reserved3);
}

}  // namespace

// ---- image <-> record ----

void EncodeConfigRecord(const ConfigRecord* r, uint8_t* image) {
  ForEachConfigField(r, [image](size_t at, const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_array_v<T>) {
      memcpy(image + at, field, sizeof field);
    } else if constexpr (sizeof(T) == 4) {
      StoreLe32(image + at, field);
    } else {
      static_assert(sizeof(T) == 2);
      StoreLe16(image + at, field);
    }
  });
}

void DecodeConfigRecord(const uint8_t* image, ConfigRecord* r) {
  ForEachConfigField(r, [image](size_t at, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_array_v<T>) {
      memcpy(field, image + at, sizeof field);
      // A file is outside input: every text ends inside its field.
      if constexpr (std::is_same_v<std::remove_extent_t<T>, char>) field[sizeof field - 1] = 0;
    } else if constexpr (sizeof(T) == 4) {
      field = LoadLe32(image + at);
    } else {
      static_assert(sizeof(T) == 2);
      field = LoadLe16(image + at);
    }
  });
}

// ---- record and file ----

void SetConfigDirectory(const char* directory) {
  if (!directory) {
    g_fileOff = true;
    return;
  }
  std::string path;
  {
    ConfigPaths& p = Paths();
    std::lock_guard<std::mutex> guard(p.lock);
    p.hasDirectory = true;
    p.directory = directory;
    p.path = p.directory + "/" + CONFIG_FILE_NAME;
    path = p.path;
  }
  LogPrintf("LPB config path is %s\n", path.c_str());
}

const char* GetConfigDirectory() {
  ConfigPaths& p = Paths();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.hasDirectory ? p.directory.c_str() : nullptr;
}

const char* GetConfigFilePath() {
  if (g_fileOff) return nullptr;
  ConfigPaths& p = Paths();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.path.c_str();
}

ConfigRecord* QVRAGetConfig() { return LoadedRecord(); }

ConfigRecord* LoadConfig(const uint8_t* image) {
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  if (!g_fileOff) ReadConfigFile();
  if (image) {
    DecodeConfigRecord(image, &g_record);
  } else if (EnsureValidConfig()) {
    DecodeConfigRecord(g_fileImage, &g_record);
  }
  if (g_record.tcpMtu == 0) g_record.tcpMtu = CONFIG_DEFAULT_MTU;
  if (g_record.serverUrl[0] == 0 && g_record.serverIp != 0)
    StoreText(g_record.serverUrl, sizeof g_record.serverUrl, IPv4ToText(g_record.serverIp));
  g_loaded.store(true, std::memory_order_release);
  LogPrintf("Serial # = %s\n", GetSerialNumber());
  return &g_record;
}

uint32_t ComputeConfigChecksum(const uint8_t* image) {
  uint32_t sum = CONFIG_CHECKSUM_BASE;
  for (int i = 0; i < CONFIG_IMAGE_WORDS; i++) sum += LoadLe32(image + 4 * i);
  return sum;
}

int32_t QVRAValidateCfg() {
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  uint32_t stored = LoadLe32(g_fileImage + 4 * CONFIG_IMAGE_WORDS);
  uint32_t actual = ComputeConfigChecksum(g_fileImage);
  if (stored == actual) return 1;
  LogPrintf("QVRAValidateCfg: Crc fail stored=%08x, actual=%08x\n", stored, actual);
  return 0;
}

int32_t QVRAWriteCfg(uint8_t* image) {
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  StoreLe32(image + 4 * CONFIG_IMAGE_WORDS, ComputeConfigChecksum(image));
  if (image != g_fileImage) memcpy(g_fileImage, image, CONFIG_IMAGE_SIZE);
  if (!g_fileOff) WriteConfigFile(image);
  LoadConfig(image);
  return QVRAValidateCfg();
}

int32_t EnsureValidConfig() {
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  if (QVRAValidateCfg()) return 1;
  if (!WriteDefaultConfig()) LogPrintf("Failed to set default configuration\n");
  return 0;
}

int32_t WriteDefaultConfig() {
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  uint8_t image[CONFIG_IMAGE_SIZE];
  BuildDefaultImage(image);
  return QVRAWriteCfg(image);
}

int32_t WriteConfigImage(const ConfigRecord* record) {
  if (!record) return 0;
  std::lock_guard<std::recursive_mutex> guard(ConfigLock());
  ConfigRecord copy = *record;  // the caller may hand in the process record itself
  memset(g_saveImage, 0, sizeof g_saveImage);
  EncodeConfigRecord(&copy, g_saveImage);
  return QVRAWriteCfg(g_saveImage);
}

int32_t SaveConfig() { return WriteConfigImage(LoadedRecord()); }

void OnConfigChanged() {}

// ---- default parent-server password ----

void SetDefaultParentServerPassword(const char* password) {
  PasswordSetting& s = Password();
  std::lock_guard<std::mutex> guard(s.lock);
  s.overridden = password != nullptr;
  s.value = password ? password : "";
}

const char* GetDefaultParentServerPassword() {
  thread_local std::string copy;
  PasswordSetting& s = Password();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.overridden) {
    copy = s.value;
  } else {
    const char* env = getenv(kParentPasswordEnv);
    copy = env ? env : kBuiltInParentPassword;
  }
  return copy.c_str();
}

const char* GetDefaultParentServerDigest() {
  thread_local char digest[kSha1DigestTextSize];
  MakeSha1Digest(digest, GetDefaultParentServerPassword());
  return digest;
}

// ---- field access ----

uint32_t GetConfigIpAddress() {
  uint32_t ip = LoadedRecord()->ipAddress;
  return ip == 0xFFFFFFFFu ? 0 : ip;
}
uint32_t GetConfigNetmask() { return LoadedRecord()->netmask; }
uint32_t GetConfigGateway() { return LoadedRecord()->gateway; }
uint32_t GetConfigDns1() { return LoadedRecord()->dns1; }
uint32_t GetConfigDns2() { return LoadedRecord()->dns2; }

uint32_t GetConfigServerIp() { return LoadedRecord()->serverIp; }
uint16_t GetConfigServerPort() { return LoadedRecord()->serverPort; }
const char* GetConfigServerPassword() { return LoadedRecord()->serverPassword; }
const char* GetConfigServerUrl() { return LoadedRecord()->serverUrl; }

void SetConfigServerUrl(const char* url) { SetServerUrlIn(LoadedRecord(), url); }

void SetServerUrlIn(ConfigRecord* r, const char* url) {
  std::string copy = url ? url : "";
  StoreText(r->serverUrl, sizeof r->serverUrl, UrlHostPart(copy.data()));
}

uint16_t GetConfigTcpRxWindow() { return LoadedRecord()->tcpRxWindow; }
uint16_t GetConfigTcpTxWindow() { return LoadedRecord()->tcpTxWindow; }
uint16_t GetConfigTcpMtu() {
  uint16_t mtu = LoadedRecord()->tcpMtu;
  return mtu ? mtu : CONFIG_DEFAULT_MTU;
}

static int32_t FlagBit(uint16_t bit) { return (LoadedRecord()->flags & bit) ? 1 : 0; }

int32_t GetConfigFlag0() { return FlagBit(CONFIG_FLAG0); }
int32_t GetConfigAutoFwUpdate() { return FlagBit(CONFIG_FLAG_AUTO_FW); }
int32_t GetConfigManualMss() { return FlagBit(CONFIG_FLAG_MANUAL_MSS); }
int32_t GetConfigSimTesting() { return FlagBit(CONFIG_FLAG_SIM_TEST); }

int32_t GetConfigNoNetMon() {
  if (IsAgentGranted()) return GetAgentNetDownMonOff() ? 1 : 0;
  return FlagBit(CONFIG_FLAG_NO_NETMON);
}

int32_t GetConfigNoWebConfig() {
  if (FlagBit(CONFIG_FLAG_NO_WEBCFG)) return 1;
  return (IsAgentGranted() && GetAgentWebConfigOff()) ? 1 : 0;
}

void SetConfigNoWebConfig(int32_t off) {
  ConfigRecord* r = LoadedRecord();
  if (off)
    r->flags = static_cast<uint16_t>(r->flags | CONFIG_FLAG_NO_WEBCFG);
  else
    r->flags = static_cast<uint16_t>(r->flags & ~CONFIG_FLAG_NO_WEBCFG);
}

int32_t IsSimTestingAvailable() { return 1; }

int32_t GetConfigWebPort() { return static_cast<int32_t>(LoadedRecord()->webPort); }

void StoreConfigWebPort(uint32_t port) {
  LoadedRecord()->webPort = port;
  SaveConfig();
}

const char* GetConfigProxyHost() { return LoadedRecord()->proxyHost; }
uint16_t GetConfigProxyPort() {
  uint16_t port = LoadedRecord()->proxyPort;
  return port ? port : 80;
}
const char* GetConfigProxyUser() { return LoadedRecord()->proxyUser; }
const char* GetConfigProxyPassword() { return LoadedRecord()->proxyPassword; }

void SetConfigProxyHost(const char* host) { SetProxyHostIn(LoadedRecord(), host); }

void SetProxyHostIn(ConfigRecord* r, const char* host) {
  StoreText(r->proxyHost, sizeof r->proxyHost, TrimUnderscore(host).c_str());
}

void SetConfigProxyUser(const char* user) { SetProxyUserIn(LoadedRecord(), user); }

void SetProxyUserIn(ConfigRecord* r, const char* user) {
  StoreText(r->proxyUser, sizeof r->proxyUser, TrimUnderscore(user).c_str());
}

void SetConfigProxyPassword(const char* password) { SetProxyPasswordIn(LoadedRecord(), password); }

void SetProxyPasswordIn(ConfigRecord* r, const char* password) {
  StoreText(r->proxyPassword, sizeof r->proxyPassword, TrimUnderscore(password).c_str());
}

void SetConfigProxyPort(uint32_t port) {
  LoadedRecord()->proxyPort = port < 65535 ? static_cast<uint16_t>(port) : 0;
}

int32_t SetConfigProxy(const char* host, uint32_t port, const char* user, const char* password) {
  SetConfigProxyHost(host);
  SetConfigProxyPort(port);
  SetConfigProxyUser(user);
  SetConfigProxyPassword(password);
  SaveConfig();
  return 0;
}

void SetConfigAgentName(const char* name) { SetAgentNameIn(LoadedRecord(), name); }

void SetAgentNameIn(ConfigRecord* r, const char* name) {
  const char* text = name ? SkipWhite(name) : "";
  StoreText(r->agentNameShort, sizeof r->agentNameShort, text);
  StoreText(r->agentNameFull, sizeof r->agentNameFull, text);
}

void SetConfigAgentId(const char* id) { SetAgentIdIn(LoadedRecord(), id); }

void SetAgentIdIn(ConfigRecord* r, const char* id) {
  const char* text = id ? id : "";
  char host[256] = "";
  if (StartsWithNoCase(SkipWhite(text), "computername")) {
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    host[sizeof host - 1] = 0;
    text = host;
  }
  std::string value = TrimUnderscore(text);
  StoreText(r->agentIdShort, sizeof r->agentIdShort, value.c_str());
  StoreText(r->agentIdFull, sizeof r->agentIdFull, value.c_str());
}

// The full field, refreshed from the short one unless the short one is full and a prefix of it.
static const char* RefreshFullField(const char* shortField, size_t shortSize, char* fullField,
                                    size_t fullSize) {
  size_t shortLength = strnlen(shortField, shortSize - 1);
  bool keep = shortLength == shortSize - 1 && strncmp(fullField, shortField, shortLength) == 0;
  // Written only when it changes, so that readers on other threads (a report head, say) never
  // race with a refresh that would store the same bytes.
  bool current = memcmp(fullField, shortField, shortLength) == 0;
  for (size_t i = shortLength; current && i < fullSize; ++i) current = fullField[i] == 0;
  if (!keep && !current) {
    memset(fullField, 0, fullSize);
    memcpy(fullField, shortField, shortLength);
  }
  if (fullField[fullSize - 1] != 0) fullField[fullSize - 1] = 0;
  return fullField;
}

const char* GetAgentNameField(ConfigRecord* record) {
  if (!record) return "";
  return RefreshFullField(record->agentNameShort, sizeof record->agentNameShort,
                          record->agentNameFull, sizeof record->agentNameFull);
}

const char* GetAgentIdField(ConfigRecord* record) {
  if (!record) return "";
  return RefreshFullField(record->agentIdShort, sizeof record->agentIdShort, record->agentIdFull,
                          sizeof record->agentIdFull);
}

const char* GetConfigAgentName() { return GetAgentNameField(LoadedRecord()); }
const char* GetConfigAgentId() { return GetAgentIdField(LoadedRecord()); }

const uint8_t* GetBoardMac() {
  static const uint8_t mac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  return mac;
}

uint32_t GetWebServerAddress() { return g_webServerAddress.load(); }
void SetWebServerAddress(uint32_t address) { g_webServerAddress = address; }

// ---- identity texts ----

const char* GetVersionText() {
  static const char* text = [] {
    static char buffer[20];
    snprintf(buffer, sizeof buffer, "V%d.%d.%d.%d", 3, 0, 0, 39);
    return buffer;
  }();
  return text;
}

int32_t FormatVersionBuilt(char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  int n = snprintf(buffer, size, "%s  Built: %s %s", GetVersionText(), "Nov 30 2023", "11:05:11");
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = 0;
    return -1;
  }
  return n;
}

const char* GetSerialNumber() {
  const char* assigned = GetAgentAssignedSerial();
  if (assigned && *assigned) return assigned;
  return MadeSerialNumber();
}

const char* GetSerialNumberDigest() {
  static std::once_flag once;
  static char kept[65];
  std::call_once(once, [] { MakeSerialNumberDigest(kept, GetSerialNumber()); });
  return kept;
}

const char* GetBoardSerial() { return GetSerialNumber(); }
