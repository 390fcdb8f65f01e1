#include "engine/runtime/server_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

constexpr const char* kVqsPath = "tallyrun/TallyrunServer/vqs";
constexpr const char* kJqnPassPath = "/tallyrun/TallyrunServer/jqnpass";
constexpr const char* kQmvCapsPath = "tallyrun/TallyrunServer/qmvcaps";
constexpr const char* kTicketPath = "tallyrun/TallyrunServer/ticket/ra";
constexpr const char* kDvkUserPassPath = "/tallyrun/jqn/dvkupass?user=";

const char* const kPluginNames[kServerPluginCount] = {
    "dnsns", "error", "ftp",  "capacity", "firewall", "hispeed", "iptv",
    "plc",   "route", "speed", "video",   "voip",     "ping",    "port",
    "dvk",   "router", "sip", "snmp",     "web"};

std::atomic<uint32_t> gLastClientAddress{0};
std::atomic<uint8_t> gTicketHandled{0};
std::atomic<uint32_t> gTaskRunStatus{0};
std::atomic<MsClockSource> gCacheClock{nullptr};

std::mutex gCacheMutex;
ServerRecord* gCache = nullptr;  // newest first

std::mutex gParentMutex;
ServerRecord gParent{};
// Texts the ParentServer held before a refill: readers of GetParentServer may still hold them.
std::vector<char*>* gRetiredParentTexts = nullptr;

uint32_t CacheNow() {
  MsClockSource source = gCacheClock.load();
  return source != nullptr ? source() : GetMsClock();
}

void WipeText(char* text) {
  if (text != nullptr) {
    volatile char* p = text;
    while (*p != '\0') *p++ = '\0';
  }
}

void WipeBytes(void* bytes, size_t n) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  while (n-- > 0) *p++ = 0;
}

// A decimal number that begins with a digit (after blanks) and fits in max; trailing text after
// the digits is ignored.
bool ParseDecimal(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

void SetPort(uint16_t* field, const char* text) {
  uint64_t value = 0;
  if (ParseDecimal(text, 65535, &value)) *field = static_cast<uint16_t>(value);
}

void SetU32(uint32_t* field, const char* text) {
  uint64_t value = 0;
  if (ParseDecimal(text, UINT32_MAX, &value)) *field = static_cast<uint32_t>(value);
}

// Port after a ':' of a host text: 80 when absent, not a number, below 1 or above 65535.
uint16_t PortAfterColon(const char* colon) {
  uint64_t value = 0;
  if (colon == nullptr || !ParseDecimal(colon + 1, 65535, &value) || value < 1) {
    return kServerDefaultPort;
  }
  return static_cast<uint16_t>(value);
}

// Copies the fetched values of one configuration from source into record.
void CopyFetchedFields(ServerRecord* record, const ServerRecord* source) {
  record->versionMajor = source->versionMajor;
  record->versionMinor = source->versionMinor;
  record->versionLetter = source->versionLetter;
  record->qmvVersion = source->qmvVersion;
  record->clientAddress = source->clientAddress;
  record->config = source->config;
  memcpy(record->jqnPassword, source->jqnPassword, sizeof record->jqnPassword);
  record->jqnPassword[kServerPasswordTextSize - 1] = '\0';
  record->cacheTick = source->cacheTick;
}

void FreeCacheCopy(ServerRecord* copy) {
  if (copy == nullptr) return;
  WipeText(copy->password);
  WipeBytes(copy->jqnPassword, sizeof copy->jqnPassword);
  free(copy->host);
  free(copy->password);
  free(copy);
}

int32_t GetFromServer(const ServerRecord* record, const char* path, HttpBodyFn fn, void* argument,
                      uint32_t maxBody) {
  if (record == nullptr || record->host == nullptr || record->host[0] == '\0') return 0;
  uint16_t port = record->port != 0 ? record->port : kServerDefaultPort;
  return HttpGetEx(record->host, port, path, fn, argument, 1, nullptr, 0, maxBody);
}

// A NUL-terminated copy of length bytes (null for a negative length or no memory).
char* TerminatedCopy(const char* data, int32_t length) {
  if (data == nullptr || length < 0) return nullptr;
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, data, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

// Calls fn for each line (split at CR or LF; empty lines skipped) of a terminated text.
template <typename Fn>
void ForEachLine(char* text, Fn fn) {
  char* cursor = text;
  while (*cursor != '\0') {
    size_t n = strcspn(cursor, "\r\n");
    char* next = cursor + n;
    bool more = *next != '\0';
    *next = '\0';
    if (n > 0) fn(cursor);
    if (!more) break;
    cursor = next + 1;
  }
}

// When line begins with key (without case), the value after it.
const char* ValueOf(const char* line, const char* key) {
  return StartsWithNoCase(line, key) ? line + strlen(key) : nullptr;
}

void ParseConfigLine(char* line, ServerRecord* record, ServerConfig* block, uint32_t* plugins,
                     bool* havePlugins) {
  TrimRight(line);
  const char* p = SkipWhite(line);
  const char* v = nullptr;
  if (StartsWithNoCase(p, "vqs.")) {
    p += 4;
    if ((v = ValueOf(p, "plugins=")) != nullptr) {
      *plugins = ParseServerPluginList(v);
      *havePlugins = true;
    } else if ((v = ValueOf(p, "download.port=")) != nullptr) {
      SetPort(&block->downloadPort, v);
    } else if ((v = ValueOf(p, "upload.port=")) != nullptr) {
      SetPort(&block->uploadPort, v);
    } else if ((v = ValueOf(p, "xfer=")) != nullptr) {
      uint64_t value = 0;
      if (ParseDecimal(v, UINT64_MAX, &value)) block->transferLimit = value;
    } else if ((v = ValueOf(p, "version=")) != nullptr) {
      if (record != nullptr) {
        ParseServerVersionText(v, &record->versionMajor, &record->versionMinor,
                               &record->versionLetter);
      }
    } else if ((v = ValueOf(p, "clientip=")) != nullptr) {
      in_addr a{};
      if (inet_pton(AF_INET, SkipWhite(v), &a) == 1) {
        uint32_t address = ntohl(a.s_addr);
        if (record != nullptr) record->clientAddress = address;
        SetLastClientAddress(address);
      }
    }
  } else if (StartsWithNoCase(p, "voip.")) {
    p += 5;
    if ((v = ValueOf(p, "uploadport=")) != nullptr) {
      SetPort(&block->voipUploadPort, v);
    } else if ((v = ValueOf(p, "port=")) != nullptr) {
      SetPort(&block->voipPort, v);
    } else if ((v = ValueOf(p, "maxpps=")) != nullptr) {
      SetU32(&block->voipMaxPps, v);
    } else if ((v = ValueOf(p, "sipport=")) != nullptr) {
      SetPort(&block->sipPort, v);
    }
  } else if (StartsWithNoCase(p, "capacity.")) {
    p += 9;
    if ((v = ValueOf(p, "port=")) != nullptr) {
      SetPort(&block->capacityPort, v);
    } else if ((v = ValueOf(p, "maxbw=")) != nullptr) {
      SetU32(&block->capacityMaxBw, v);
    } else if ((v = ValueOf(p, "maxpps=")) != nullptr) {
      SetU32(&block->capacityMaxPps, v);
    } else if ((v = ValueOf(p, "maxxfer=")) != nullptr) {
      SetU32(&block->capacityMaxXfer, v);
    }
  } else if ((v = ValueOf(p, "video.port=")) != nullptr) {
    SetPort(&block->videoPort, v);
  }
}

// The value SetStringField would leave for text, or null for "no text".
const char* FieldValue(const char* text) {
  const char* rest = SkipWhite(text);
  if (rest == nullptr || *rest == '\0' || strcmp(rest, "-") == 0) return nullptr;
  return rest;
}

// SetStringField for the ParentServer (lock held): a replaced text is retired, not freed.
void ReplaceParentText(char** field, const char* text) {
  const char* value = FieldValue(text);
  if (value != nullptr && *field != nullptr && strcmp(*field, value) == 0) return;
  if (value == nullptr && *field == nullptr) return;
  char* copy = value != nullptr ? StrDupSlack(value) : nullptr;
  if (value != nullptr && copy == nullptr) return;  // keep the old text rather than none
  if (*field != nullptr) {
    if (gRetiredParentTexts == nullptr) gRetiredParentTexts = new std::vector<char*>();
    gRetiredParentTexts->push_back(*field);
  }
  *field = copy;
}

void FillParentLocked(uint32_t address, uint16_t port, const char* password, const char* host) {
  gParent.address = address;
  gParent.state = address != 0 ? SERVER_STATE_HOST : SERVER_STATE_NONE;
  gParent.port = port;
  ReplaceParentText(&gParent.host, host);
  if (gParent.host != nullptr) gParent.state = SERVER_STATE_HOST;
  ReplaceParentText(&gParent.password, password);
  gParent.flags &= static_cast<uint8_t>(~(SERVER_FLAG_SATELLITE_FETCHED | SERVER_FLAG_CONFIG_VALID));
  gParent.configRefreshTick = 0;
  gParent.cacheTick = 0;
  gParent.stamp = 0;
}

struct ParentFill {
  uint32_t address;
  uint16_t port;
  char password[kServerPasswordTextSize + 1];
  char host[256];
};

void ReadParentFromConfig(ParentFill* fill) {
  fill->address = GetConfigServerIp();
  fill->port = GetConfigServerPort();
  snprintf(fill->password, sizeof fill->password, "%s", GetConfigServerPassword());
  snprintf(fill->host, sizeof fill->host, "%s", GetConfigServerUrl());
}

bool ParentIsEmptyLocked() { return gParent.host == nullptr && gParent.state == 0; }

// Fills the ParentServer from the configuration record while it is empty. The configuration is
// read without the parent lock held.
void EnsureParentFilled() {
  {
    std::lock_guard<std::mutex> lock(gParentMutex);
    if (!ParentIsEmptyLocked()) return;
  }
  ParentFill fill{};
  ReadParentFromConfig(&fill);
  std::lock_guard<std::mutex> lock(gParentMutex);
  if (ParentIsEmptyLocked()) FillParentLocked(fill.address, fill.port, fill.password, fill.host);
  WipeBytes(fill.password, sizeof fill.password);
}

bool HasControlChar(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// base + encoded text (malloc'd); null on allocation failure.
char* PathWithEncoded(const char* base, const char* text) {
  size_t baseLength = strlen(base);
  int32_t encoded = UrlEncodedLength(text);
  char* path = static_cast<char*>(malloc(baseLength + static_cast<size_t>(encoded) + 1));
  if (path == nullptr) return nullptr;
  memcpy(path, base, baseLength);
  path[baseLength] = '\0';
  if (text != nullptr) UrlEncode(path + baseLength, text);
  return path;
}

template <typename Word>
void StoreWord(Word* word, uint32_t value) {
  if (word != nullptr) *word = value;
}

template <typename Word>
int32_t WaitForTicketImpl(ServerRecord* record, Word* delayOut, Word* startOut,
                          const std::atomic<uint8_t>* cancel) {
  StoreWord(startOut, GetMsClock());
  int32_t delay = GetServerTicket(record);
  StoreWord(delayOut, delay > 0 ? static_cast<uint32_t>(delay) : 0u);
  if (delay > 0) {
    SetTaskRunStatus(1);
    uint32_t start = GetMsClock();
    StoreWord(startOut, start);
    const uint32_t wait = static_cast<uint32_t>(delay);
    for (;;) {
      if (cancel != nullptr && cancel->load() != 0) break;
      uint32_t elapsed = GetMsClock() - start;
      if (elapsed >= wait) break;
      uint32_t left = wait - elapsed;
      SleepMs(left < kTicketPollMs ? left : kTicketPollMs);
    }
  }
  StoreWord(delayOut, 0u);
  StoreWord(startOut, 0u);
  return delay >= 0 ? 1 : 0;
}

}  // namespace

// ---- Plug-in names ----------------------------------------------------------------------------

const char* GetServerPluginName(uint32_t bit) {
  return bit < kServerPluginCount ? kPluginNames[bit] : nullptr;
}

uint32_t ParseServerPluginList(const char* text) {
  uint32_t bits = 0;
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != '\0') {
    const char* end = strchr(p, ',');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    const char* start = p;
    size_t length = n;
    while (length > 0 && (*start == ' ' || *start == '\t')) {
      ++start;
      --length;
    }
    while (length > 0 && (start[length - 1] == ' ' || start[length - 1] == '\t')) --length;
    for (uint32_t i = 0; i < kServerPluginCount; ++i) {
      if (strlen(kPluginNames[i]) == length && strncmp(kPluginNames[i], start, length) == 0) {
        bits |= 1u << i;
        break;
      }
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  return bits;
}

// ---- Records ----------------------------------------------------------------------------------

ServerRecord* NewServerRecord() {
  ServerRecord* record = static_cast<ServerRecord*>(calloc(1, sizeof(ServerRecord)));
  if (record != nullptr) record->port = kServerDefaultPort;
  return record;
}

ServerRecord* CreateServerRecord(const char* hostPort) {
  ServerRecord* record = NewServerRecord();
  if (record == nullptr) return nullptr;
  SetServerRecordHostPort(record, hostPort);
  record->address = ResolveHostIPv4(record->host);
  return record;
}

void SetServerRecordHostPort(ServerRecord* record, const char* hostPort) {
  if (record == nullptr) return;
  const char* text = SkipWhite(hostPort != nullptr ? hostPort : "");
  const char* colon = strchr(text, ':');
  record->port = PortAfterColon(colon);
  size_t n = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  char* host = static_cast<char*>(malloc(n + 1));
  if (host == nullptr) return;
  memcpy(host, text, n);
  host[n] = '\0';
  TrimRight(host);
  SetServerRecordHost(record, host);
  free(host);
}

int32_t ParseServerSpec(ServerRecord* record, const char* text) {
  if (record == nullptr) return 0;
  record->address = 0;
  record->state = SERVER_STATE_NONE;
  const char* t = SkipWhite(text != nullptr ? text : "");
  if (*t == '\0' || *t == '-') {
    SetStringField(&record->host, nullptr);
    return SERVER_STATE_NONE;
  }
  if (*t == '*') {
    SetStringField(&record->host, nullptr);
    if (strstr(t, "**testserver") != nullptr) record->state = SERVER_STATE_TESTSERVER;
    return static_cast<int32_t>(record->state);
  }
  char* copy = strdup(t);
  if (copy == nullptr) return SERVER_STATE_NONE;
  char* host = SkipWhite(UrlHostPart(copy));
  char* colon = strchr(host, ':');
  uint64_t port = 0;
  if (colon != nullptr && ParseDecimal(colon + 1, 65535, &port) && port >= 1) {
    record->port = static_cast<uint16_t>(port);
  } else {
    record->port = kServerDefaultPort;
  }
  if (colon != nullptr) *colon = '\0';
  TrimRight(host);
  if (strlen(host) < 4) {
    SetStringField(&record->host, nullptr);
  } else {
    SetServerRecordHost(record, host);
  }
  free(copy);
  return static_cast<int32_t>(record->state);
}

void SetServerRecordHost(ServerRecord* record, const char* host) {
  if (record == nullptr) return;
  if (SetStringField(&record->host, host) != nullptr) record->state = SERVER_STATE_HOST;
}

void SetServerRecordPassword(ServerRecord* record, const char* password) {
  if (record == nullptr) return;
  const char* value = FieldValue(password);
  if (value != nullptr && record->password != nullptr && strcmp(record->password, value) == 0) {
    return;
  }
  char* copy = value != nullptr ? StrDupSlack(value) : nullptr;
  if (value != nullptr && copy == nullptr) return;
  WipeText(record->password);
  free(record->password);
  record->password = copy;
}

ServerRecord* CopyServerRecord(const ServerRecord* record) {
  if (record == nullptr) return nullptr;
  ServerRecord* copy = static_cast<ServerRecord*>(malloc(sizeof(ServerRecord)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, record, sizeof(ServerRecord));
  copy->next = nullptr;
  copy->host = nullptr;
  copy->password = nullptr;
  if (record->host != nullptr && (copy->host = StrDupSlack(record->host)) == nullptr) {
    free(copy);
    return nullptr;
  }
  if (record->password != nullptr &&
      (copy->password = StrDupSlack(record->password)) == nullptr) {
    free(copy->host);
    free(copy);
    return nullptr;
  }
  return copy;
}

void DeleteServerRecord(ServerRecord* record) {
  if (record == nullptr || record == &gParent) return;
  WipeText(record->password);
  WipeBytes(record->jqnPassword, sizeof record->jqnPassword);
  free(record->host);
  free(record->password);
  free(record);
}

char* FormatServerAddress(const ServerRecord* record) {
  if (record == nullptr || record->host == nullptr) return nullptr;
  size_t size = strlen(record->host) + 8;
  char* text = static_cast<char*>(malloc(size));
  if (text != nullptr) snprintf(text, size, "%s:%d", record->host, record->port);
  return text;
}

uint32_t ResolveServer(const ServerRecord* record) {
  if (record == nullptr) return 0;
  uint32_t address = ResolveHostIPv4(record->host);
  return address != 0 ? address : record->address;
}

int32_t IsServerVersion8(const ServerRecord* record) {
  return record != nullptr && record->versionMajor >= 8 ? 1 : 0;
}

// ---- Reply parsers ------------------------------------------------------------------------------

void ParseServerVersionText(const char* text, uint16_t* major, uint16_t* minor, char* letter) {
  uint16_t ma = 0;
  uint16_t mi = 0;
  char le = ' ';
  const char* p = text != nullptr ? text : "";
  if (isdigit(static_cast<unsigned char>(*p))) {
    uint64_t value = 0;
    if (ParseDecimal(p, 65535, &value)) ma = static_cast<uint16_t>(value);
    const char* dot = strchr(p, '.');
    if (dot != nullptr && isdigit(static_cast<unsigned char>(dot[1]))) {
      if (ParseDecimal(dot + 1, 65535, &value)) mi = static_cast<uint16_t>(value);
      const char* after = dot + 1;
      while (isdigit(static_cast<unsigned char>(*after))) ++after;
      if (*after != '\0') le = *after;
    }
  }
  if (major != nullptr) *major = ma;
  if (minor != nullptr) *minor = mi;
  if (letter != nullptr) *letter = le;
}

void ParseServerConfigText(const char* data, int32_t length, ServerRecord* record,
                           ServerConfig* block) {
  if (block == nullptr) return;
  block->voipMaxPps = kServerDefaultVoipMaxPps;
  uint32_t plugins = 0;
  bool havePlugins = false;
  char* text = TerminatedCopy(data, length);
  if (text != nullptr) {
    ForEachLine(text, [&](char* line) {
      ParseConfigLine(line, record, block, &plugins, &havePlugins);
    });
    free(text);
  }
  block->plugins = havePlugins ? plugins : 0;
}

int32_t ParseServerConfigReply(const char* data, int32_t length, void* argument,
                               HttpRequest* /*request*/) {
  ServerRecord* record = static_cast<ServerRecord*>(argument);
  if (record != nullptr) ParseServerConfigText(data, length, record, &record->config);
  return 0;
}

int32_t ParseSatelliteConfigReply(const char* data, int32_t length, void* argument,
                                  HttpRequest* /*request*/) {
  ServerRecord* record = static_cast<ServerRecord*>(argument);
  if (record != nullptr) ParseServerConfigText(data, length, record, &record->satelliteConfig);
  return 0;
}

int32_t ParseQmvCapsReply(const char* data, int32_t length, void* argument,
                          HttpRequest* /*request*/) {
  ServerRecord* record = static_cast<ServerRecord*>(argument);
  if (record == nullptr) return 0;
  char* text = TerminatedCopy(data, length);
  if (text == nullptr) return 0;
  ForEachLine(text, [&](char* line) {
    const char* value = ValueOf(SkipWhite(line), "qmvver=");
    if (value != nullptr) record->qmvVersion = HexToUInt(SkipWhite(value));
  });
  free(text);
  return 0;
}

int32_t ParseJqnPassReply(const char* data, int32_t length, void* argument,
                          HttpRequest* /*request*/) {
  ServerRecord* record = static_cast<ServerRecord*>(argument);
  if (record == nullptr) return 0;
  return CopyDvkUserPassReply(data, length, record->jqnPassword, nullptr);
}

int32_t CopyDvkUserPassReply(const char* data, int32_t length, void* argument,
                             HttpRequest* /*request*/) {
  char* out = static_cast<char*>(argument);
  if (out == nullptr) return 0;
  int32_t n = data == nullptr || length < 0 ? 0 : length;
  if (n > kServerPasswordTextSize - 1) n = kServerPasswordTextSize - 1;
  if (n > 0) memcpy(out, data, static_cast<size_t>(n));
  out[n] = '\0';
  return 0;
}

int32_t ParseTicketReply(const char* data, int32_t length, void* argument,
                         HttpRequest* /*request*/) {
  TicketReply* reply = static_cast<TicketReply*>(argument);
  if (reply == nullptr) return 0;
  char* text = TerminatedCopy(data, length);
  if (text == nullptr) return 0;
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  reply->permission = 0;
  if (strstr(text, "MAX") != nullptr) {
    reply->delayMs = -1;
    free(text);
    return 0;
  }
  char* comma = strchr(text, ',');
  if (comma == nullptr) {
    reply->delayMs = 0;
    free(text);
    return 0;
  }
  const char* number = comma + 1;
  while (*number == ' ' || *number == '\t') ++number;
  uint64_t value = 0;
  if (*number == '-') {
    reply->delayMs = -1;  // a negative delay is no grant
  } else if (!isdigit(static_cast<unsigned char>(*number))) {
    reply->delayMs = 0;
  } else if (ParseDecimal(number, INT32_MAX, &value)) {
    reply->delayMs = static_cast<int32_t>(value);
  } else {
    reply->delayMs = -1;  // beyond any honest delay
  }
  char* second = strchr(comma + 1, ',');
  if (second != nullptr) {
    const char* flag = second + 1;
    while (*flag == ' ' || *flag == '\t') ++flag;
    reply->permission = *flag == 'Y' ? 1 : 0;
  }
  free(text);
  return 0;
}

// ---- Configuration exchange --------------------------------------------------------------------

void LockServerConfigCache() { gCacheMutex.lock(); }
void UnlockServerConfigCache() { gCacheMutex.unlock(); }

void ClearServerConfigCache() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  while (gCache != nullptr) {
    ServerRecord* next = gCache->next;
    FreeCacheCopy(gCache);
    gCache = next;
  }
}

int32_t CountServerConfigCache() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  int32_t n = 0;
  for (ServerRecord* e = gCache; e != nullptr; e = e->next) ++n;
  return n;
}

void SetServerConfigClockForTest(MsClockSource source) { gCacheClock.store(source); }

uint32_t GetLastClientAddress() { return gLastClientAddress.load(); }
void SetLastClientAddress(uint32_t address) { gLastClientAddress.store(address); }

int32_t GetServerConfig(ServerRecord* record) {
  if (record == nullptr) return 0;
  const uint32_t now = CacheNow();
  bool hit = false;
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    ServerRecord** link = &gCache;
    while (*link != nullptr) {
      ServerRecord* entry = *link;
      if (now - entry->cacheTick >= kServerConfigCacheMs) {
        *link = entry->next;
        FreeCacheCopy(entry);
        continue;
      }
      if (!hit && record->host != nullptr && entry->host != nullptr &&
          entry->port == record->port && strcmp(entry->host, record->host) == 0) {
        CopyFetchedFields(record, entry);
        hit = true;
      }
      link = &entry->next;
    }
  }
  if (hit) {
    record->flags |= SERVER_FLAG_CONFIG_VALID;
    return 1;
  }

  // Fetch into a scratch record so that a failed exchange leaves the caller's values as they were.
  // The scratch shares the caller's texts and is never freed through them.
  ServerRecord scratch;
  memcpy(&scratch, record, sizeof scratch);
  scratch.next = nullptr;
  int32_t status = GetFromServer(record, kVqsPath, ParseServerConfigReply, &scratch,
                                 kServerConfigReplyMax);
  if (status == 200) {
    status = GetFromServer(record, kJqnPassPath, ParseJqnPassReply, &scratch, kServerSmallReplyMax);
    scratch.qmvVersion = 0;
    GetFromServer(record, kQmvCapsPath, ParseQmvCapsReply, &scratch, kServerSmallReplyMax);
  }
  if (status != 200) {
    WipeBytes(scratch.jqnPassword, sizeof scratch.jqnPassword);
    LogHttpResult("Failed to get server config.", status);
    record->flags &= static_cast<uint8_t>(~SERVER_FLAG_CONFIG_VALID);
    return 0;
  }
  scratch.cacheTick = CacheNow();
  CopyFetchedFields(record, &scratch);
  WipeBytes(scratch.jqnPassword, sizeof scratch.jqnPassword);
  record->address = ResolveServer(record);
  record->flags |= SERVER_FLAG_CONFIG_VALID;

  ServerRecord* copy = CopyServerRecord(record);
  if (copy != nullptr) {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    copy->next = gCache;
    gCache = copy;
    // One copy per host and port, and a bounded list.
    int32_t kept = 1;
    ServerRecord** link = &copy->next;
    while (*link != nullptr) {
      ServerRecord* entry = *link;
      bool same = entry->port == copy->port && entry->host != nullptr && copy->host != nullptr &&
                  strcmp(entry->host, copy->host) == 0;
      if (same || kept >= kServerConfigCacheMaxEntries) {
        *link = entry->next;
        FreeCacheCopy(entry);
        continue;
      }
      ++kept;
      link = &entry->next;
    }
  }
  return 1;
}

namespace {

// The fields a satellite fetch changes.
void CopySatelliteFields(const ServerRecord& from, ServerRecord* to) {
  to->satelliteConfig = from.satelliteConfig;
  to->versionMajor = from.versionMajor;
  to->versionMinor = from.versionMinor;
  to->versionLetter = from.versionLetter;
  to->clientAddress = from.clientAddress;
  to->config = from.config;
  to->cacheTick = from.cacheTick;
  to->flags = static_cast<uint8_t>((to->flags & ~SERVER_FLAG_SATELLITE_FETCHED) |
                                   (from.flags & SERVER_FLAG_SATELLITE_FETCHED));
}

}  // namespace

int32_t FetchSatelliteConfig(ServerRecord* record) {
  if (record == nullptr) return 0;
  // The ParentServer is read by other threads under its lock: fetch into a copy made under
  // the lock and store the result back under it, so no reader sees a half-written record.
  if (record == &gParent) {
    ServerRecord* copy = CopyParentServer();
    if (copy == nullptr) return 0;
    int32_t result = FetchSatelliteConfig(copy);
    {
      std::lock_guard<std::mutex> lock(gParentMutex);
      CopySatelliteFields(*copy, &gParent);
    }
    DeleteServerRecord(copy);
    return result;
  }
  char* path = PathWithEncoded("tallyrun/TallyrunServer/vqs?satelliteid=", GetSerialNumber());
  int32_t result = 0;
  if (path != nullptr) {
    ServerRecord scratch;
    memcpy(&scratch, record, sizeof scratch);
    scratch.next = nullptr;
    int32_t status =
        GetFromServer(record, path, ParseSatelliteConfigReply, &scratch, kServerConfigReplyMax);
    free(path);
    if (status == 200) {
      record->satelliteConfig = scratch.satelliteConfig;
      record->versionMajor = scratch.versionMajor;
      record->versionMinor = scratch.versionMinor;
      record->versionLetter = scratch.versionLetter;
      record->clientAddress = scratch.clientAddress;
      result = GetServerConfig(record);
    }
    WipeBytes(scratch.jqnPassword, sizeof scratch.jqnPassword);
  }
  if (result != 0) {
    record->flags |= SERVER_FLAG_SATELLITE_FETCHED;
  } else {
    record->flags &= static_cast<uint8_t>(~SERVER_FLAG_SATELLITE_FETCHED);
  }
  return result;
}

int32_t FetchJqnPass(ServerRecord* record) {
  if (record == nullptr) return 0;
  return GetFromServer(record, kJqnPassPath, ParseJqnPassReply, record, kServerSmallReplyMax);
}

int32_t FetchDvkUserPass(ServerRecord* record, const char* user, char* out) {
  if (out != nullptr) out[0] = '\0';
  if (record == nullptr || out == nullptr || user == nullptr || user[0] == '\0') return 0;
  // The name goes into the request line: no control byte may reach it, even encoded.
  if (HasControlChar(user)) return 0;
  char* path = PathWithEncoded(kDvkUserPassPath, user);
  if (path == nullptr) return 0;
  int32_t status = GetFromServer(record, path, CopyDvkUserPassReply, out, kServerSmallReplyMax);
  free(path);
  return status;
}

int32_t GetServerTicket(ServerRecord* record) {
  if (record == nullptr) return -1;
  TicketReply reply{-1, 0};
  int32_t status = GetFromServer(record, kTicketPath, ParseTicketReply, &reply, kServerSmallReplyMax);
  if (status != 200) {
    LogHttpResult("Failed to get server ticket.", status);
    return -1;
  }
  if (reply.delayMs > 0) LogPrintf("Tests delayed by %dms\n", reply.delayMs);
  if (reply.permission != 0) {
    record->flags |= SERVER_FLAG_TICKET_PERMISSION;
  } else {
    record->flags &= static_cast<uint8_t>(~SERVER_FLAG_TICKET_PERMISSION);
  }
  return reply.delayMs;
}

int32_t GetTestWindowDelay(ServerRecord* record, const char* windowA, const char* windowB) {
  if (windowA == nullptr && windowB == nullptr) return 0;
  if (record == nullptr) return -1;
  size_t size = strlen(kTicketPath) + 16 + static_cast<size_t>(UrlEncodedLength(windowA)) +
                static_cast<size_t>(UrlEncodedLength(windowB));
  char* path = static_cast<char*>(malloc(size));
  if (path == nullptr) return 0;
  uint32_t offset = static_cast<uint32_t>(snprintf(path, size, "%s", kTicketPath));
  if (windowA != nullptr) {
    offset += static_cast<uint32_t>(snprintf(path + offset, size - offset, "?swoa="));
    UrlEncodeAppend(path, &offset, windowA);
  }
  if (windowB != nullptr) {
    offset += static_cast<uint32_t>(
        snprintf(path + offset, size - offset, "%s", windowA != nullptr ? "&swob=" : "?swob="));
    UrlEncodeAppend(path, &offset, windowB);
  }
  TicketReply reply{-1, 0};
  int32_t status = GetFromServer(record, path, ParseTicketReply, &reply, kServerSmallReplyMax);
  free(path);
  if (status != 200) {
    LogHttpResult("Failed to get server test delay.", status);
    return -1;
  }
  if (reply.delayMs > 0) LogPrintf("%dms to next test window\n", reply.delayMs);
  return reply.delayMs;
}

int32_t WaitForTestTicket(ServerRecord* record, std::atomic<uint32_t>* delayMs,
                          std::atomic<uint32_t>* startTick, const std::atomic<uint8_t>* cancel) {
  return WaitForTicketImpl(record, delayMs, startTick, cancel);
}

int32_t WaitForTestTicket(ServerRecord* record, uint32_t* delayMs, uint32_t* startTick,
                          const std::atomic<uint8_t>* cancel) {
  return WaitForTicketImpl(record, delayMs, startTick, cancel);
}

int32_t IsTicketHandled() { return gTicketHandled.load() != 0 ? 1 : 0; }
void MarkTicketHandled() { gTicketHandled.store(1); }

void SetTaskRunStatus(uint32_t status) { gTaskRunStatus.store(status); }
uint32_t GetTaskRunStatus() { return gTaskRunStatus.load(); }

// ---- Parent server -------------------------------------------------------------------------------

ServerRecord* GetParentServer() {
  EnsureParentFilled();
  return &gParent;
}

ServerRecord* CopyParentServer() {
  EnsureParentFilled();
  std::lock_guard<std::mutex> lock(gParentMutex);
  return CopyServerRecord(&gParent);
}

void LoadParentServerFromConfig() {
  ParentFill fill{};
  ReadParentFromConfig(&fill);
  FillParentServer(fill.address, fill.port, fill.password, fill.host);
  WipeBytes(fill.password, sizeof fill.password);
}

void FillParentServer(uint32_t address, uint16_t port, const char* password, const char* host) {
  std::lock_guard<std::mutex> lock(gParentMutex);
  FillParentLocked(address, port, password, host);
}

void SetParentServer(const char* hostPort, const char* password) {
  ConfigRecord* config = LoadConfig(nullptr);
  const char* host = SkipWhite(hostPort);
  if (config == nullptr || host == nullptr || *host == '\0') {
    LoadParentServerFromConfig();
    return;
  }
  if (password != nullptr) {
    char digest[kSha1DigestTextSize];
    MakeSha1Digest(digest, password);
    if (digest[0] == '\0') MakeSha1Digest(digest, GetDefaultParentServerPassword());
    snprintf(config->serverPassword, sizeof config->serverPassword, "%s", digest);
    WipeBytes(digest, sizeof digest);
  }
  SetConfigServerAddress(config, host);
}

void SetConfigServerAddress(ConfigRecord* config, const char* hostPort) {
  if (config == nullptr) config = QVRAGetConfig();
  if (config == nullptr) return;
  char copy[sizeof config->serverUrl];
  snprintf(copy, sizeof copy, "%s", hostPort != nullptr ? hostPort : "");
  char* text = UrlHostPart(copy);
  char* colon = strchr(text, ':');
  config->serverPort = PortAfterColon(colon);
  if (colon != nullptr) *colon = '\0';
  snprintf(config->serverUrl, sizeof config->serverUrl, "%s", text);
  FillParentServer(config->serverIp, config->serverPort, config->serverPassword,
                   config->serverUrl);
}

void SetParentServerStamp(uint32_t stamp) {
  EnsureParentFilled();
  std::lock_guard<std::mutex> lock(gParentMutex);
  gParent.stamp = stamp;
}

uint32_t GetParentServerStamp() {
  EnsureParentFilled();
  std::lock_guard<std::mutex> lock(gParentMutex);
  return gParent.stamp;
}
