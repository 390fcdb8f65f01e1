#include "engine/runtime/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "platform/linux/wifi.h"

namespace {

// ---- Process-wide state ----

std::mutex g_patternLock;
std::string g_reportLogPattern;

std::atomic<uint32_t> g_postUptime{0};
std::atomic<int32_t> g_testSpecId{0};
std::atomic<int32_t> g_lastReportId{0};
std::atomic<int32_t> g_lastReplyTestId{0};
std::atomic<int32_t> g_lastTestId{0};
std::atomic<ReportInterfaceTypeFn> g_interfaceTypeSource{nullptr};
std::atomic<SpeedReportIdResolverFn> g_speedResolver{nullptr};
std::atomic<ReportSpoolHookFn> g_spoolHook{nullptr};

struct WifiReading {
  uint8_t valid = 0;
  int32_t signal = 0;
  int32_t quality = 0;
};
std::mutex g_wifiLock;
WifiReading g_wifi;

WifiReading ReadWifi() {
  std::lock_guard<std::mutex> guard(g_wifiLock);
  return g_wifi;
}

// ---- The inputs a head and the console section read ----

struct ReportInputs {
  uint32_t clientAddress = 0;
  uint8_t locationValid = 0;
  LocationRecord location{};
  std::string connection;
  WifiReading wifi;
  int32_t testSpecId = 0;
  std::string defaultSid;
  std::string instanceId;
  std::string agentName;
  std::string console;  // the console lines, not yet encoded
  uint32_t uptime = 0;
};

struct ReportSnapshot {
  int32_t depth = 0;
  uint64_t serial = 0;
  std::string log;
  ReportInputs inputs;
  // The shared log as the post's first pass read it: the passes must send the same bytes
  // while other threads keep logging.
  bool sharedLogTaken = false;
  std::string sharedLog;
};

thread_local ReportSnapshot t_snapshot;
std::atomic<uint64_t> g_snapshotSerial{0};

std::string DefaultSidText() {
  char* sid = MakeDefaultSid();
  std::string text = sid ? sid : "";
  free(sid);
  return text;
}

std::string ConsoleText() {
  std::string text;
  char line[512];
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && strftime(line, sizeof line, "%b %d %Y %H:%M:%S\n\n",
                                                      &local) > 0) {
    text += line;
  }
  const char* serial = GetSerialNumber();
  snprintf(line, sizeof line, "Serial number   : %s\n", serial ? serial : "");
  text += line;
  snprintf(line, sizeof line, "Firmware version: %s (%s)\n", GetVersionText(), ENGINE_BUILD_DATE);
  text += line;
  snprintf(line, sizeof line, "Operating System: %s\n", GetOsName());
  text += line;
  snprintf(line, sizeof line, "Local IP address: %s\n", IPv4ToText(GetLocalIpAddress()));
  text += line;
  if (GetLocalEndpoint() != 0) {
    snprintf(line, sizeof line, "Binding to local endpoint %s\n", GetLocalEndpointText());
    text += line;
  }
  return text;
}

ReportInputs LiveInputs(bool withSid, bool withConsole) {
  ReportInputs in;
  in.clientAddress = GetLastClientAddress();
  in.locationValid = GetLocation(&in.location);
  if (ReportInterfaceTypeFn source = g_interfaceTypeSource.load()) in.connection = source();
  in.wifi = ReadWifi();
  in.testSpecId = g_testSpecId.load();
  if (withSid) in.defaultSid = DefaultSidText();
  in.instanceId = GetAgentInstanceId();
  const char* name = GetConfigAgentName();
  in.agentName = name ? name : "";
  if (withConsole) in.console = ConsoleText();
  in.uptime = g_postUptime.load();
  return in;
}

// The snapshot's inputs while the thread holds one; else a fresh reading.
ReportInputs CurrentInputs(bool withSid, bool withConsole) {
  if (t_snapshot.depth > 0) return t_snapshot.inputs;
  return LiveInputs(withSid, withConsole);
}

// The whole test log of the calling thread: its capture, else the shared log between the
// snapshot start and the mark (which this sets, as FreezeLogForReport does).
std::string TakeLogText() {
  std::string text;
  char chunk[4096];
  uint32_t count = 0;
  if (ReadThreadLog(0, chunk, &count, sizeof chunk) == 1) {
    while (count > 0 && text.size() < kReportLogSnapshotMax) {
      text.append(chunk, count);
      count = 0;
      if (ReadThreadLog(static_cast<uint32_t>(text.size()), chunk, &count, sizeof chunk) != 1) {
        break;
      }
    }
    if (text.size() > kReportLogSnapshotMax) text.resize(kReportLogSnapshotMax);
    return text;
  }
  if (CopyTestLogText(&text) != ERR_NONE) text.clear();
  if (text.size() > kReportLogSnapshotMax) text.resize(kReportLogSnapshotMax);
  return text;
}

void TakeSnapshot(std::string* log) {
  if (t_snapshot.depth > 0) {
    ++t_snapshot.depth;
    return;
  }
  std::string text = log ? std::move(*log) : TakeLogText();
  RefreshWifiReading();
  ReportInputs inputs = LiveInputs(true, true);  // before depth is set: these are live readings
  t_snapshot.log = std::move(text);
  t_snapshot.inputs = std::move(inputs);
  t_snapshot.serial = g_snapshotSerial.fetch_add(1) + 1;
  t_snapshot.sharedLogTaken = false;
  t_snapshot.sharedLog.clear();
  t_snapshot.depth = 1;
}

// A post that could not be made (no configuration, no address: the server is down): with a
// spool hook the report is still kept, for the server's host and port as configured. The
// snapshot is taken here, after the configuration attempt, as a made post takes it.
void SpoolUnsentReport(ServerRecord* server, uint32_t address, const char* testName,
                       HttpContentFn contentFn, void* argument, std::string* log) {
  if (g_spoolHook.load() == nullptr || contentFn == nullptr) return;
  std::string host = server->host != nullptr ? server->host : "";
  if (host.empty() && address != 0) host = IPv4ToText(address);
  if (host.empty()) host = server->address != 0 ? IPv4ToText(server->address) : "";
  if (host.empty() || server->port == 0) return;
  LogPrintf("\nCannot reach the report server for %s Test results (%s, port %d)\n",
            testName ? testName : "", host.c_str(), server->port);
  TakeSnapshot(log);
  ReportSpoolRequest request{host.c_str(), server->port, kReportPath, testName, contentFn,
                             argument, 0, 0};
  OfferReportToSpool(&request);
  EndReportSnapshot();
}

// The streamer's answer for a piece that does not fit: flush first while something is held,
// else the section must cut (0 here: nothing written).
int32_t NoFit(int32_t room) { return room < kReportBufferSize ? kReportSectionFlushFirst : 0; }

bool ParseId(const char* digits, int32_t* out) {
  int64_t value = 0;
  const char* p = digits;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;  // not an id this system can hold
    ++p;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// The query-value encoding of outside texts: only what could end a value, start a key or change
// how the value decodes is escaped, so plain values (host:port, name/id, words) are unchanged.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%' || c == '&' || c == '=' || c == '+' || c == '#' ||
         c == ';';
}

int32_t EncodeValueChar(char* out, unsigned char c) {
  if (!NeedsEscape(c)) {
    *out = static_cast<char>(c);
    return 1;
  }
  return PercentEncodeByte(out, c);
}

void AppendEncodedString(std::string* out, const char* text) {
  if (text == nullptr) return;
  char enc[3];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    out->append(enc, static_cast<size_t>(EncodeValueChar(enc, *p)));
  }
}

}  // namespace

// ---- Streamer ----------------------------------------------------------------------------

int32_t ReportSection(SocketRecord* connection, ReportSectionFn section, void* context,
                      uint8_t logged) {
  if (section == nullptr) return 0;
  FILE* log = (connection != nullptr && logged) ? OpenReportLog() : nullptr;
  char buffer[kReportBufferSize];
  int32_t held = 0;
  int32_t total = 0;
  bool failed = false;
  auto flush = [&]() {
    if (connection != nullptr && held > 0) {
      int32_t sent = SocketSend(connection, buffer, held);
      if (sent != held) {
        LogPrintf("ReportSection send failed [%d of %d]\n", sent, held);
        // A closed connection fails every later send at once: end the part here as well.
        if (sent < 0 || SocketIsClosed(connection)) failed = true;
      }
    }
    if (log != nullptr && held > 0 &&
        fwrite(buffer, 1, static_cast<size_t>(held), log) != static_cast<size_t>(held)) {
      LogPrintf("Failed to log report section\n");
    }
    if (total <= INT32_MAX - held) total += held;
    std::this_thread::yield();
    held = 0;
  };
  for (int32_t index = 0;;) {
    int32_t room = kReportBufferSize - held;
    int32_t result = section(index, buffer + held, room, context);
    if (result == kReportSectionFlushFirst) {
      if (held > 0) {
        flush();
        if (failed) break;
        continue;  // the same index again, with the whole buffer
      }
      result = -1;  // it does not fit an empty buffer either: the part ends
    }
    if (result > room) result = room;  // a section that claims more than its room
    if (result > 0) held += result;
    bool end = result < 0;
    if (end || result >= kReportFlushReturned || held >= kReportFlushHeld) {
      flush();
      if (failed) break;
    }
    if (end || index == INT32_MAX) break;
    ++index;
  }
  if (held > 0) flush();
  if (log != nullptr) {
    fputs("\r\n", log);
    fclose(log);
  }
  return total;
}

int32_t SendReportSection(SocketRecord* connection, ReportSectionFn section, void* context) {
  return ReportSection(connection, section, context, 0);
}

int32_t SendReportSectionLogged(SocketRecord* connection, ReportSectionFn section,
                                void* context) {
  return ReportSection(connection, section, context, 1);
}

// ---- Bounded writers ---------------------------------------------------------------------

int32_t ReportAppendText(char* destination, int32_t room, int32_t* position, const char* text) {
  if (destination == nullptr || position == nullptr) return 0;
  if (text == nullptr) return 1;
  size_t n = strlen(text);
  if (*position < 0 || n > static_cast<size_t>(room - *position)) return 0;
  memcpy(destination + *position, text, n);
  *position += static_cast<int32_t>(n);
  return 1;
}

int32_t ReportAppendEncoded(char* destination, int32_t room, int32_t* position,
                            const char* text) {
  if (destination == nullptr || position == nullptr) return 0;
  if (text == nullptr) return 1;
  std::string encoded;
  AppendEncodedString(&encoded, text);
  return ReportAppendText(destination, room, position, encoded.c_str());
}

int32_t ReportAppendFormat(char* destination, int32_t room, int32_t* position, const char* format,
                           ...) {
  if (destination == nullptr || position == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  std::string text;
  bool formatted = FormatTextV(&text, format, args);
  va_end(args);
  if (!formatted || *position < 0 || static_cast<int64_t>(text.size()) > room - *position) return 0;
  memcpy(destination + *position, text.data(), text.size());
  *position += static_cast<int32_t>(text.size());
  return 1;
}

int32_t ReportAppendKeyValue(char* destination, int32_t room, int32_t* position, const char* key,
                             const char* value) {
  if (destination == nullptr || position == nullptr || key == nullptr) return 0;
  std::string item = "&";
  item += key;
  item += '=';
  AppendEncodedString(&item, value);
  return ReportAppendText(destination, room, position, item.c_str());
}

// ---- Report-log file ---------------------------------------------------------------------

void SetReportLogPattern(const char* pattern) {
  std::lock_guard<std::mutex> guard(g_patternLock);
  g_reportLogPattern = (pattern != nullptr) ? pattern : "";
}

std::string GetReportLogPattern() {
  std::lock_guard<std::mutex> guard(g_patternLock);
  return g_reportLogPattern;
}

FILE* OpenReportLog() {
  std::string pattern = GetReportLogPattern();
  if (pattern.empty()) return nullptr;
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return nullptr;
  char name[512];
  if (strftime(name, sizeof name, pattern.c_str(), &local) == 0) return nullptr;
  const char* directory = GetConfigDirectory();
  std::string path = (directory != nullptr && *directory) ? directory : ".";
  path += '/';
  path += name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  char stamp[64];
  if (strftime(stamp, sizeof stamp, "%y%m%d %H%M%S ", &local) == 0) stamp[0] = 0;
  const char* serial = GetSerialNumber();
  fprintf(file, "%s%s: ", stamp, serial ? serial : "");
  return file;
}

// ---- Head ----------------------------------------------------------------------------------

int32_t FormatReportHead(char* destination, int32_t room, const TaskContext* task,
                         const char* pluginName, const char* testTo, int32_t testSpecId,
                         int32_t testId, const char* sid, uint8_t proxy) {
  if (destination == nullptr || room <= 0) return 0;
  ReportInputs in = CurrentInputs(sid == nullptr, false);
  uint32_t client = in.clientAddress;
  if (task != nullptr) {
    testId = task->testId;
    testSpecId = task->testSpecId;
    proxy = task->proxy;
    if (task->testServer != nullptr && task->testServer->clientAddress != 0) {
      client = task->testServer->clientAddress;
    }
  }
  std::string sidText = sid != nullptr ? std::string(sid) : in.defaultSid;
  SetAgentLastSid(sidText.c_str());
  if (in.testSpecId != 0) testSpecId = in.testSpecId;

  int32_t pos = 0;
  char* d = destination;
  // Every item is written whole or left out, so a head too long for its room loses items,
  // never half a value.
  std::string item = "plugin=";
  AppendEncodedString(&item, pluginName ? pluginName : "");
  ReportAppendText(d, room, &pos, item.c_str());
  ReportAppendText(d, room, &pos, "&src=dvk");
  ReportAppendFormat(d, room, &pos, "&ip=%s", IPv4ToText(client));
  ReportAppendFormat(d, room, &pos, "&pxy=%c", proxy ? 'y' : 'n');
  ReportAppendKeyValue(d, room, &pos, "testto", testTo ? testTo : "");
  ReportAppendFormat(d, room, &pos, "&testspecid=%d", testSpecId);
  ReportAppendKeyValue(d, room, &pos, "sid", sidText.c_str());
  if (!in.instanceId.empty()) {
    item = "&sid_x=jqn.";
    AppendEncodedString(&item, in.instanceId.c_str());
    ReportAppendText(d, room, &pos, item.c_str());
  }
  if (in.locationValid) {
    ReportAppendFormat(d, room, &pos, "&lat=%0.7f&lon=%0.7f&rou=%0.1f", in.location.lat,
                       in.location.lon, in.location.rou);
  }
  if (!in.connection.empty()) {
    ReportAppendKeyValue(d, room, &pos, "connection", in.connection.c_str());
  }
  if (testId != 0) ReportAppendFormat(d, room, &pos, "&testid=%d", testId);
  if (task != nullptr) {
    int32_t guard = 0;
    for (StringListNode* node = task->extras; node != nullptr && guard < 100000;
         node = node->next, ++guard) {
      if (node->text == nullptr || node->text[0] == 0) continue;
      // key=value from the task: each side encoded, so the item cannot add or change keys.
      std::string extra = "&";
      const char* eq = strchr(node->text, '=');
      if (eq != nullptr) {
        std::string key(node->text, static_cast<size_t>(eq - node->text));
        AppendEncodedString(&extra, key.c_str());
        extra += '=';
        AppendEncodedString(&extra, eq + 1);
      } else {
        AppendEncodedString(&extra, node->text);
      }
      ReportAppendText(d, room, &pos, extra.c_str());
    }
  }
  pos += AppendLegacyAgentParam(d + pos, room - pos);
  pos += FormatWifiKeys(d + pos, room - pos);
  return pos;
}

char* MakeDefaultSid() {
  // During a post both passes must write the same sid.
  if (t_snapshot.depth > 0) return strdup(t_snapshot.inputs.defaultSid.c_str());
  std::string sid = GetAgentSidOverride();
  if (sid.empty()) {
    const char* configuredName = GetConfigAgentName();
    const char* configuredId = GetConfigAgentId();
    std::string name = configuredName ? configuredName : "";
    std::string id = configuredId ? configuredId : "";
    if (IsAgentGranted()) {
      name = GetAgentAssignedName();
      if (id.empty()) {
        id = GetAgentAssignedId();
        if (id.empty()) {
          const char* serial = GetSerialNumber();
          id = serial ? serial : "";
        }
      }
    }
    sid = !name.empty() ? name + "/" + id : "jqn." + GetAgentInstanceId();
  }
  return strdup(sid.c_str());
}

int32_t GetTestSpecId() { return g_testSpecId.load(); }
void SetTestSpecId(int32_t id) { g_testSpecId.store(id); }

int32_t AppendLegacyAgentParam(char* destination, int32_t room) {
  if (destination == nullptr || room <= 0) return 0;
  ReportInputs in = CurrentInputs(false, false);
  if (in.agentName.empty()) return 0;
  int32_t pos = 0;
  ReportAppendKeyValue(destination, room, &pos, "legagent", in.agentName.c_str());
  return pos;
}

void RefreshWifiReading() {
  int32_t signal = 0, quality = 0;
  bool valid = ReadWifiSignal(&signal, &quality) == 0;
  std::lock_guard<std::mutex> guard(g_wifiLock);
  g_wifi.valid = valid ? 1 : 0;
  if (valid) {
    g_wifi.signal = signal;
    g_wifi.quality = quality;
  }
}

int32_t FormatWifiKeys(char* destination, int32_t room) {
  if (destination == nullptr || room <= 0) return 0;
  WifiReading wifi = t_snapshot.depth > 0 ? t_snapshot.inputs.wifi : ReadWifi();
  if (!wifi.valid) return 0;
  int32_t pos = 0;
  ReportAppendFormat(destination, room, &pos, "&wifisig=%d&wifiq=%d", wifi.signal, wifi.quality);
  return pos;
}

int32_t AppendListInt(uint8_t notFirst, char* text, int32_t value, int32_t position) {
  if (text == nullptr) return position;
  int n = sprintf(text + position, notFirst ? ",%d" : "%d", value);
  return n > 0 ? position + n : position;
}

int32_t AppendListIntBounded(uint8_t notFirst, char* text, int32_t room, int32_t value,
                             int32_t position) {
  if (text == nullptr) return position;
  ReportAppendFormat(text, room, &position, notFirst ? ",%d" : "%d", value);
  return position;
}

void SetReportInterfaceTypeSource(ReportInterfaceTypeFn source) {
  g_interfaceTypeSource.store(source);
}

// ---- Post and reply ------------------------------------------------------------------------

void NoteReportPostUptime() { g_postUptime.store(GetUptimeSeconds()); }

int32_t PostTestResults(ServerRecord* server, const char* testName, HttpContentFn contentFn,
                        HttpBodyFn replyFn, void* argument, void* extra) {
  FreezeLogForReport();
  // The log is copied now, before anything else is logged, and both passes of every try send
  // this copy.
  std::string log = TakeLogText();
  NoteReportPostUptime();
  if (server == nullptr) return 0;
  if (!GetServerConfig(server)) {
    SpoolUnsentReport(server, 0, testName, contentFn, argument, &log);
    return 0;
  }
  uint32_t address = ResolveServer(server);
  if (!CheckIPv4(address)) {
    SpoolUnsentReport(server, address, testName, contentFn, argument, &log);
    return 0;
  }
  const char* host = server->host;
  std::string hostText = host != nullptr && *host ? host : IPv4ToText(address);
  LogPrintf("\nPosting %s Test results to %s, port %d\n", testName ? testName : "",
            hostText.c_str(), server->port);
  uint32_t start = GetMsClock();
  TakeSnapshot(&log);
  int32_t result = 0;
  for (int32_t tries = kReportPostTries; tries > 0;) {
    int32_t status = HttpPost(hostText.c_str(), server->port, kReportPath, contentFn, replyFn,
                              argument, extra);
    --tries;
    if (status > 0) {
      LogPrintf("Report sent after %ums (%d tries remaining)\n", GetMsClock() - start, tries);
      result = status;
      break;
    }
  }
  if (result == 0 || result >= 500) {
    ReportSpoolRequest request{hostText.c_str(), server->port, kReportPath, testName, contentFn,
                               argument, result, 1};
    OfferReportToSpool(&request);
  }
  EndReportSnapshot();
  if (result == 0) LogPrintf("Failed to send report\n");
  return result;
}

void SetReportSpoolHook(ReportSpoolHookFn hook) { g_spoolHook.store(hook); }

ReportSpoolHookFn GetReportSpoolHook() { return g_spoolHook.load(); }

int32_t OfferReportToSpool(const ReportSpoolRequest* request) {
  ReportSpoolHookFn hook = g_spoolHook.load();
  if (hook == nullptr || request == nullptr || request->contentFn == nullptr) return 0;
  if (request->host == nullptr || request->host[0] == 0) return 0;
  if (request->status != 0 && request->status < 500) return 0;
  hook(request);
  return 1;
}

int32_t OfferReportToSpoolAddr(const char* hostPort, const char* path, const char* testName,
                               HttpContentFn contentFn, void* argument, int32_t status) {
  if (g_spoolHook.load() == nullptr || hostPort == nullptr) return 0;
  if (status != 0 && status < 500) return 0;
  std::string text = hostPort;
  uint16_t port = 80;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    long value = strtol(text.c_str() + colon + 1, nullptr, 10);
    if (value > 0 && value <= 65535) port = static_cast<uint16_t>(value);
    text.resize(colon);
  }
  ReportSpoolRequest request{text.c_str(), port, path, testName, contentFn, argument, status, 1};
  return OfferReportToSpool(&request);
}

int32_t PostTestReport(ServerRecord* server, const char* testName, HttpContentFn contentFn,
                       HttpBodyFn replyFn, void* argument, void* extra) {
  return PostTestResults(server, testName, contentFn, replyFn, argument, extra);
}

int32_t ParseReportReply(const char* body, int32_t length, int32_t* reportId, int32_t* testId,
                         HttpRequest* request) {
  if (reportId != nullptr) *reportId = -1;
  if (testId != nullptr) *testId = -1;
  if (length < 0 || (body == nullptr && length > 0)) length = 0;
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return 0;
  if (length > 0) memcpy(copy, body, static_cast<size_t>(length));
  copy[length] = 0;
  LogString(copy);
  int32_t lastParsed = 0;
  const char* from = copy;
  const char* at = strstr(copy, "vqsid=");
  if (at != nullptr) {
    int32_t id = 0;
    if (ParseId(at + 6, &id)) {
      if (id != 0 && reportId != nullptr) *reportId = id;
      lastParsed = id;
      NotifyReportPosted(id);
    }
    from = at + 6;
  }
  at = strstr(from, "testid=");
  if (at != nullptr) {
    int32_t id = 0;
    if (ParseId(at + 7, &id)) {
      if (id != 0) {
        if (testId != nullptr) *testId = id;
        SetLastTestId(id);
      }
      lastParsed = id;
    }
  }
  if (request != nullptr && request->extra != nullptr) {
    static_cast<TaskContext*>(request->extra)->testId = lastParsed;
  }
  free(copy);
  return 1;
}

int32_t ParseSpeedReportReply(const char* body, int32_t length, void* speedReport,
                              HttpRequest* request) {
  if (speedReport == nullptr) return 0;
  uint32_t tag = 0;
  memcpy(&tag, speedReport, sizeof tag);
  SpeedReportIdResolverFn resolver = g_speedResolver.load();
  int32_t* reportId = nullptr;
  int32_t* testId = nullptr;
  if (tag != TAG_SPEED_REPORT || resolver == nullptr || !resolver(speedReport, &reportId, &testId)) {
    return 0;
  }
  return ParseReportReply(body, length, reportId, testId, request);
}

void SetSpeedReportIdResolver(SpeedReportIdResolverFn resolver) { g_speedResolver.store(resolver); }

int32_t ParseReportReplyGlobal(const char* body, int32_t length, void* ignored,
                               HttpRequest* request) {
  (void)ignored;
  int32_t reportId = -1, testId = -1;
  int32_t result = ParseReportReply(body, length, &reportId, &testId, request);
  g_lastReportId.store(reportId);
  g_lastReplyTestId.store(testId);
  return result;
}

int32_t GetLastReportId() { return g_lastReportId.load(); }
int32_t GetLastReplyTestId() { return g_lastReplyTestId.load(); }
int32_t GetLastTestId() { return g_lastTestId.load(); }
void SetLastTestId(int32_t id) { g_lastTestId.store(id); }
void ClearLastTestId() { g_lastTestId.store(0); }

void SetPendingReportText(const char* text) {
  AgentReportHookFn hook = nullptr;
  void* argument = nullptr;
  if (!GetAgentReportHook(&hook, &argument)) return;
  SetAgentPendingText(text);
}

void NotifyReportPosted(int32_t reportId) {
  AgentReportHookFn hook = nullptr;
  void* argument = nullptr;
  if (!GetAgentReportHook(&hook, &argument) || hook == nullptr) return;
  std::string text = "vqsid=" + std::to_string(reportId) + "&sid=";
  AppendEncodedString(&text, GetAgentLastSid().c_str());
  text += GetAgentPendingText();
  SetAgentPendingText("");
  hook(argument, text.c_str());
}

// ---- Tail ----------------------------------------------------------------------------------

// The audit header opens the test log that the tail sends.
EngineError ResetLogWithHeader(const char* title) {
  EngineError cleared = ClearLog();
  if (cleared != ERR_NONE) return cleared;
  const char* serial = GetSerialNumber();
  const char* version = GetVersionText();
  LogString("\n");
  LogString(title ? title : "");
  LogString("\n");
  LogString(serial ? serial : "");
  LogString(" run time is ");
  LogString(GetUptimeText());
  LogString("\n");
  LogString("API version is ");
  LogString(version ? version : "");
  LogString("\n");
  if (GetLocalEndpoint() != 0) LogPrintf("Binding to local endpoint %s\n", GetLocalEndpointText());
  return ERR_NONE;
}

int32_t ConsoleSection(int32_t index, char* destination, int32_t room, void* context) {
  (void)context;
  if (index != 0) return -1;
  if (destination == nullptr || room <= 0) return -1;
  int32_t pos = 0;
  if (!ReportAppendText(destination, room, &pos, "&detail.console=")) return NoFit(room);
  std::string lines = t_snapshot.depth > 0 ? t_snapshot.inputs.console : ConsoleText();
  char enc[3];
  for (unsigned char c : lines) {
    int32_t n = UrlEncodeChar(enc, c);
    if (n > room - pos) {
      if (room < kReportBufferSize) return kReportSectionFlushFirst;
      break;  // the whole buffer cannot hold it: the lines are cut
    }
    memcpy(destination + pos, enc, static_cast<size_t>(n));
    pos += n;
  }
  return pos;
}

int32_t ThreadLogSection(int32_t index, char* destination, int32_t room, void* context) {
  (void)context;
  if (index < 0 || destination == nullptr || room <= 0) return -1;
  int64_t offset = static_cast<int64_t>(index) * kReportLogBytesPerIndex;
  char bytes[kReportLogBytesPerIndex];
  uint32_t count = 0;
  if (t_snapshot.depth > 0) {
    const std::string& log = t_snapshot.log;
    if (offset < static_cast<int64_t>(log.size())) {
      count = static_cast<uint32_t>(
          std::min<int64_t>(kReportLogBytesPerIndex, static_cast<int64_t>(log.size()) - offset));
      memcpy(bytes, log.data() + offset, count);
    }
  } else if (offset <= INT32_MAX) {
    if (ReadThreadLog(static_cast<uint32_t>(offset), bytes, &count, kReportLogBytesPerIndex) != 1) {
      count = CopyLogSnapshot(bytes, static_cast<int32_t>(offset), kReportLogBytesPerIndex);
    }
  }
  if (count == 0) return -1;
  char encoded[3 * kReportLogBytesPerIndex];
  int32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    n += UrlEncodeChar(encoded + n, static_cast<uint8_t>(bytes[i]));
  }
  if (n > room) {
    if (room < kReportBufferSize) return kReportSectionFlushFirst;
    n = room;  // cannot happen with a 1280-byte buffer; never write past the room
  }
  memcpy(destination, encoded, static_cast<size_t>(n));
  return n;
}

int32_t SharedLogSection(int32_t index, char* destination, int32_t room, void* context) {
  (void)context;
  if (destination == nullptr || room <= 0) return -1;
  char encoded[3];
  int32_t n = 0;
  if (t_snapshot.depth > 0) {
    if (!t_snapshot.sharedLogTaken) {
      t_snapshot.sharedLog = CopySharedLogText();
      t_snapshot.sharedLogTaken = true;
    }
    if (index < 0 || static_cast<size_t>(index) >= t_snapshot.sharedLog.size()) return -1;
    n = UrlEncodeChar(encoded, static_cast<uint8_t>(t_snapshot.sharedLog[index]));
  } else {
    n = EncodeLogChar(encoded, index);
  }
  if (n <= 0) return -1;
  if (n > room) return NoFit(room);
  memcpy(destination, encoded, static_cast<size_t>(n));
  return n;
}

int32_t SendConsoleSection(SocketRecord* connection, void* context) {
  return SendReportSection(connection, ConsoleSection, context);
}

int32_t SendConsoleAndThreadLog(SocketRecord* connection, void* context) {
  int32_t total = SendReportSection(connection, ConsoleSection, context);
  return total + SendReportSection(connection, ThreadLogSection, context);
}

int32_t SendConsoleAndSharedLog(SocketRecord* connection, void* context) {
  int32_t total = SendReportSection(connection, ConsoleSection, context);
  return total + SendReportSection(connection, SharedLogSection, context);
}

// ---- Post snapshot -------------------------------------------------------------------------

void BeginReportSnapshot() { TakeSnapshot(nullptr); }

void EndReportSnapshot() {
  if (t_snapshot.depth <= 0) return;
  if (--t_snapshot.depth > 0) return;
  t_snapshot.serial = 0;
  t_snapshot.log.clear();
  t_snapshot.log.shrink_to_fit();
  t_snapshot.sharedLog = std::string();
  t_snapshot.sharedLogTaken = false;
  t_snapshot.inputs = ReportInputs();
}

int32_t IsReportSnapshotActive() { return t_snapshot.depth > 0 ? 1 : 0; }

uint64_t GetReportSnapshotSerial() { return t_snapshot.depth > 0 ? t_snapshot.serial : 0; }

uint32_t GetReportPostUptime() {
  return t_snapshot.depth > 0 ? t_snapshot.inputs.uptime : g_postUptime.load();
}
