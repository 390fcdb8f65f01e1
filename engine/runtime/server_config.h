// Server records: a test or report server named by host and port, its configuration fetched
// over HTTP ("vqs", "jqnpass", "qmvcaps") with a 60-second cache per host and port, the ticket
// exchange by which a server delays or refuses a test, and the process-wide parent (managing)
// server built from the configuration record.
//
// Every value taken from a server reply is range-checked: a port outside 0..65535, a count
// outside 32 bits or a malformed number leaves the field as it was.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/clock.h"

struct HttpRequest;   // engine/runtime/http_client.h
struct ConfigRecord;  // engine/runtime/config_record.h

constexpr uint16_t kServerDefaultPort = 80;
constexpr uint32_t kServerConfigCacheMs = 60000;     // a cached configuration is used this long
constexpr uint32_t kServerDefaultVoipMaxPps = 10000;  // until a reply sets "voip.maxpps="
constexpr int32_t kServerPasswordTextSize = 41;       // 40 characters and the NUL
constexpr uint32_t kTicketPollMs = 100;               // cancel polling of the ticket wait
// Largest reply bodies taken in (larger ones are not buffered; their fields stay as they were).
constexpr uint32_t kServerConfigReplyMax = 65536;
constexpr uint32_t kServerSmallReplyMax = 4096;
// Oldest copies beyond this many are dropped from the cache.
constexpr int32_t kServerConfigCacheMaxEntries = 256;

// ServerRecord::state
constexpr uint32_t SERVER_STATE_NONE = 0;        // no server given
constexpr uint32_t SERVER_STATE_HOST = 1;        // host set
constexpr uint32_t SERVER_STATE_TESTSERVER = 2;  // use the test server of the task ("**testserver")

// ServerRecord::flags
constexpr uint8_t SERVER_FLAG_SATELLITE_FETCHED = 0x01;  // satellite configuration fetched
constexpr uint8_t SERVER_FLAG_CONFIG_VALID = 0x02;       // configuration valid
constexpr uint8_t SERVER_FLAG_TICKET_PERMISSION = 0x04;  // ticket permission flag

// Bit numbers of "vqs.plugins=" (names compared exactly).
enum ServerPlugin : uint32_t {
  SERVER_PLUGIN_DNSNS = 0,
  SERVER_PLUGIN_ERROR = 1,
  SERVER_PLUGIN_FTP = 2,
  SERVER_PLUGIN_CAPACITY = 3,
  SERVER_PLUGIN_FIREWALL = 4,
  SERVER_PLUGIN_HISPEED = 5,
  SERVER_PLUGIN_IPTV = 6,
  SERVER_PLUGIN_PLC = 7,
  SERVER_PLUGIN_ROUTE = 8,
  SERVER_PLUGIN_SPEED = 9,
  SERVER_PLUGIN_VIDEO = 10,
  SERVER_PLUGIN_VOIP = 11,
  SERVER_PLUGIN_PING = 12,
  SERVER_PLUGIN_PORT = 13,
  SERVER_PLUGIN_DVK = 14,
  SERVER_PLUGIN_ROUTER = 15,
  SERVER_PLUGIN_SIP = 16,
  SERVER_PLUGIN_SNMP = 17,
  SERVER_PLUGIN_WEB = 18,
};
constexpr uint32_t kServerPluginCount = 19;

// The name of a plug-in bit ("speed" for 9); null outside 0..18.
const char* GetServerPluginName(uint32_t bit);
// The bit set of a ',' separated list of plug-in names; unknown names add nothing.
uint32_t ParseServerPluginList(const char* text);

// One block of the configuration reply's keys.
struct ServerConfig {
  uint32_t plugins;          // "vqs.plugins=": ServerPlugin bit set; 0 when the line is missing
  uint16_t downloadPort;     // "vqs.download.port="
  uint16_t uploadPort;       // "vqs.upload.port="
  uint16_t voipUploadPort;   // "voip.uploadport="
  uint16_t voipPort;         // "voip.port="
  uint32_t voipMaxPps;       // "voip.maxpps="; 10000 until a reply sets it
  uint16_t sipPort;          // "voip.sipport="
  uint16_t capacityPort;     // "capacity.port="
  uint16_t videoPort;        // "video.port="
  uint32_t capacityMaxBw;    // "capacity.maxbw="
  uint32_t capacityMaxPps;   // "capacity.maxpps="
  uint32_t capacityMaxXfer;  // "capacity.maxxfer="
  uint64_t transferLimit;    // "vqs.xfer="
};

// Heap-allocated zero-filled (NewServerRecord, CreateServerRecord, CopyServerRecord) or the one
// static ParentServer. Texts are owned (SetStringField rules).
struct ServerRecord {
  uint32_t address;        // IPv4, host order; 0 = not resolved
  uint16_t port;           // TCP port of the HTTP service; 80 by default
  uint32_t state;          // SERVER_STATE_*
  char* host;              // host name or dotted address
  char* password;          // ParentServer: the 40-character digest text of the server password
  uint16_t versionMajor;   // "vqs.version="
  uint16_t versionMinor;
  char versionLetter;      // letter after the minor number; ' ' when none
  uint32_t qmvVersion;     // "qmvver=" (hexadecimal); 0 when the server has none
  uint32_t clientAddress;  // "vqs.clientip=": this agent as the server sees it, host order
  ServerConfig config;           // the plain configuration request
  ServerConfig satelliteConfig;  // the satellite configuration request
  uint8_t flags;                 // SERVER_FLAG_*
  uint32_t configRefreshTick;    // ParentServer: last managing-server refresh; 0 = never
  char jqnPassword[kServerPasswordTextSize];  // body of the jqnpass reply (a secret: never logged)
  uint32_t cacheTick;      // when this configuration was fetched
  uint32_t stamp;          // ParentServer: cache stamp read by the satellite cache
  ServerRecord* next;      // chains cache copies
};

// ---- Records -----------------------------------------------------------------------------------

// Empty record with port 80; null on allocation failure.
ServerRecord* NewServerRecord();
// "host[:port]": host set (state 1), port from the text (80 when absent, below 1 or above
// 65535), address resolved (0 when that fails); null on allocation failure.
ServerRecord* CreateServerRecord(const char* hostPort);
// The parsing step of CreateServerRecord (no name lookup).
void SetServerRecordHostPort(ServerRecord* record, const char* hostPort);
// The server text of a task: "" or "-..." no server; "*...**testserver..." the task's test
// server (state 2); else "[http://]host[:port][/...]" with a host of 4 characters or more.
// Address and state start at 0; a text that names no host also clears the host. Returns the
// new state.
int32_t ParseServerSpec(ServerRecord* record, const char* text);
// Replaces the host text (kept when equal); a non-empty host sets state 1.
void SetServerRecordHost(ServerRecord* record, const char* host);
// Replaces the password text (kept when equal; empty clears it).
void SetServerRecordPassword(ServerRecord* record, const char* password);
// New record with every field copied and its own host and password texts (next is null).
ServerRecord* CopyServerRecord(const ServerRecord* record);
// Frees the texts and the record; null is fine. Never the ParentServer.
void DeleteServerRecord(ServerRecord* record);
// New text "host:port" (free()); null when the record has no host.
char* FormatServerAddress(const ServerRecord* record);
// A fresh look-up of the host text; the stored address when that gives 0.
uint32_t ResolveServer(const ServerRecord* record);
// 1 when the version major is 8 or more.
int32_t IsServerVersion8(const ServerRecord* record);

// ---- Configuration exchange ------------------------------------------------------------------

// 1 when the configuration is valid (from the cache or fetched), else 0; sets or clears flag
// bit 1. A cache hit copies the fetched fields (version, QMV version, client address, the
// configuration block, the JQN password, the cache tick); the record keeps its own host,
// password, address, state, satellite block, satellite flag and parent-only fields.
int32_t GetServerConfig(ServerRecord* record);
// GET "tallyrun/TallyrunServer/vqs?satelliteid=<serial>" into the satellite block; on a 200,
// GetServerConfig. The result (1/0) also goes to flag bit 0.
int32_t FetchSatelliteConfig(ServerRecord* record);
// GET "/tallyrun/TallyrunServer/jqnpass" into the JQN password; the HTTP status.
int32_t FetchJqnPass(ServerRecord* record);
// GET "/tallyrun/jqn/dvkupass?user=<user, URL-encoded>"; the body (at most 40 bytes) into out
// (41 bytes). The HTTP status; 0 without a request for a null/empty user or one holding a
// control character, or on allocation failure.
int32_t FetchDvkUserPass(ServerRecord* record, const char* user, char* out);

void LockServerConfigCache();
void UnlockServerConfigCache();
// Test and maintenance helpers: drop every cached copy; count them.
void ClearServerConfigCache();
int32_t CountServerConfigCache();
// The clock of the cache ages (GetMsClock when null), so tests can age the cache without
// waiting 60 s and without slowing every other clock reader.
void SetServerConfigClockForTest(MsClockSource source);

// The last "vqs.clientip=" seen in any configuration reply (host order; 0 when none).
uint32_t GetLastClientAddress();
void SetLastClientAddress(uint32_t address);

// Delay in ms before the test may start; -1 when refused ("MAX") or when the request fails.
int32_t GetServerTicket(ServerRecord* record);
// ms to the next test window; 0 (no request) when both texts are null; -1 on failure. The
// window texts are URL-encoded into the query.
int32_t GetTestWindowDelay(ServerRecord* record, const char* windowA, const char* windowB);
// Asks for a ticket and waits out its delay in 100 ms steps, ending early when *cancel is set.
// The out-values hold the delay and its start tick while the wait runs (progress reads them
// from other threads), 0 afterwards. 1 when the test may go on, 0 when refused.
int32_t WaitForTestTicket(ServerRecord* record, std::atomic<uint32_t>* delayMs,
                          std::atomic<uint32_t>* startTick, const std::atomic<uint8_t>* cancel);
// The same for callers whose out-values are plain words read only by the waiting thread.
int32_t WaitForTestTicket(ServerRecord* record, uint32_t* delayMs, uint32_t* startTick,
                          const std::atomic<uint8_t>* cancel);
// 1 once MarkTicketHandled was called (never cleared).
int32_t IsTicketHandled();
void MarkTicketHandled();
// The task manager's run status word; the ticket wait stores 1.
void SetTaskRunStatus(uint32_t status);
uint32_t GetTaskRunStatus();

// ---- Parent server -----------------------------------------------------------------------------

// The ParentServer; filled from the configuration record first while it has neither host nor
// state. Its texts stay valid for the life of the process (replaced texts are retired, not
// freed), but other threads may refill it: prefer CopyParentServer for a consistent reading.
ServerRecord* GetParentServer();
// A copy of the ParentServer made under its lock (DeleteServerRecord it); null on failure.
ServerRecord* CopyParentServer();
// FillParentServer with the configuration record's server address, port, password digest, URL.
void LoadParentServerFromConfig();
// Sets address, state (1 when the address is not 0, else 0), port, host (state 1 when not
// empty) and password; clears flag bits 0 and 1, the refresh tick, the cache tick and the stamp.
void FillParentServer(uint32_t address, uint16_t port, const char* password, const char* host);
// Reloads the configuration record; with a non-empty host: a given password is stored as its
// SHA-1 digest text (an empty one as the digest of the default parent-server password setting),
// then SetConfigServerAddress; without a host: LoadParentServerFromConfig. Writes no file.
void SetParentServer(const char* hostPort, const char* password);
// Stores the text as the server URL, cuts it at its first ':', stores the port after it (80 when
// there is none) and refills the ParentServer from the record.
void SetConfigServerAddress(ConfigRecord* config, const char* hostPort);
void SetParentServerStamp(uint32_t stamp);
uint32_t GetParentServerStamp();

// ---- Reply parsers (HttpBodyFn, whole-body mode) -------------------------------------------

// argument: the ServerRecord. Fill the configuration block / the satellite block; the version,
// the client address (also process-wide) go to the record.
int32_t ParseServerConfigReply(const char* data, int32_t length, void* argument,
                               HttpRequest* request);
int32_t ParseSatelliteConfigReply(const char* data, int32_t length, void* argument,
                                  HttpRequest* request);
// The shared parser: record for version and client address, block for the keys.
void ParseServerConfigText(const char* data, int32_t length, ServerRecord* record,
                           ServerConfig* block);
// "5.2c" -> 5, 2, 'c'; "5" -> 5, 0, ' '; numbers above 65535 read as 0.
void ParseServerVersionText(const char* text, uint16_t* major, uint16_t* minor, char* letter);
// argument: the ServerRecord; a line "qmvver=" gives its QMV version (hexadecimal).
int32_t ParseQmvCapsReply(const char* data, int32_t length, void* argument, HttpRequest* request);
// argument: the ServerRecord; the first 40 bytes of the body as its JQN password.
int32_t ParseJqnPassReply(const char* data, int32_t length, void* argument, HttpRequest* request);
// argument: a 41-byte buffer; the first 40 bytes of the body as text.
int32_t CopyDvkUserPassReply(const char* data, int32_t length, void* argument,
                             HttpRequest* request);

// What a ticket reply says. Before a request: delay -1 (a reply that never reaches the parser
// is a refusal), permission 0.
struct TicketReply {
  int32_t delayMs;     // -1 refused; else ms to wait
  uint8_t permission;  // second field 'y'
};
// argument: a TicketReply. "MAX" anywhere (any case) refuses; else the number after the first
// ',' (0 without one; a number beyond 2^31-1 refuses); ",y" after it sets the permission.
int32_t ParseTicketReply(const char* data, int32_t length, void* argument, HttpRequest* request);
