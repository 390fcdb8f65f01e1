// Report posting: every test family reports its results as one HTTP POST whose body is a URL
// query text, built from numbered sections twice (once to count, once to send) in a 1280-byte
// streaming buffer, so a long report is never held whole. This file owns the streamer, the
// common head, the console and test-log tail, the post with its tries, the reply parsing, the
// notification of the remote agent's hook and the optional report-log file.
//
// Texts that come from a page or a peer (sid, test target, agent names, connection type, task
// extras) are URL-encoded into the head with the query-value encoding: '%', '&', '=', '+', '#',
// ';' and control bytes become "%XX", so no text can add or change a key; plain values (words,
// host:port, name/id) are sent unchanged. The console lines and the test log keep the full
// encoding (every byte below '!' and the reserved characters).
//
// While PostTestResults runs, everything the head and tail read from process-wide state (the
// test log, the console lines, the client address, the location, the connection type, the Wi-Fi
// reading, the test spec id, the agent's names) is taken once, for the posting thread, before
// the first counting pass: another test logging or connecting meanwhile cannot make the sending
// pass differ from the count, so Content-Length always matches the body.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runtime/http_client.h"
#include "engine/runtime/text.h"

struct SocketRecord;  // engine/runtime/socket.h
struct ServerRecord;  // engine/runtime/server_config.h

// ---- Sizes ---------------------------------------------------------------------------------

constexpr int32_t kReportBufferSize = 1280;   // the streaming buffer of one report part
constexpr int32_t kReportFlushReturned = 512;  // a section returning this much is flushed at once
constexpr int32_t kReportFlushHeld = 961;      // this much held is flushed
constexpr int32_t kReportLogBytesPerIndex = 20;  // test-log bytes per ThreadLogSection index
constexpr int32_t kReportPostTries = 4;
constexpr const char* kReportPath = "tallyrun/TallyrunServer/report";
// Largest test log a post takes into its snapshot (the shared buffer is far smaller).
constexpr uint32_t kReportLogSnapshotMax = 16u * 1024u * 1024u;

// ---- Sections ------------------------------------------------------------------------------

// A section function. Called with index 0, 1, 2, ... it writes the next piece of the report at
// destination, at most room bytes (the room left in the streaming buffer; no NUL is counted or
// needed), and returns the bytes written, 0 when it has nothing to add, or a negative value
// when the part is complete (nothing written then). It must write the same bytes in the counting
// and in the sending pass. The first section of a part gets the whole 1280 bytes; a later one at
// least 320.
//
// A section whose piece does not fit may return kReportSectionFlushFirst (nothing written): the
// held bytes are flushed and it is called again with the same index and the whole buffer. With
// the whole buffer it must write what fits (cut), since that answer then ends the part.
typedef int32_t (*ReportSectionFn)(int32_t index, char* destination, int32_t room, void* context);
constexpr int32_t kReportSectionFlushFirst = INT32_MIN;

// Streams one report part: with a connection the bytes are sent (10 s per flush); with null
// only counted. logged: with a connection, the part also goes to the report-log file. Returns
// the body bytes of the part.
int32_t ReportSection(SocketRecord* connection, ReportSectionFn section, void* context,
                      uint8_t logged);
int32_t SendReportSection(SocketRecord* connection, ReportSectionFn section, void* context);
int32_t SendReportSectionLogged(SocketRecord* connection, ReportSectionFn section, void* context);

// ---- Bounded writers for section functions ------------------------------------------------
// Each appends at destination + *position within room, advances *position and returns 1, or
// writes nothing and returns 0 when the whole item does not fit (a key=value is never cut in
// half, and an escape "%XX" never split).

int32_t ReportAppendText(char* destination, int32_t room, int32_t* position, const char* text);
// The text with the query-value encoding (above).
int32_t ReportAppendEncoded(char* destination, int32_t room, int32_t* position, const char* text);
int32_t ReportAppendFormat(char* destination, int32_t room, int32_t* position, const char* format,
                           ...) __attribute__((format(printf, 4, 5)));
// "&" key "=" and the value with the query-value encoding, as one item.
int32_t ReportAppendKeyValue(char* destination, int32_t room, int32_t* position, const char* key,
                             const char* value);

// ---- Report-log file -----------------------------------------------------------------------

// A non-empty text becomes the strftime pattern of the report-log file name (in the
// configuration directory, "." when none is set); null or empty: no report log.
void SetReportLogPattern(const char* pattern);
std::string GetReportLogPattern();
// The report-log file opened for appending with its line start ("%y%m%d %H%M%S ", serial,
// ": ") written; null without a pattern or when it cannot be opened. fclose() it.
FILE* OpenReportLog();

// ---- Task context --------------------------------------------------------------------------

// The report part of a remote-agent task that the head reads, handed to a report post as its
// extra argument (a non-null extra of a report post is always a TaskContext).
struct TaskContext {
  ServerRecord* testServer;    // resolved test server of the run, or null
  ServerRecord* reportServer;  // resolved report server of the run, or null
  int32_t testId;              // "&testid=" when not 0; the server's "testid=" answer replaces it
  int32_t testSpecId;          // "testspecid="; -1 by default
  uint8_t proxy;               // "pxy=" y or n
  StringListNode* extras;      // each entry goes into the head as "&" and the entry
};

// ---- Head ----------------------------------------------------------------------------------

// Writes the common head at destination within room; returns its length. With a task context
// the test id, test spec id, proxy flag and extra items come from it, and the client address
// from its test server when not 0; otherwise the arguments and the last client address of a
// configuration reply. sid null: MakeDefaultSid. The sid used becomes the remote agent's last
// sid. Items that do not fit are left out (the head is cut at an item boundary).
int32_t FormatReportHead(char* destination, int32_t room, const TaskContext* task,
                         const char* pluginName, const char* testTo, int32_t testSpecId,
                         int32_t testId, const char* sid, uint8_t proxy);
// The default sid (malloc'd; free()); null on allocation failure: the sid override when set;
// else "name/id" (configured agent name and id, or the names the remote-agent service assigned
// while it authorises the agent); else "jqn." and the instance id. During a post (on the
// posting thread) the value taken at the post's start.
char* MakeDefaultSid();
// The test spec id of the fetched test spec; 0 when none. The test-spec download sets it.
int32_t GetTestSpecId();
void SetTestSpecId(int32_t id);
// "&legagent=" and the configured agent name (URL-encoded) when it is not empty; the length.
int32_t AppendLegacyAgentParam(char* destination, int32_t room);
// Asks the platform's Wi-Fi query for signal and quality; the reading is valid when it
// answers 0. The HTTP client calls it at the start of every POST.
void RefreshWifiReading();
// "&wifisig=%d&wifiq=%d" while the Wi-Fi reading is valid; the length (0 otherwise).
int32_t FormatWifiKeys(char* destination, int32_t room);
// "%d" at text + position, after ',' when notFirst; the new position. No bound: use it only
// where the caller has sized text for the list.
int32_t AppendListInt(uint8_t notFirst, char* text, int32_t value, int32_t position);
// Bounded form: writes nothing and returns position when the item does not fit in room.
int32_t AppendListIntBounded(uint8_t notFirst, char* text, int32_t room, int32_t value,
                             int32_t position);

// The connection type text the head sends ("WiFi", "Ethernet", or empty = no key) comes from
// the interface-type detection through this source (none set: no key).
using ReportInterfaceTypeFn = std::string (*)();
void SetReportInterfaceTypeSource(ReportInterfaceTypeFn source);

// ---- Post and reply ------------------------------------------------------------------------

// Posts a report to the server: configuration (GetServerConfig), address (ResolveServer), then
// up to 4 tries of HttpPost to "tallyrun/TallyrunServer/report" without a pause. The HTTP status
// of the reply; 0 when none came or the post was not made. extra: a TaskContext or null.
int32_t PostTestResults(ServerRecord* server, const char* testName, HttpContentFn contentFn,
                        HttpBodyFn replyFn, void* argument, void* extra);
// The entry point that the test families call; same as PostTestResults.
int32_t PostTestReport(ServerRecord* server, const char* testName, HttpContentFn contentFn,
                       HttpBodyFn replyFn, void* argument, void* extra);

// Reply parsing: both outputs become -1; "vqsid=" and a number gives the report id (when not
// 0) and notifies the hook (also with 0); "testid=" after it gives the test id (when not 0) and
// the last test id. A TaskContext extra takes the last number parsed as its test id. 1, or 0
// when the body cannot be copied.
int32_t ParseReportReply(const char* body, int32_t length, int32_t* reportId, int32_t* testId,
                         HttpRequest* request);
// Reply fn for a speed report object: when its first word is the speed report tag, parses into
// the cells that the speed report's resolver gives (see SetSpeedReportIdResolver); else nothing.
int32_t ParseSpeedReportReply(const char* body, int32_t length, void* speedReport,
                              HttpRequest* request);
// The speed report lives above the runtime; it lends its report-id and test-id cells here.
// 1 and both cells for a valid report object, else 0.
using SpeedReportIdResolverFn = int32_t (*)(void* report, int32_t** reportId, int32_t** testId);
void SetSpeedReportIdResolver(SpeedReportIdResolverFn resolver);
// Reply fn: ParseReportReply into the last report id and last test id cells.
int32_t ParseReportReplyGlobal(const char* body, int32_t length, void* ignored,
                               HttpRequest* request);
// The two cells of ParseReportReplyGlobal (0 until a reply was parsed into them; -1 for a
// reply without the key).
int32_t GetLastReportId();
int32_t GetLastReplyTestId();
// The process-wide last test id that a report answer carried (0 when none).
int32_t GetLastTestId();
void SetLastTestId(int32_t id);
void ClearLastTestId();

// Keeps a copy of the family's result keys for the next notification (only while a report hook
// is registered).
void SetPendingReportText(const char* text);
// While a report hook is registered: calls it with "vqsid=%d&sid=%s" (report id, last sid
// URL-encoded) followed by the pending text, which is then cleared.
void NotifyReportPosted(int32_t reportId);

// ---- Spool hook ----------------------------------------------------------------------------
// A report post that got no reply (status 0) or a 5xx hands what is needed to redo it to the
// spool hook, on the posting thread while the post's snapshot is still held: one more call of
// contentFn with a connection then writes the same body that was posted. Only the remote agent
// sets a hook; without one nothing is kept.

struct ReportSpoolRequest {
  const char* host;         // host text the post went (or would have gone) to
  uint16_t port;
  const char* path;         // request path, e.g. kReportPath
  const char* testName;     // for the log; may be null
  HttpContentFn contentFn;  // the post's body writer
  void* argument;           // its argument
  int32_t status;           // the post's result: 0 or a 5xx
  uint8_t counted;          // 1 when the counting pass already ran for this post
};
using ReportSpoolHookFn = void (*)(const ReportSpoolRequest* request);
void SetReportSpoolHook(ReportSpoolHookFn hook);
ReportSpoolHookFn GetReportSpoolHook();
// Hands the post to the hook when one is set, the host is not empty and the status is 0 or
// 500 and above; else nothing. 1 when the hook was called. Call it with the snapshot held.
int32_t OfferReportToSpool(const ReportSpoolRequest* request);
// The same for a post made with HttpPostAddr ("host" or "host:port", port 80 by default).
int32_t OfferReportToSpoolAddr(const char* hostPort, const char* path, const char* testName,
                               HttpContentFn contentFn, void* argument, int32_t status);

// ---- Tail ----------------------------------------------------------------------------------

// "&detail.console=" and the URL-encoded console lines (index 0 only).
int32_t ConsoleSection(int32_t index, char* destination, int32_t room, void* context);
// 20 test-log bytes per index, URL-encoded: the calling thread's capture, else the shared log
// between the snapshot start and the mark (during a post: the post's snapshot of it).
int32_t ThreadLogSection(int32_t index, char* destination, int32_t room, void* context);
// One byte of the shared log per index, URL-encoded; negative past its end.
int32_t SharedLogSection(int32_t index, char* destination, int32_t room, void* context);
int32_t SendConsoleSection(SocketRecord* connection, void* context);
// The common report tail: ConsoleSection then ThreadLogSection; the sum.
int32_t SendConsoleAndThreadLog(SocketRecord* connection, void* context);
int32_t SendConsoleAndSharedLog(SocketRecord* connection, void* context);

// ---- Post snapshot -------------------------------------------------------------------------
// PostTestResults takes these itself; a caller that posts a report through HttpPost directly
// can bracket its post with them to get the same guarantee.

// Records the uptime of a post that is about to be made ("dvk.runtime"); PostTestResults does
// this itself, a caller posting through HttpPost directly calls it before its snapshot.
void NoteReportPostUptime();
// Takes the calling thread's snapshot (the test log and the head and console inputs); nests.
void BeginReportSnapshot();
void EndReportSnapshot();
// 1 while the calling thread holds a snapshot.
int32_t IsReportSnapshotActive();
// Changes with every snapshot the thread takes (0 = none active): lets other section writers
// keep their own per-post copies.
uint64_t GetReportSnapshotSerial();
// The uptime seconds noted at the start of the latest post (the post's own value during it).
uint32_t GetReportPostUptime();
