// The "plugin=error" report (a test plug-in failed, with a type, an id, a numeric code and a
// fixed description), posted through the report core, and the network statistics keys that the
// quality report and the remote agent's status report append.
#pragma once

#include <cstdint>

#include "engine/runtime/report.h"

struct SocketRecord;
struct ServerRecord;

// Plug-in numbers and their report names.
enum ReportPlugin : uint32_t {
  REPORT_PLUGIN_DVK = 0,
  REPORT_PLUGIN_VOIP = 1,
  REPORT_PLUGIN_SPEED = 2,
  REPORT_PLUGIN_ROUTE = 3,
  REPORT_PLUGIN_VIDEO = 4,
  REPORT_PLUGIN_IPTV = 5,
  REPORT_PLUGIN_CAPACITY = 7,
  REPORT_PLUGIN_FIREWALL = 12,
  REPORT_PLUGIN_DHCP = 17,
  REPORT_PLUGIN_PING = 4096,
};

// The context of one error report.
struct ErrorReportInfo {
  const char* type;         // "Plugin", "GeneralError" or the caller's text
  const char* id;           // the plug-in's report name or the caller's text
  uint32_t code;            // plug-in number << 16 | the plug-in's error code
  const char* description;  // fixed text of the error or the caller's text
  const char* testTarget;   // host the test was aimed at, or null
};

// "DVK", "voip", ... for the numbers of the table; "" for the other numbers below 18; "ping" for
// 4096 and above with the low 12 bits 0; "-" otherwise.
const char* GetReportPluginName(uint32_t plugin);
// The fixed description of a plug-in's error code; "-" when there is none.
const char* GetPluginErrorText(uint32_t plugin, uint32_t code);
// The entry at index; "-" when index is not below count (or the entry is null).
const char* TextOrDash(const char* const* texts, uint32_t count, uint32_t index);

// Posts an error report: type "Plugin" ("GeneralError" for plug-in 0), the plug-in's report
// name, code plug-in * 65536 + code and its fixed description. The post's HTTP status (0: none).
int32_t PostPluginError(ServerRecord* server, uint32_t plugin, uint32_t code,
                        const char* testTarget);
// The same with the caller's texts (URL-encoded into the report).
int32_t PostErrorReport(ServerRecord* server, uint32_t plugin, uint32_t code, const char* id,
                        const char* type, const char* description, const char* testTarget);

// Section fn of the error report's head (index 0 only); context: ErrorReportInfo.
int32_t ErrorReportHead(int32_t index, char* destination, int32_t room, void* context);
// Content fn of an error report (argument: ErrorReportInfo): the head, the console section and
// the test log, without the report-log copy; the sum.
int32_t SendErrorReport(SocketRecord* connection, void* argument);

// ---- Network statistics ---------------------------------------------------------------------

// The millisecond counters that the remote agent's network monitor accumulates. The statistics
// are valid only while validCode is 1 (the runtime starts with 0: not valid).
struct NetStatCounters {
  int32_t validCode;
  uint32_t totalMs;
  uint32_t downMs;
  uint32_t upMs;
  uint32_t http3xxMs;
  uint32_t http4xxMs;
  uint32_t http5xxMs;
  uint32_t otherMs;
};
void SetNetStatCounters(const NetStatCounters& counters);
NetStatCounters GetNetStatCounters();

// The seven values from the counters; all -1 while they are not valid.
void GetNetStatValues(int32_t* downSeconds, int32_t* upSeconds, int32_t* downPerMille,
                      int32_t* http3xxSeconds, int32_t* http4xxSeconds, int32_t* http5xxSeconds,
                      int32_t* otherSeconds);
// GetNetStatValues into the seven process-wide values.
void UpdateNetStatSeconds();
// Writes "&<p>netdownsec=..&<p>netupsec=..&<p>netdownpc=d.d&<p>http3xxsec=..&<p>http4xxsec=..
// &<p>http5xxsec=..&<p>httpqxxsec=..&<p>runtime=..&<p>version=<url-encoded>" within room; the
// length (0 when it does not fit). netdownpc is -1 while the statistics are not valid. During a
// report post the values are taken once per post, so both passes write the same bytes.
int32_t FormatNetStatsQuery(char* destination, int32_t room, const char* keyPrefix);
