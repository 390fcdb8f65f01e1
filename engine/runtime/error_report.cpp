#include "engine/runtime/error_report.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/server_config.h"

namespace {

struct PluginName {
  uint32_t plugin;
  const char* name;
};

constexpr PluginName kPluginNames[] = {
    {0, "DVK"},   {1, "voip"},  {2, "speed"},     {3, "route"},     {4, "video"},
    {5, "iptv"},  {7, "capacity"}, {12, "firewall"}, {17, "dhcp"},
};

struct PluginErrorText {
  uint32_t plugin;
  uint32_t code;
  const char* text;
};

constexpr PluginErrorText kErrorTexts[] = {
    {1, 1, "VoIP: Could not connect to VoIP port"},
    {2, 1, "Speed: Could not connect to speed port"},
    {3, 2, "Route: DNS lookup failed"},
    {3, 3, "Route: Failed to create raw socket"},
    {4, 1, "Video: The test could not be completed - is a firewall blocking the port?"},
    {4, 2,
     "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering "
     "with this connection?"},
    {4, 3,
     "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server "
     "interfering with this connection?"},
    {4, 4,
     "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with "
     "this connection?"},
    {4, 5, "Video: Video testing is currently disabled by the server"},
    {7, 1, "Capacity: Could not connect to capacity port"},
    {7, 2, "Capacity: Testing server bandwidth limit setting has been reached"},
    {17, 1, "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
    {4096, 1, "Ping: DNS lookup failed"},
    {4096, 2, "Ping: Failed to create raw socket"},
};

// ---- Network statistics ----

std::mutex g_netLock;
NetStatCounters g_counters{};  // validCode 0: not valid until the monitor says so

struct NetStatValues {
  int32_t downSeconds = -1;
  int32_t upSeconds = -1;
  int32_t downPerMille = -1;
  int32_t http3xx = -1;
  int32_t http4xx = -1;
  int32_t http5xx = -1;
  int32_t other = -1;
};
NetStatValues g_values;  // under g_netLock

// The values a report post writes: taken once per post (per snapshot serial) on the posting
// thread, so the counting and the sending pass agree.
thread_local uint64_t t_cachedSerial = 0;
thread_local NetStatValues t_cached;

NetStatValues ReadValues() {
  std::lock_guard<std::mutex> guard(g_netLock);
  return g_values;
}

int32_t SecondsOf(uint32_t ms) { return static_cast<int32_t>((static_cast<uint64_t>(ms) + 999) / 1000); }

int32_t PostError(ServerRecord* server, ErrorReportInfo* info) {
  return PostTestResults(server, "Error Log", SendErrorReport, nullptr, info, nullptr);
}

}  // namespace

const char* GetReportPluginName(uint32_t plugin) {
  for (const PluginName& entry : kPluginNames) {
    if (entry.plugin == plugin) return entry.name;
  }
  if (plugin < 18) return "";
  if (plugin >= 4096 && (plugin & 0xFFF) == 0) return "ping";
  return "-";
}

const char* GetPluginErrorText(uint32_t plugin, uint32_t code) {
  for (const PluginErrorText& entry : kErrorTexts) {
    if (entry.plugin == plugin && entry.code == code) return entry.text;
  }
  return "-";
}

const char* TextOrDash(const char* const* texts, uint32_t count, uint32_t index) {
  if (texts == nullptr || index >= count || texts[index] == nullptr) return "-";
  return texts[index];
}

int32_t PostPluginError(ServerRecord* server, uint32_t plugin, uint32_t code,
                        const char* testTarget) {
  ErrorReportInfo info;
  info.type = plugin == 0 ? "GeneralError" : "Plugin";
  info.id = GetReportPluginName(plugin);
  info.code = (plugin << 16) + (code & 0xFFFF);
  info.description = GetPluginErrorText(plugin, code);
  info.testTarget = testTarget;
  return PostError(server, &info);
}

int32_t PostErrorReport(ServerRecord* server, uint32_t plugin, uint32_t code, const char* id,
                        const char* type, const char* description, const char* testTarget) {
  ErrorReportInfo info;
  info.type = type ? type : "";
  info.id = id ? id : "";
  info.code = (plugin << 16) + (code & 0xFFFF);
  info.description = description ? description : "";
  info.testTarget = testTarget;
  return PostError(server, &info);
}

int32_t ErrorReportHead(int32_t index, char* destination, int32_t room, void* context) {
  if (index != 0 || destination == nullptr || room <= 0 || context == nullptr) return -1;
  const ErrorReportInfo* info = static_cast<const ErrorReportInfo*>(context);
  char* sid = MakeDefaultSid();
  int32_t pos = 0;
  // Each item whole or not at all; the caller's texts are URL-encoded, so none of them can add
  // keys to the report.
  ReportAppendText(destination, room, &pos, "plugin=error&src=dvk&testspecid=0");
  ReportAppendKeyValue(destination, room, &pos, "sid", sid ? sid : "");
  free(sid);
  if (info->testTarget != nullptr) {
    ReportAppendKeyValue(destination, room, &pos, "testto", info->testTarget);
  }
  ReportAppendText(destination, room, &pos, "&error.source=Lumoprobe");
  ReportAppendKeyValue(destination, room, &pos, "error.type", info->type ? info->type : "");
  ReportAppendKeyValue(destination, room, &pos, "error.id", info->id ? info->id : "");
  ReportAppendFormat(destination, room, &pos, "&error.code=%u", info->code);
  ReportAppendKeyValue(destination, room, &pos, "error.desc",
                       info->description ? info->description : "");
  ReportAppendText(destination, room, &pos, "&detail.console=");
  return pos;
}

int32_t SendErrorReport(SocketRecord* connection, void* argument) {
  int32_t total = SendReportSection(connection, ErrorReportHead, argument);
  total += SendReportSection(connection, ConsoleSection, argument);
  total += SendReportSection(connection, ThreadLogSection, argument);
  return total;
}

// ---- Network statistics -------------------------------------------------------------------

void SetNetStatCounters(const NetStatCounters& counters) {
  std::lock_guard<std::mutex> guard(g_netLock);
  g_counters = counters;
}

NetStatCounters GetNetStatCounters() {
  std::lock_guard<std::mutex> guard(g_netLock);
  return g_counters;
}

void GetNetStatValues(int32_t* downSeconds, int32_t* upSeconds, int32_t* downPerMille,
                      int32_t* http3xxSeconds, int32_t* http4xxSeconds, int32_t* http5xxSeconds,
                      int32_t* otherSeconds) {
  NetStatCounters c = GetNetStatCounters();
  NetStatValues v;
  if (c.validCode == 1) {
    v.downSeconds = SecondsOf(c.downMs);
    v.upSeconds = SecondsOf(c.upMs);
    v.downPerMille = c.totalMs >= 1001 ? static_cast<int32_t>(c.downMs / (c.totalMs / 1000)) : 0;
    v.http3xx = SecondsOf(c.http3xxMs);
    v.http4xx = SecondsOf(c.http4xxMs);
    v.http5xx = SecondsOf(c.http5xxMs);
    v.other = SecondsOf(c.otherMs);
  }
  if (downSeconds) *downSeconds = v.downSeconds;
  if (upSeconds) *upSeconds = v.upSeconds;
  if (downPerMille) *downPerMille = v.downPerMille;
  if (http3xxSeconds) *http3xxSeconds = v.http3xx;
  if (http4xxSeconds) *http4xxSeconds = v.http4xx;
  if (http5xxSeconds) *http5xxSeconds = v.http5xx;
  if (otherSeconds) *otherSeconds = v.other;
}

void UpdateNetStatSeconds() {
  NetStatValues v;
  GetNetStatValues(&v.downSeconds, &v.upSeconds, &v.downPerMille, &v.http3xx, &v.http4xx,
                   &v.http5xx, &v.other);
  {
    std::lock_guard<std::mutex> guard(g_netLock);
    g_values = v;
  }
  // A refresh during a post (the counting pass of a statistics report) is what both passes send.
  uint64_t serial = GetReportSnapshotSerial();
  if (serial != 0) {
    t_cachedSerial = serial;
    t_cached = v;
  }
}

int32_t FormatNetStatsQuery(char* destination, int32_t room, const char* keyPrefix) {
  if (destination == nullptr || room <= 0) return 0;
  const char* p = keyPrefix ? keyPrefix : "";
  NetStatValues v;
  uint64_t serial = GetReportSnapshotSerial();
  if (serial != 0) {
    if (t_cachedSerial != serial) {
      t_cachedSerial = serial;
      t_cached = ReadValues();
    }
    v = t_cached;
  } else {
    v = ReadValues();
  }
  std::string pc;
  if (v.downPerMille < 0) {
    pc = "-1";  // not valid: the tenths form would read "0.-1"
  } else {
    pc = std::to_string(v.downPerMille / 10) + "." + std::to_string(v.downPerMille % 10);
  }
  char version[128];
  std::string encodedVersion;
  if (FormatVersionBuilt(version, sizeof version) > 0) {
    std::string tmp(static_cast<size_t>(UrlEncodedLength(version)) + 1, '\0');
    int32_t n = UrlEncode(tmp.data(), version);
    encodedVersion.assign(tmp.data(), static_cast<size_t>(n));
  }
  int32_t pos = 0;
  // The keys are one item: all of them or none.
  std::string text(512 + encodedVersion.size() + 16 * strlen(p), '\0');
  int n = snprintf(text.data(), text.size(),
                   "&%snetdownsec=%d&%snetupsec=%d&%snetdownpc=%s&%shttp3xxsec=%d&%shttp4xxsec=%d"
                   "&%shttp5xxsec=%d&%shttpqxxsec=%d&%sruntime=%u&%sversion=%s",
                   p, v.downSeconds, p, v.upSeconds, p, pc.c_str(), p, v.http3xx, p, v.http4xx, p,
                   v.http5xx, p, v.other, p, GetReportPostUptime(), p, encodedVersion.c_str());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) return 0;
  text.resize(static_cast<size_t>(n));
  if (!ReportAppendText(destination, room, &pos, text.c_str())) return 0;
  return pos;
}
