#include "engine/agent/remote/remote_protocol.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "engine/agent/measure/dns_query.h"
#include "engine/agent/remote/report_spool.h"
#include "engine/agent/remote/task_params_internal.h"
#include "engine/agent/remote/task_records.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "engine/runtime/thread.h"

using namespace task_text;

namespace {

RemoteAuthState g_auth;
RemoteSatelliteHooks g_hooks{};
std::mutex g_hooksLock;

RemoteSatelliteHooks Hooks() {
  std::lock_guard<std::mutex> guard(g_hooksLock);
  return g_hooks;
}

std::string Encoded(const char* text) {
  if (text == nullptr) return "";
  std::string out;
  char piece[4];
  for (const char* p = text; *p; ++p) {
    int32_t n = UrlEncodeChar(piece, static_cast<uint8_t>(*p));
    out.append(piece, static_cast<size_t>(n));
  }
  return out;
}

std::string LegacyAgentParam() {
  const char* name = GetConfigAgentName();
  if (name == nullptr || *name == '\0') return "";
  return "&legagent=" + Encoded(name);
}

std::string SerialDigest() {
  // Made from the serial sent beside it at every request, so a changed serial gets its own.
  char digest[65];
  MakeSerialNumberDigest(digest, GetSerialNumber());
  return digest;
}

// Where the parent is: host and port, and an address to reach it (0 when none).
struct ParentTarget {
  std::string host;
  uint16_t port = 80;
  uint32_t address = 0;
  bool hostResolves = false;  // the name is asked for (Host header); else the stored address
};

ParentTarget FindParent() {
  ParentTarget target;
  ServerRecord* parent = CopyParentServer();
  if (parent == nullptr) return target;
  target.host = parent->host ? parent->host : "";
  target.port = parent->port ? parent->port : 80;
  target.address = target.host.empty() ? 0 : ResolveHostIPv4(target.host.c_str());
  target.hostResolves = target.address != 0;
  if (target.address == 0) target.address = parent->address;
  DeleteServerRecord(parent);
  return target;
}

struct BodyText {
  std::string text;
};

int32_t KeepBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  if (data && length > 0) static_cast<BodyText*>(argument)->text.assign(data, static_cast<size_t>(length));
  return 0;
}

int32_t AuthBody(const char* data, int32_t length, void*, HttpRequest*) {
  ParseAuthReply(data, length);
  return 0;
}

int32_t InstanceBody(const char* data, int32_t length, void*, HttpRequest*) {
  ParseInstanceIdReply(data, length);
  return 0;
}

int32_t TasksBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  *static_cast<int32_t*>(argument) = ParseTasksReply(data, length);
  return 0;
}

int32_t Get(const ParentTarget& parent, const std::string& path, HttpBodyFn fn, void* argument) {
  std::string host = parent.hostResolves ? parent.host : IPv4ToText(parent.address);
  return HttpGetEx(host.c_str(), parent.port, path.c_str(), fn, argument, 1, nullptr,
                   kParentRequestLimitMs, kTasksReplyLimit);
}

// "id:n,," per finite task, n = count - runs done (0 at least).
std::string FiniteTaskList() {
  std::string list;
  for (TestDefinition* record : GetJqnContext().slots) {
    if (record == nullptr || (record->spec.flags & 7u) != TASK_TYPE_FINITE) continue;
    int64_t left = static_cast<int64_t>(record->spec.count) - record->spec.runsDone;
    if (left < 0) left = 0;
    if (!list.empty()) list += ",";
    list += Encoded(record->spec.id.c_str()) + ":" + std::to_string(left) + ",,";
  }
  return list;
}

bool StartsWith(const char* text, const char* prefix) { return StartsWithNoCase(text, prefix) != 0; }

uint32_t ReadDecimal(const char* v) { return ToU32(LeadingInt(v)); }

}  // namespace

const RemoteAuthState& GetRemoteAuthState() { return g_auth; }

void ResetRemoteProtocol() {
  g_auth = RemoteAuthState{};
  SetAgentServerMode(0);
}

void SetRemoteSatelliteHooks(const RemoteSatelliteHooks* hooks) {
  std::lock_guard<std::mutex> guard(g_hooksLock);
  g_hooks = hooks ? *hooks : RemoteSatelliteHooks{};
}

uint32_t GetRemoteServerMode() { return GetAgentServerMode(); }

// ---- Authorisation -------------------------------------------------------------------------------

void AuthTimer() {
  uint32_t now = GetMsClock();
  if (g_auth.backingOff) {
    if (now - g_auth.backoffStart < g_auth.backoffDelay) return;
    g_auth.backingOff = 0;
  }
  const char* agentName = GetConfigAgentName();
  if (agentName && *agentName && !g_auth.backgroundManaged) {
    // Stand-alone: no authorisation, only task refreshes.
    g_auth.authorised = 0;
    JqnContext& context = GetJqnContext();
    if (now - context.lastRefreshTick < context.pollIntervalMs.load()) return;
    context.flags |= JQN_FLAG_REFRESH;
    return;
  }
  uint32_t interval = g_auth.authIntervalMs ? g_auth.authIntervalMs : kAuthDefaultIntervalMs;
  if (g_auth.authSent && now - g_auth.lastAuthTick < interval) return;
  int32_t ok = RequestAuthorisation();
  now = GetMsClock();
  if (ok) {
    AuthBackoffClear();
    if (g_auth.authorised && !AreTasksLoaded()) GetJqnContext().flags |= JQN_FLAG_REFRESH;
  } else {
    AuthBackoffFail();
  }
  g_auth.lastAuthTick = now;
  g_auth.authSent = 1;
}

int32_t RequestAuthorisation() {
  JqnContext& context = GetJqnContext();
  ParentTarget parent = FindParent();
  int32_t status = 0;
  int32_t sample = 0;
  bool ok = false;
  if (parent.address != 0) {
    context.flags |= JQN_FLAG_TALKING;
    const uint8_t* mac = GetBoardMac();
    char macText[13];
    snprintf(macText, sizeof macText, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    char fixed[96];
    snprintf(fixed, sizeof fixed, "&webport=%d&firmwarever=%08X&uptime=%u", GetConfigWebPort(),
             kAuthFirmwareVersion, GetUptimeSeconds());
    std::string path = "/tallyrun/jqn/drovikconfig?boarduid=" + Encoded(GetSerialNumber()) +
                       "&localid=" + Encoded(GetConfigAgentId()) + "&macaddress=" + macText +
                       "&localip=" + IPv4ToText(GetLocalIpAddress()) + fixed + "&sk=" +
                       SerialDigest() + g_auth.extra + LegacyAgentParam();
    std::string tasks = FiniteTaskList();
    if (!tasks.empty()) path += "&tasklist=" + tasks;
    path += "&type=lpb";
    g_auth.parentAddress = parent.address;
    g_auth.parentPort = parent.port;
    if (IsHttpResultLogged()) {
      LogPrintf("\nGetting Authorisation from '%s' at %s\n", parent.host.c_str(), GetUptimeText());
    }
    g_auth.authReplySeen = 0;
    status = Get(parent, path, AuthBody, nullptr);
    if (status == 200 && g_auth.authReplySeen) {
      ok = true;
      sample = 200;
      g_auth.extra.clear();
      KickReportSpool();  // the network is back: kept reports go now
    } else if (status == 200) {
      LogString("Invalid authorisation response - possibly from the gateway\n");
      sample = -1;
    } else {
      LogHttpResult("Failed to get authorisation.", status);
      sample = status;
    }
    if (g_auth.authorised) LogWorkOrder();
    NetStatsSample(sample);
  }
  if (!ok) {
    if (g_auth.graceCount > 0) {
      --g_auth.graceCount;
    } else {
      Deauthorise();
    }
  }
  ApplyPushedSettings();
  RefreshSatelliteHeaders();
  context.flags &= static_cast<uint8_t>(~JQN_FLAG_TALKING);
  return ok ? 1 : 0;
}

int32_t IsSafeReportLogPattern(const char* pattern) {
  if (pattern == nullptr || *pattern == '\0' || strchr(pattern, '/')) return 0;
  char name[256];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  size_t n = strftime(name, sizeof name, pattern, &local);
  if (n == 0) return 0;
  if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 0x20) return 0;
  }
  return 1;
}

void ParseAuthReply(const char* body, int32_t length) {
  if (body == nullptr || length < 0) return;
  ConfigRecord* config = QVRAGetConfig();
  g_auth.tcpRxWindow = GetConfigTcpRxWindow();
  g_auth.tcpTxWindow = GetConfigTcpTxWindow();
  g_auth.tcpMtu = GetConfigTcpMtu();
  g_auth.mssNegotiationOff = (config->flags & CONFIG_FLAG_MANUAL_MSS) ? 1 : 0;
  SetAgentNetDownMonOff((config->flags & CONFIG_FLAG_NO_NETMON) ? 1 : 0);
  SetAgentGranted(0);
  SetAgentWebConfigOff(0);
  g_auth.authReplySeen = 0;
  const RemoteSatelliteHooks hooks = Hooks();
  const bool echo = IsHttpResultLogged() != 0;
  bool reportLogSeen = false;
  bool stampSeen = false;
  uint32_t stamp = 0;
  bool markSeen = false;
  uint32_t mark = 0;
  std::string text(body, static_cast<size_t>(length));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string lineText = text.substr(at, end - at);
    at = end + 1;
    lineText.resize(strlen(lineText.c_str()));
    const char* line = lineText.c_str();
    if (*line == '\0') continue;
    const char* v;
    bool handled = true;
    bool quiet = false;
    if ((v = MatchKey(line, "status="))) {
      if (StartsWith(v, "auth")) g_auth.authReplySeen = 1;
      if (StartsWith(v, "authgranted")) {
        g_auth.authorised = 1;
        SetAgentGranted(1);
        g_auth.graceCount = kAuthGraceCount;
      } else {
        Deauthorise();
        if (StartsWith(v, "authdeleted")) {
          GetJqnContext().flags2 |= JQN_FLAG2_REMOVING;
          SetTaskManagerStopRequest(1);
        }
      }
      g_auth.statusText = v;
    } else if ((v = MatchKey(line, "runserver="))) {
      g_auth.serverMode = StartsWith(v, "yes") ? 2 : (StartsWith(v, "ao") ? 1 : 0);
      SetAgentServerMode(g_auth.serverMode);
    } else if ((v = MatchKey(line, "qvssconf="))) {
      if (hooks.setSatelliteList) hooks.setSatelliteList(v);
    } else if ((v = MatchKey(line, "satellitehash="))) {
      SetSatelliteHash(v);
    } else if (StartsWith(line, "lastmod")) {
      const char* eq = strchr(line, '=');
      mark = eq ? ReadDecimal(eq + 1) : 0;
      markSeen = true;
    } else if ((v = MatchKey(line, "jqnid="))) {
      SetOwnedText(&g_auth.jqnId, v);
      quiet = true;
    } else if ((v = MatchKey(line, "jqnname="))) {
      SetOwnedText(&g_auth.jqnName, v);
    } else if ((v = MatchKey(line, "waitfor="))) {
      g_auth.authIntervalMs = MulSat(LeadingInt(v), 1000);
      quiet = true;
    } else if ((v = MatchKey(line, "uniquename="))) {
      if (*v == '-') g_auth.uniqueName.clear();
      else SetOwnedText(&g_auth.uniqueName, v);
    } else if ((v = MatchKey(line, "instanceid="))) {
      SetAgentInstanceId(std::string(v).substr(0, 19).c_str());
      quiet = true;
    } else if ((v = MatchKey(line, "tcprxwindow="))) {
      g_auth.tcpRxWindow = ToU16(LeadingInt(v));
    } else if ((v = MatchKey(line, "tcptxwindow="))) {
      g_auth.tcpTxWindow = ToU16(LeadingInt(v));
    } else if ((v = MatchKey(line, "tcpmtuneg="))) {
      if (!IsYes(v)) g_auth.mssNegotiationOff = 1;
    } else if ((v = MatchKey(line, "tcpmtu="))) {
      g_auth.tcpMtu = ToU16(LeadingInt(v));
    } else if ((v = MatchKey(line, "netdownmon="))) {
      SetAgentNetDownMonOff(IsYes(v) ? 0 : 1);
    } else if ((v = MatchKey(line, "minfirmware="))) {
      g_auth.minFirmware = HexToUInt(v);
    } else if ((v = MatchKey(line, "latestfirmware="))) {
      g_auth.latestFirmware = HexToUInt(v);
    } else if ((v = MatchKey(line, "vqsver="))) {
      stamp = ReadDecimal(v) | 0x80000000u;
      stampSeen = true;
    } else if ((v = MatchKey(line, "testdelay="))) {
      g_auth.testDelay = ReadDecimal(v);
      if (hooks.setTestDelay) hooks.setTestDelay(g_auth.testDelay);
    } else if ((v = MatchKey(line, "maxtestdelay="))) {
      g_auth.maxTestDelay = ReadDecimal(v);
      if (hooks.setMaxTestDelay) hooks.setMaxTestDelay(g_auth.maxTestDelay);
    } else if ((v = MatchKey(line, "taskhash="))) {
      if (g_auth.taskHash.empty() || g_auth.taskHash != v) {
        SetOwnedText(&g_auth.taskHash, v);
        SetTasksLoaded(0);
        CancelRunningTasks();
        GetJqnContext().flags |= JQN_FLAG_REFRESH;
      } else {
        quiet = true;
      }
    } else if ((v = MatchKey(line, "dvkplc="))) {
      g_auth.plcOff = StartsWith(v, "no") ? 1 : 0;
    } else if ((v = MatchKey(line, "webconfig="))) {
      SetAgentWebConfigOff(StartsWith(v, "no") ? 1 : 0);
    } else if (MatchKey(line, "rstwo=")) {
      for (TestDefinition* record : GetJqnContext().slots) {
        if (record == nullptr) continue;
        uint16_t total = record->spec.totalCount > 32767 ? 32767 : record->spec.totalCount;
        record->spec.count = total;
        record->spec.remaining = static_cast<int16_t>(total);
        record->spec.runsDone = 0;
        record->spec.flags |= TASK_FLAG_RUN_NOW;
      }
    } else if (MatchKey(line, "rstdv=")) {
      if (hooks.invalidateSatelliteCache) hooks.invalidateSatelliteCache();
      ForceReauthorise();
      ApplyServerMode();
    } else if ((v = MatchKey(line, "netstatsnow="))) {
      if (StartsWith(v, "yes")) g_auth.statsNow = 1;
    } else if ((v = MatchKey(line, "c1="))) {
      g_auth.c1 = v;
      quiet = true;
    } else if ((v = MatchKey(line, "c2="))) {
      if (*v) g_auth.c2 = v;
      else g_auth.c2Empty = 1;
      quiet = true;
    } else if ((v = MatchKey(line, "reportlog="))) {
      reportLogSeen = true;
      if (IsSafeReportLogPattern(v)) {
        SetReportLogPattern(v);
      } else {
        SetReportLogPattern(nullptr);
        LogString("Report log pattern refused: it must name one file\n");
      }
    } else if ((v = MatchKey(line, "headerhash="))) {
      SetHeaderHash(v);
    } else {
      handled = false;
    }
    if (handled && echo && !quiet) LogPrintf("%s\n", line);
  }
  if (!reportLogSeen) SetReportLogPattern(nullptr);
  OnConfigChanged();
  if (markSeen && hooks.applySatelliteMark) hooks.applySatelliteMark(mark, g_auth.parentAddress);
  SetParentServerStamp(stampSeen ? stamp : 0);
}

void ApplyPushedSettings() {
  if (!g_auth.authorised) return;
  ConfigRecord* config = QVRAGetConfig();
  bool changed = false;
  bool parentChanged = false;
  if (!g_auth.c1.empty()) {
    char decoded[512];
    if (Base64DecodeChecked(g_auth.c1.c_str(), decoded, sizeof decoded)) {
      std::string text = decoded;
      size_t comma = text.find(',');
      // "host[:port],?password": too short a text changes nothing.
      if (comma != std::string::npos && comma > 0 && text.size() >= comma + 2) {
        std::string hostPort = text.substr(0, comma);
        std::string password = text.substr(comma + 2);
        std::vector<char> hostBuffer(hostPort.begin(), hostPort.end());
        hostBuffer.push_back('\0');
        std::string host = UrlHostPart(hostBuffer.data());
        uint16_t port = 80;
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
          int64_t p = LeadingInt(host.c_str() + colon + 1);
          port = (p >= 1 && p <= 65535) ? static_cast<uint16_t>(p) : 80;
          host.resize(colon);
        }
        if (!password.empty()) {
          char digest[kSha1DigestTextSize];
          MakeSha1Digest(digest, password.c_str());
          if (strcmp(digest, config->serverPassword) != 0) {
            snprintf(config->serverPassword, sizeof config->serverPassword, "%s", digest);
            parentChanged = true;
          }
        }
        if (port != config->serverPort) {
          config->serverPort = port;
          parentChanged = true;
        }
        if (!host.empty() && !HasControlByte(host.c_str()) &&
            host.substr(0, 255) != config->serverUrl) {
          SetConfigServerUrl(host.substr(0, 255).c_str());
          config->serverIp = TextToIPv4(host.c_str());
          parentChanged = true;
        }
      }
    }
    g_auth.c1.clear();
  }
  if (parentChanged) {
    LogString("Parent server changed by the server\n");
    changed = true;
    Deauthorise();
    LoadParentServerFromConfig();
  }
  if (!g_auth.c2.empty()) {
    char decoded[512];
    if (Base64DecodeChecked(g_auth.c2.c_str(), decoded, sizeof decoded) && decoded[0]) {
      char digest[kSha1DigestTextSize];
      MakeSha1Digest(digest, decoded);
      if (strcmp(digest, config->adminPassword) != 0) {
        snprintf(config->adminPassword, sizeof config->adminPassword, "%s", digest);
        changed = true;
      }
    }
    g_auth.c2.clear();
  }
  if (g_auth.c2Empty && config->adminPassword[0]) {
    config->adminPassword[0] = '\0';
    changed = true;
  }
  g_auth.c2Empty = 0;
  if (changed) SaveConfig();
}

void Deauthorise() {
  g_auth.statusText.clear();
  if (g_auth.authorised) {
    g_auth.authorised = 0;
    SetAgentGranted(0);
    g_auth.serverMode = 0;
    SetAgentServerMode(0);
    g_auth.graceCount = 0;
    g_auth.plcOff = 0;
    g_auth.backgroundManaged = 0;
    g_auth.jqnId.clear();
    g_auth.taskHash.clear();
    SetAgentInstanceId("");
    SetStopAll(1);
    GetJqnContext().flags |= JQN_FLAG_DELETE_ALL;
  }
  SetRunsCompleted(0);
  ResetAgentLastResults();
}

void ForceReauthorise() {
  Deauthorise();
  g_auth.authSent = 0;
  g_auth.lastAuthTick = 0;
  LogString("Force re-authorise\n");
  g_auth.backingOff = 0;
  g_auth.backoffStart = 0;
  g_auth.backoffDelay = 0;
}

void ApplyPendingTaskDeletion() {
  if (GetJqnContext().flags.load() & JQN_FLAG_DELETE_ALL) DeleteAllTasks();
}

int32_t SetAuthExtra(uint8_t agentsOff, uint32_t serverMode, uint8_t autopermit) {
  const char* server = serverMode == 1 ? "ao" : (serverMode == 2 ? "no" : "full");
  g_auth.extra = std::string("&agents=") + (agentsOff ? "no" : "yes") + "&server=" + server +
                 "&autopermit=" + (autopermit ? "yes" : "no");
  return 0;
}

void LogWorkOrder() {
  JqnContext& context = GetJqnContext();
  LogPrintf("\nCurrent work order is '%s'. %d test(s) in progress\n",
            g_auth.jqnId.empty() ? "None" : g_auth.jqnName.c_str(),
            static_cast<int>(context.runsInProgress.load()));
  int32_t n = 0;
  for (TestDefinition* record : context.slots) {
    if (record == nullptr) continue;
    uint32_t type = record->spec.flags & 7u;
    LogPrintf("  %s (%s)", record->spec.id.c_str(), GetTaskTypeName(type));
    if (type == TASK_TYPE_FINITE) {
      LogPrintf(" %d of %d remaining", static_cast<int>(record->spec.remaining),
                static_cast<int>(record->spec.count));
    }
    LogNewline();
    if (++n == kTaskSlots) {
      LogPrintf("** The maximum number of tests (%d) has been reached or exceeded **", kTaskSlots);
      LogNewline();
    }
  }
}

std::string GetAgentDisplayId() {
  const char* id = GetConfigAgentId();
  if (id && *id) return id;
  if (g_auth.authorised && !g_auth.uniqueName.empty()) return g_auth.uniqueName;
  return id ? id : "";
}

// ---- Tasks ---------------------------------------------------------------------------------------

void ParseInstanceIdReply(const char* body, int32_t length) {
  if (body == nullptr || length < 0 || length > 19) return;
  std::string id(body, static_cast<size_t>(length));
  id.resize(strlen(id.c_str()));
  while (!id.empty() && IsWhiteChar(id.back())) id.pop_back();
  if (HasControlByte(id.c_str())) return;
  SetAgentInstanceId(id.c_str());
  LogPrintf("Id = %s\n", id.c_str());
}

int32_t SendTestCompleted(const char* host, uint16_t port, const char* taskId) {
  LogPrintf("Deleting Task %s\n", taskId);
  ParentTarget target;
  target.host = host ? host : "";
  target.port = port;
  target.address = ResolveHostIPv4(target.host.c_str());
  target.hostResolves = true;
  if (target.address == 0) return 0;
  std::string path = "/tallyrun/jqn/testcompleted?instanceid=" +
                     Encoded(GetAgentInstanceId().c_str()) + "&testid=" + Encoded(taskId);
  BodyText ignored;
  return Get(target, path, KeepBody, &ignored) == 200 ? 1 : 0;
}

void SendCompletedTasks(const char* host, uint16_t port) {
  for (TestDefinition* record : GetJqnContext().slots) {
    if (record == nullptr || (record->spec.flags & 7u) != TASK_TYPE_FINITE) continue;
    if (record->spec.remaining > 0) continue;
    SendTestCompleted(host, port, record->spec.id.c_str());
  }
}

namespace {

void SendInstanceNotice(const char* route) {
  ParentTarget parent = FindParent();
  if (parent.address == 0) return;
  std::string path = std::string("/tallyrun/jqn/") + route +
                     "?instanceid=" + Encoded(GetAgentInstanceId().c_str());
  BodyText ignored;
  Get(parent, path, KeepBody, &ignored);
}

}  // namespace

void SendLogout() { SendInstanceNotice("logout"); }
void SendFinished() { SendInstanceNotice("finished"); }

int32_t RefreshTasks(const char* agentName) {
  JqnContext& context = GetJqnContext();
  const char* name = agentName ? agentName : "";
  LogPrintf("\nGetting test tasks for agent '%s'\n", name);
  SetRemoteAgentStatus(1);
  context.flags |= JQN_FLAG_TALKING;
  ParentTarget parent = FindParent();
  if (parent.address == 0) {
    if (!parent.host.empty() && !(parent.host[0] >= '0' && parent.host[0] <= '9')) {
      NetStatsSample(0);
    }
    context.flags &= static_cast<uint8_t>(~JQN_FLAG_TALKING);
    return 0;
  }
  bool fetchTasks = true;
  uint32_t now = GetMsClock();
  if (!g_auth.instanceFetched || now - g_auth.instanceFetchTick >= kInstanceIdRefreshMs) {
    if (!GetServerConfig(GetParentServer())) {
      fetchTasks = false;
    } else if (GetParentServer()->versionMajor == 0) {
      // The version picks the record layout: read without one, every task would be discarded
      // and, the list being unchanged, never read again. Asked again at the next refresh.
      LogString("Parent configuration without a version: task list not read\n");
      fetchTasks = false;
    } else if (!g_auth.authorised) {
      LogPrintf("Get Instance Id for %s/%s\n", name, GetConfigAgentId());
      ServerRecord* copy = CopyParentServer();
      std::string digest = (copy && copy->password) ? copy->password : "";
      if (copy) DeleteServerRecord(copy);
      std::string path = "/tallyrun/jqn/getinstanceid?pass=" + Encoded(digest.c_str()) +
                         "&agentname=" + Encoded(name) + "&instancename=" +
                         Encoded(GetConfigAgentId()) + "&boarduid=" + Encoded(GetSerialNumber()) +
                         LegacyAgentParam();
      // The query carries the password digest: the HTTP client must not log it either.
      uint8_t logging = IsHttpResultLogged();
      SetHttpResultLogging(0);
      int32_t status = Get(parent, path, InstanceBody, nullptr);
      SetHttpResultLogging(logging);
      if (status == 403) {
        LogString("Failed to get instance id (forbidden) - check server password\n"
                  "Switching to background managed mode\n");
        g_auth.backgroundManaged = 1;
        fetchTasks = false;
      } else if (status != 200) {
        fetchTasks = false;
      } else {
        g_auth.instanceFetched = 1;
        g_auth.instanceFetchTick = GetMsClock();
      }
    }
  }
  if (fetchTasks) {
    SendCompletedTasks(parent.host.c_str(), parent.port);
    LogPrintf("\nGet Tasks for agent '%s' at %s\n",
              g_auth.authorised ? g_auth.jqnName.c_str() : name, GetUptimeText());
    std::string path = "/tallyrun/jqn/tasks?instanceid=" + Encoded(GetAgentInstanceId().c_str()) +
                       "&computerid=" + Encoded(GetSerialNumber()) + "&sk=" + SerialDigest() +
                       LegacyAgentParam();
    int32_t parsed = 0;
    int32_t status = Get(parent, path, TasksBody, &parsed);
    if (status == 200) {
      SetTasksLoaded(parsed ? 1 : 0);
    } else {
      g_auth.instanceFetched = 0;
      g_auth.instanceFetchTick = 0;
      SetTasksLoaded(0);
    }
  }
  if (GetTaskManagerUninstallRequest() == 1) {
    std::string path = "/tallyrun/admin/jqninstremove?instanceid=" +
                       Encoded(GetAgentInstanceId().c_str()) + LegacyAgentParam();
    BodyText ignored;
    if (Get(parent, path, KeepBody, &ignored) == 200) {
      SetTaskManagerUninstallRequest(2);
      SetTaskManagerStopRequest(1);
      context.flags2 |= JQN_FLAG2_REMOVING;
    }
  }
  context.flags &= static_cast<uint8_t>(~JQN_FLAG_TALKING);
  return AreTasksLoaded();
}

// ---- Network statistics --------------------------------------------------------------------------

std::string GetNetStatsDnsName() {
  const char* setting = getenv("LPA_NETSTATS_DNS_NAME");
  if (setting && *setting) return setting;
  ServerRecord* parent = CopyParentServer();
  std::string host = (parent && parent->host) ? parent->host : "";
  if (parent) DeleteServerRecord(parent);
  return host;
}

uint32_t GetNetStatsDnsServer(uint16_t* port) {
  *port = 53;
  const char* setting = getenv("LPA_NETSTATS_DNS_SERVER");
  std::string text;
  if (setting && *setting) {
    text = setting;
  } else {
    FILE* f = fopen("/etc/resolv.conf", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      const char* v = SkipWhite(line);
      if (strncmp(v, "nameserver", 10) == 0) {
        v = SkipWhite(v + 10);
        text.assign(v, strcspn(v, " \t\r\n"));
        break;
      }
    }
    if (f) fclose(f);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    int64_t p = LeadingInt(text.c_str() + colon + 1);
    if (p >= 1 && p <= 65535) *port = static_cast<uint16_t>(p);
    text.resize(colon);
  }
  uint32_t address = 0;
  return ParseIPv4(&address, text.c_str()) ? address : 0;
}

void NetStatsSample(int32_t value) {
  uint32_t now = GetMsClock();
  uint32_t elapsed = g_auth.netSampled ? now - g_auth.netPrevTick : 0;
  g_auth.netSampled = 1;
  g_auth.netPrevTick = now;
  NetStatCounters c = GetNetStatCounters();
  if (c.validCode != 1) {
    LogString("Bad NetStatValidCode\n");
    c = NetStatCounters{};
    c.validCode = 1;
  } else if (static_cast<uint64_t>(c.upMs) + c.downMs != c.totalMs) {
    LogString("Bad NetStatTotalMs\n");
    c = NetStatCounters{};
    c.validCode = 1;
  }
  if (GetAgentNetDownMonOff()) {
    c = NetStatCounters{};
    c.validCode = 1;
    SetNetStatCounters(c);
    UpdateNetStatSeconds();
    return;
  }
  if (c.totalMs >= 1728000001u) {
    c.totalMs /= 2;
    c.downMs /= 2;
    c.upMs /= 2;
    c.http3xxMs /= 2;
    c.http4xxMs /= 2;
    c.http5xxMs /= 2;
    c.otherMs /= 2;
    c.totalMs = c.upMs + c.downMs;
  }
  int32_t k;
  bool down;
  if (value > -100 && value < 100) {
    uint16_t port = 53;
    uint32_t server = GetNetStatsDnsServer(&port);
    std::string name = GetNetStatsDnsName();
    bool ok = server != 0 && !name.empty() &&
              DNSQuery(nullptr, name.c_str(), server, nullptr, 5000, port) >= 0;
    k = ok ? 0 : -1;
    down = !ok;
  } else {
    k = value / 100;
    down = value < -99;
  }
  c.totalMs += elapsed;
  if (down) c.downMs += elapsed;
  else c.upMs += elapsed;
  switch (k) {
    case -1:
    case 2: break;
    case 3: c.http3xxMs += elapsed; break;
    case 4: c.http4xxMs += elapsed; break;
    case 5: c.http5xxMs += elapsed; break;
    default: c.otherMs += elapsed; break;
  }
  SetNetStatCounters(c);
  UpdateNetStatSeconds();
  uint32_t qos = c.totalMs < 101 ? 0 : c.upMs / (c.totalMs / 100);
  if (qos > 100) qos = 100;
  LogPrintf("Net stats: Up time=%ds, Down time=%ds (Qos=%d%%)\n", static_cast<int>(c.upMs / 1000),
            static_cast<int>(c.downMs / 1000), static_cast<int>(qos));
  if (value >= 200 && value < 300) {
    bool expired = c.totalMs >= kNetStatsPeriodMs;
    if (expired) {
      LogPrintf("NetStatAccPeriod expired (%u,%u)\n", c.totalMs, kNetStatsPeriodMs);
    }
    if (expired || g_auth.statsNow || now - g_auth.netReportTick >= kNetStatsReportMs) {
      SendNetStatsReport();
      if (g_auth.statsNow) {
        g_auth.statsNow = 0;
      } else {
        g_auth.netReportTick = now;
      }
      if (expired) {
        NetStatCounters cleared{};
        cleared.validCode = 1;
        SetNetStatCounters(cleared);
        UpdateNetStatSeconds();
      }
    }
  }
}

namespace {

int32_t NetStatsHead(int32_t index, char* destination, int32_t room, void*) {
  if (index == 0) return FormatReportHead(destination, room, nullptr, "satellite", nullptr, 0, 0, nullptr, 0);
  if (index == 1) return FormatNetStatsQuery(destination, room, "satellite.");
  return -1;
}

int32_t SendNetStats(SocketRecord* connection, void* argument) {
  int32_t total = SendReportSection(connection, NetStatsHead, argument);
  total += SendReportSection(connection, ConsoleSection, argument);
  // Within the post's snapshot this reads the snapshot's copy of the shared log, so both
  // passes send the bytes counted while other lines keep arriving.
  total += SendReportSection(connection, SharedLogSection, argument);
  return total;
}

}  // namespace

void SendNetStatsReport() {
  if (!g_auth.authorised) return;
  if (GetAgentNetDownMonOff() && !g_auth.statsNow) return;
  PostTestResults(GetParentServer(), "Net Stats", SendNetStats, ParseReportReplyGlobal, nullptr,
                  nullptr);
}

// ---- Operations for the task-manager API ---------------------------------------------------------

std::string GetRemoteStatusText() {
  const char* url = GetConfigServerUrl();
  if (url == nullptr || *url == '\0') return "No parent server";
  const char* name = GetConfigAgentName();
  if (name && *name) return std::string("Stand-alone. Running: ") + name;
  return g_auth.statusText.empty() ? "authorising..." : g_auth.statusText;
}

const char* GetServerModeText() {
  switch (GetAgentServerMode()) {
    case 2: return "Enabled";
    case 1: return "AgentsOnly";
    default: return "Disabled";
  }
}

std::string GetParentUrl() {
  ServerRecord* parent = CopyParentServer();
  std::string host = (parent && parent->host) ? parent->host : "";
  if (parent) DeleteServerRecord(parent);
  return host;
}

uint16_t GetParentPort() {
  ServerRecord* parent = CopyParentServer();
  uint16_t port = parent ? parent->port : 0;
  if (parent) DeleteServerRecord(parent);
  return port;
}

int32_t SendDebugText(const char* text) {
  ParentTarget parent = FindParent();
  if (parent.address == 0) return 0;
  std::string flat = text ? text : "";
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = '-';
  }
  BodyText ignored;
  return Get(parent, "/debug/" + Encoded(flat.c_str()), KeepBody, &ignored);
}

void MarkUninstall() { SetTaskManagerUninstallRequest(1); }

int32_t IsNotManaged() {
  const char* name = GetConfigAgentName();
  return (name == nullptr || *name == '\0' || g_auth.backgroundManaged) ? 1 : 0;
}

void ResetNetStats() {
  NetStatCounters cleared{};
  cleared.validCode = 1;
  SetNetStatCounters(cleared);
  UpdateNetStatSeconds();
  g_auth.netSampled = 0;
}

void AuthBackoffFail() {
  g_auth.backingOff = 1;
  g_auth.backoffStart = GetMsClock();
  if (g_auth.backoffDelay < kAuthBackoffMaxMs) g_auth.backoffDelay += kAuthBackoffStepMs;
}

void AuthBackoffClear() {
  g_auth.backingOff = 0;
  g_auth.backoffStart = 0;
  g_auth.backoffDelay = 0;
}

int32_t IsAuthBackingOff() { return g_auth.backingOff; }

namespace {

std::atomic<uint8_t> g_authThreadRunning{0};
std::atomic<uint8_t> g_authThreadStop{0};

void* AuthThreadBody(void*) {
  while (!g_authThreadStop.load()) {
    AuthTimer();
    for (int i = 0; i < 10 && !g_authThreadStop.load(); ++i) SleepMs(100);
  }
  UnregisterThreadLog();
  g_authThreadRunning = 0;
  return nullptr;
}

}  // namespace

int32_t StartAuthThread() {
  if (g_authThreadRunning.load()) return 0;
  g_authThreadStop = 0;
  return StartEngineThread(AuthThreadBody, nullptr, 0, &g_authThreadRunning);
}

void StopAuthThread() {
  if (!g_authThreadRunning.load()) return;
  g_authThreadStop = 1;
  // Bounded by one AuthTimer pass (the requests' own time-outs) plus a 100 ms step.
  while (g_authThreadRunning.load()) SleepMs(100);
}
