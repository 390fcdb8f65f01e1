// The satellite side of the engine web server: while the parent lets this agent serve as a
// satellite test server (server mode "ao" or "yes"), test clients ask it what they would ask the
// main test server. It echoes the client's address, serves the parent's files from a local
// cache, answers configuration, ticket and speed requests itself, hands firewall and route
// requests to their servers and relays the rest to the parent on threads of their own.
//
// Routing runs on the web thread; nothing there waits on the network: a fetch or relay holds
// its slot and works on an engine thread, then gives the slot back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NamedBuffer;

constexpr int64_t kSatelliteCacheLimit = 0x800000;     // cached bytes (jar, bin, html exempt)
constexpr uint32_t kSatelliteVqsAgeMs = 300000;        // a cached vqs page of a test id
constexpr uint32_t kSatelliteVqsNoIdAgeMs = 3600000;   // ... and of a negative id
constexpr uint32_t kSatelliteFetchIntervalMs = 60000;  // file-list fetches while the mode stays
constexpr uint32_t kSatelliteEmptyAfterMs = 10000;     // an invalid cache is emptied after
constexpr uint32_t kSatelliteLoginIdleMs = 300000;
constexpr uint32_t kFileRelayIdleMs = 5000;            // relayed GET: no data from the parent
constexpr uint32_t kFileRelayClosedIdleMs = 500;       // ... once the parent has closed
constexpr int32_t kFileRelayPieceBytes = 1000;
constexpr uint32_t kReportRelayIdleMs = 10000;         // relayed POST: no progress
constexpr int64_t kReportRelayBodyLimit = 64 * 1024 * 1024;  // longest relayed report body

// ---- Web server handlers (install with InstallSatelliteWebHandlers) --------------------------

// GET route table; 1 handled, 0 not (path: the normalised path, no leading '/').
int32_t SatelliteRouteGet(int32_t slot, const char* path);
// POST: "tallyrun/" required; the report is relayed, "llplugin/speed/uploadtest" goes to the
// speed server, anything else except "iforward" is relayed as a report.
int32_t SatelliteRoutePost(const char* path, int32_t slot, const uint8_t* body, int64_t held,
                           int64_t contentLength);
// Installs SatelliteRouteGet/Post, RefreshSatelliteCache and the server-mode getter as the web
// server's handlers (the administration handlers stay null).
void InstallSatelliteWebHandlers();

// ---- Hooks the other servers fill (null: the request is answered not found) -----------------

// Each gets the slot and the normalised path and answers it (or takes the socket with
// ReleaseWebConnection); 1 when it did, 0 to answer not found.
using SatelliteRequestHandler = int32_t (*)(int32_t slot, const char* path);
// "plugin/firewall/openport?...": the firewall responder.
void SetSatelliteOpenPortHandler(SatelliteRequestHandler handler);
// "plugin/route/applet/trace...": the route server.
void SetSatelliteTraceHandler(SatelliteRequestHandler handler);
// Pages that need a log-in when the requirement is on (null: none is protected).
void SetSatelliteProtectedPathCheck(bool (*isProtected)(const char* path));

// ---- Settings ---------------------------------------------------------------------------------

// The run-server mode (SERVER_MODE_OFF, _AGENTS_ONLY, _ON) the router and cache follow.
void SetSatelliteServerMode(uint32_t mode);
uint32_t GetSatelliteServerMode();
// Decimal milliseconds ("testdelay=", "maxtestdelay="); a bad text leaves the value. A maximum
// of 0 means no maximum.
void SetTestDelay(const char* text);
void SetMaxTestDelay(const char* text);
// The log-in requirement of cached protected pages; off by default.
void SetSatelliteLoginRequired(bool on);
// A client (address, uid cookie) that passed the log-in page.
void MarkSatelliteLoggedIn(uint32_t peer, const char* cookie);

// ---- Tickets ----------------------------------------------------------------------------------

// The hold-off in ms for a ticket request (query may hold "delaymax=" and "delaynext="), or -1
// when refused. A granted ticket is counted.
int32_t GrantTestTicket(const char* query);
// Forgets every grant (tests).
void ResetTestTickets();

// ---- Cache ------------------------------------------------------------------------------------

// Stores the satellite server list text ("qvssconf=").
void SetSatelliteList(const char* text);
// The modification mark ("lastmod") and parent address text; a changed mark invalidates.
void SetSatelliteMark(const char* mark, const char* address);
// Marks the cache invalid (emptied later by RefreshSatelliteCache) and clears the file-list mark.
void InvalidateSatelliteCache();
// From the web loop and the scheduler: empties an invalid cache, starts the fetch thread.
void RefreshSatelliteCache();
// GETs requestPath from host:port into *list under the cache key of name (leading '/' and
// "tallyrun/" dropped, cut at '?'); 1 stored, 0 not ("Failed to cache '%s'." unless 200).
int32_t CacheFile(NamedBuffer** list, const char* name, const char* requestPath, const char* host,
                  uint16_t port, uint32_t stamp);
// Cache state (tests and status pages).
bool IsSatelliteCacheValid();
bool IsSatelliteFetchRunning();
int64_t GetSatelliteCacheSize();
int32_t CountSatelliteCacheEntries();
// The names in the cache (the help page lists them); none while the cache is invalid.
void ListSatelliteCacheNames(std::vector<std::string>* names);
// Empties both caches and forgets the fetch times (tests).
void ResetSatelliteCache();

// ---- Pure parsers (also fuzzed) --------------------------------------------------------------

// One entry of the "qvsslist" file list.
struct SatelliteFileEntry {
  std::string name;      // after "file=/"
  std::string getFrom;   // after "getfrom=/"
  int64_t size = 0;      // "size=" on the same line; 0 without one
};
// Calls fn for each entry that has a name (at most 4096). Returns the number of entries.
int32_t ParseSatelliteFileList(const char* text, int32_t length,
                               void (*fn)(const SatelliteFileEntry& entry, void* argument),
                               void* argument);
// The cache key of a name: leading '/' and "tallyrun/" dropped, cut at '?'.
std::string SatelliteCacheKey(const char* name);
// The vqs text with the value of its "vqs.clientip=" line (up to CR or LF) replaced.
std::string RewriteClientIp(const std::string& text, const char* address);
// The text with the value of the first line "key=" (at a line start, up to CR or LF) replaced;
// the text as is without such a line.
std::string RewriteConfigValue(const std::string& text, const char* key, const char* value);
// A port this satellite's own server listens on, by its configuration key ("vqs.download.port",
// "capacity.port", ...): every vqs answer names it instead of the parent's. A line the parent
// left out stays out (the parent decides what is offered).
void SetSatelliteOwnPort(const char* key, uint16_t port);
void ClearSatelliteOwnPorts();
// The vqs text with every own port set so far.
std::string RewriteOwnPorts(const std::string& text);
// The decimal after key in a query ("testid=", "delaymax="); fallback when absent or bad.
int64_t QueryNumber(const char* query, const char* key, int64_t fallback);
// Whether a path (after "tallyrun/") may be relayed to the parent: not "jqn/", "admin/" or
// "satellite/" (case ignored), nor one IsRelayPathSafe refuses or holding a '\\'.
bool IsSatelliteRelayAllowed(const char* rest);
// The relayed report head and prefix for a client address, body length and parent host.
std::string BuildReportRelayHead(const char* path, const char* host, const char* clientAddress,
                                 int64_t contentLength);
