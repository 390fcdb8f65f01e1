// The agent's side of the exchange with its managing (parent) server under "/tallyrun/jqn/":
// periodic authorisation with its back-off and grace, the settings the reply pushes (c1, c2 and
// about twenty-five others), the instance id, the task list, the completed-task, logout,
// finished and removal notices, and the network up/down statistics with their report.
//
// Everything runs on the task-manager thread. The parent is not authenticated (plain HTTP); the
// agent is meant for a trusted network. Passwords, digests, c1/c2 and the instance-id query
// never reach the log, which goes into every report.
#pragma once

#include <cstdint>
#include <string>

struct HttpRequest;

constexpr uint32_t kAuthFirmwareVersion = 0x03000027;
constexpr uint32_t kAuthDefaultIntervalMs = 60000;
constexpr uint32_t kAuthBackoffStepMs = 60000;
constexpr uint32_t kAuthBackoffMaxMs = 180000;
constexpr uint32_t kAuthGraceCount = 4;
constexpr uint32_t kInstanceIdRefreshMs = 3600000;
constexpr uint32_t kNetStatsReportMs = 3600000;
constexpr uint32_t kNetStatsPeriodMs = 86400000;
// Every request to the parent ends within this (connect and reply together).
constexpr uint32_t kParentRequestLimitMs = 15000;

// What the protocol keeps (read by the scheduler, the satellite and the administration pages).
struct RemoteAuthState {
  uint8_t authorised = 0;
  uint8_t authReplySeen = 0;
  uint8_t plcOff = 0;
  uint8_t backgroundManaged = 0;
  std::string jqnId, jqnName, uniqueName, taskHash;
  uint8_t authSent = 0;  // a request has been made: lastAuthTick is meaningful
  uint32_t lastAuthTick = 0;
  uint32_t authIntervalMs = kAuthDefaultIntervalMs;
  uint8_t backingOff = 0;
  uint32_t backoffStart = 0, backoffDelay = 0;
  uint32_t graceCount = 0;
  uint8_t mssNegotiationOff = 0;
  uint16_t tcpRxWindow = 0, tcpTxWindow = 0, tcpMtu = 0;
  uint32_t minFirmware = 0, latestFirmware = 0;
  uint32_t parentAddress = 0;
  uint16_t parentPort = 0;
  uint8_t statsNow = 0;
  uint32_t serverMode = 0;
  std::string c1, c2;  // secrets: never logged
  uint8_t c2Empty = 0;
  std::string statusText;
  std::string extra;  // one-shot "&agents=...&server=...&autopermit=..."
  uint8_t instanceFetched = 0;
  uint32_t instanceFetchTick = 0;
  uint8_t netSampled = 0;
  uint32_t netPrevTick = 0;
  uint32_t netReportTick = 0;
  uint32_t testDelay = 0, maxTestDelay = 0;
};

const RemoteAuthState& GetRemoteAuthState();
// Back to a fresh agent (tests, task-manager creation).
void ResetRemoteProtocol();

// The satellite router and its cache are not part of this layer: what the reply asks of them
// goes through these hooks (null: ignored).
struct RemoteSatelliteHooks {
  void (*setSatelliteList)(const char* text);
  void (*applySatelliteMark)(uint32_t mark, uint32_t parentAddress);
  void (*setTestDelay)(uint32_t ms);
  void (*setMaxTestDelay)(uint32_t ms);
  void (*invalidateSatelliteCache)();
};
void SetRemoteSatelliteHooks(const RemoteSatelliteHooks* hooks);

// Server mode for the server-mode controller (ServerModeHooks::getServerMode).
uint32_t GetRemoteServerMode();

void AuthTimer();
int32_t RequestAuthorisation();
// The body of the authorisation reply (length-delimited).
void ParseAuthReply(const char* body, int32_t length);
void ApplyPushedSettings();
int32_t RefreshTasks(const char* agentName);
void ParseInstanceIdReply(const char* body, int32_t length);
int32_t SendTestCompleted(const char* host, uint16_t port, const char* taskId);
void SendCompletedTasks(const char* host, uint16_t port);
void SendLogout();
void SendFinished();
int32_t SetAuthExtra(uint8_t agentsOff, uint32_t serverMode, uint8_t autopermit);
void Deauthorise();
void ForceReauthorise();
void LogWorkOrder();
std::string GetAgentDisplayId();
// The scheduler's part of a de-authorisation: deletes every task when it was asked for.
void ApplyPendingTaskDeletion();

// Network statistics: one sample with an HTTP status, -1 (gateway page) or a value inside
// -99..99 (no reply: a DNS probe decides).
void NetStatsSample(int32_t value);
void SendNetStatsReport();

// The DNS probe of the statistics: name and resolver from LPA_NETSTATS_DNS_NAME and
// LPA_NETSTATS_DNS_SERVER ("a.b.c.d" or "a.b.c.d:port"); defaults: the parent's host and the
// first nameserver of /etc/resolv.conf, port 53.
std::string GetNetStatsDnsName();
uint32_t GetNetStatsDnsServer(uint16_t* port);

// "reportlog=": 1 when the pattern, formatted now, is one file-name component.
int32_t IsSafeReportLogPattern(const char* pattern);

// ---- Operations for the task-manager API and the administration pages ----------------------

// "No parent server" without a server URL; "Stand-alone. Running: " and the name with an agent
// name configured; else the status text, or "authorising..." before one came.
std::string GetRemoteStatusText();
// "Enabled" (2), "AgentsOnly" (1) or "Disabled".
const char* GetServerModeText();
std::string GetParentUrl();
uint16_t GetParentPort();
// GET "/debug/" and the text, CR and LF turned into '-' (the rest URL-encoded); the status.
int32_t SendDebugText(const char* text);
// Asks for the removal notice at the next task refresh.
void MarkUninstall();
// 1 when no agent name is configured or the agent is background managed.
int32_t IsNotManaged();
// The network statistics block back to empty and valid.
void ResetNetStats();
// What AuthTimer does inline after a failure and a success, and whether a back-off runs.
void AuthBackoffFail();
void AuthBackoffClear();
int32_t IsAuthBackingOff();
// A thread that calls AuthTimer every 1000 ms until stopped; the stop waits in 100 ms steps
// and does nothing when the thread never started. 1 started, 0 not (or already running).
int32_t StartAuthThread();
void StopAuthThread();
