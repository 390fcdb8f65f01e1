// The report of a speed test run: both directions' results, the round-trip times, the server's
// TCP counters and the percentile speeds, posted to the test server in one HTTP POST (never
// retried) either as the plain "speed" report or as the quality report (plugin "dvk"). The body
// is a URL query text streamed through the report core's sections (engine/runtime/report.h).
//
// Rates, line speeds and their products are kept and written in 64 bits: loopback runs pass
// 2^31 kbps x 1000 and some callers hand in bit/s. Texts from a page or a peer (sid, test
// server, test types) are URL-encoded into the query, so they cannot add or change a key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/measure/data_times.h"

struct SocketRecord;  // engine/runtime/socket.h
struct TaskContext;   // engine/runtime/report.h

constexpr uint32_t kSpeedReportTxCounterCount = 10;  // tcptxrtxtmo .. tcptxpersisttimeo
constexpr uint32_t kSpeedReportRxCounterCount = 14;  // tcprxpooo .. tcpbyteslost
// Longest test-type text kept (a longer one is cut): one encoded key must fit a report part.
constexpr size_t kSpeedReportTypeTextMax = 255;

// The server's TCP counters of one direction. counters[] holds the send side's ten values
// (download record) or the receive side's fourteen (upload record), in the order of the
// metrics record of engine/measure/tcp_metrics.h.
struct SpeedReportMetrics {
  uint32_t* eventTimes;  // owned; null when count is 0
  uint32_t* eventBytes;  // owned; null when count is 0
  uint32_t count;
  uint32_t mtu;
  uint32_t counters[kSpeedReportRxCounterCount];
};

struct SpeedReportDirection {
  uint8_t scaled;             // 1: the quality report writes the speed with "000" appended
  int64_t kbps;               // achieved rate
  int64_t lineKbps;           // line speed
  int16_t qos;                // per mille; -10 after a reset
  int16_t maxPause;           // ms; -1 after a reset (clamped to the 16-bit range)
  int16_t avgPause;
  uint32_t routeConcurrency;  // tenths, derived when the result is stored
  uint32_t forcedIdle;        // per mille, derived when the result is stored
  DataTimePair* dataTimes;    // owned copy
  uint32_t dataTimesCount;
  uint32_t http;              // the direction ran over HTTP
  uint32_t sessions;
  char* typeText;             // owned, optional
  uint32_t chosenPercentile;
  uint32_t chosenKbps;
  uint32_t* percentiles;      // owned copy
  uint32_t percentileCount;
  uint32_t slaHighKbps;       // derived from the percentile array
  uint32_t slaLowKbps;
  SpeedReportMetrics* metrics;  // send side for the download, receive side for the upload
};

// Zero-filled heap record made by CreateSpeedReport, freed by DeleteSpeedReport.
struct SpeedReport {
  uint32_t tag;      // TAG_SPEED_REPORT, the first word
  char* sid;         // the sid of the last post (owned)
  char* testTo;      // test server text (owned)
  int32_t rttAvg;    // ms; -1 after a reset
  int32_t rttMin;
  int32_t rttMax;
  int32_t routeKbps;  // -1 after a reset
  SpeedReportDirection down;
  SpeedReportDirection up;
  uint8_t noPacketDetail;  // non-zero: the packet detail sections are left out
  uint8_t noDetailLists;   // non-zero: the detail lists are left out
  int32_t reportId;        // the server's "vqsid=" answer; 0 after a reset, -1 for a failed post
  int32_t testId;          // set by the caller, replaced by the server's "testid=" answer
  int32_t testSpecId;
  uint32_t proxy;          // head flag pxy=y when non-zero
  TaskContext* testSpec;   // the remote agent's task whose keys go into the head; null otherwise
  int32_t replyTestId;     // the reply parser's test id cell during a post (-1: none came)
};

// ---- Life cycle ----------------------------------------------------------------------------

// 0 with the report; -4 and a null out when memory runs out; -15 for a null out.
EngineError CreateSpeedReport(SpeedReport** report);
// RTTs and route -1, both directions reset, reportId/testId/testSpecId 0, and the process-wide
// last test id cleared.
EngineError ResetSpeedReport(SpeedReport* report);
void ResetSpeedReportDirection(SpeedReportDirection* direction);
// out = the report, or null and -3 for a null or foreign pointer (out may be null).
EngineError CheckSpeedReportHandle(SpeedReport* report, SpeedReport** out);
// Clears the tag, resets both directions, frees the texts and the record.
EngineError DeleteSpeedReport(SpeedReport* report);

// ---- Setters (each -3 for a bad handle) ----------------------------------------------------

// Note the order: min, max, avg. Call it before the result setters, which derive the route
// ratios from the route speed.
EngineError SetSpeedReportRtt(SpeedReport* report, int32_t minMs, int32_t maxMs, int32_t avgMs,
                              int32_t routeKbps);
EngineError SetSpeedReportTestTo(SpeedReport* report, const char* text);
EngineError SetSpeedReportHttpFlags(SpeedReport* report, uint32_t down, uint32_t up);
EngineError SetSpeedReportSessions(SpeedReport* report, uint32_t down, uint32_t up);
EngineError SetSpeedReportProxy(SpeedReport* report, uint32_t flag);
// Null or empty clears a text; a text longer than kSpeedReportTypeTextMax is cut.
EngineError SetSpeedReportTypeTexts(SpeedReport* report, const char* downText,
                                    const char* upText);
EngineError SetSpeedReportTestSpecId(SpeedReport* report, int32_t id);
EngineError SetSpeedReportTestId(SpeedReport* report, int32_t id);
EngineError GetSpeedReportTestId(SpeedReport* report, int32_t* id);

// The direction's result: qos and pauses kept in 16 bits (clamped), a copy of count pairs (null
// pairs: none; a failed copy keeps the previous pairs), then the route concurrency and forced
// idle from the stored route speed and this line speed. The Scaled forms mark the speed as kbps
// to be written with "000" appended in the quality report.
EngineError SetSpeedReportDownResult(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                     int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                     const DataTimePair* pairs, uint32_t count);
EngineError SetSpeedReportDownResultScaled(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                           int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                           const DataTimePair* pairs, uint32_t count);
EngineError SetSpeedReportUpResult(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                   int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                   const DataTimePair* pairs, uint32_t count);
EngineError SetSpeedReportUpResultScaled(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                         int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                         const DataTimePair* pairs, uint32_t count);

// Replaces the download (Tx) or upload (Rx) record's counter block. With count > 0 and both
// arrays given, count entries of each are copied (else the block holds no events). counters:
// kSpeedReportTxCounterCount / kSpeedReportRxCounterCount values in the metrics record's order
// (null: all 0). -4 when the new block cannot be allocated (the previous one stays).
EngineError SetSpeedReportTxMetrics(SpeedReport* report, const uint32_t* eventBytes,
                                    const uint32_t* eventTimes, uint32_t count, uint32_t mtu,
                                    const uint32_t* counters);
EngineError SetSpeedReportRxMetrics(SpeedReport* report, const uint32_t* eventBytes,
                                    const uint32_t* eventTimes, uint32_t count, uint32_t mtu,
                                    const uint32_t* counters);

// direction 0 download, 1 upload (else -15). Stores the choice; with an array and count > 0
// replaces the copy (a failed copy keeps the previous one); then the SLA figures over the
// stored array.
EngineError SetSpeedReportPercentiles(SpeedReport* report, uint32_t direction,
                                      uint32_t percentile, uint32_t kbps, const uint32_t* array,
                                      uint32_t count);
// Hands the five values to the engine's location (validity 0: no expiry); the report itself
// is not changed.
EngineError SetSpeedReportLocation(SpeedReport* report, double lat, double lon, double rou,
                                   double value1, double value2);

// ---- Posting -------------------------------------------------------------------------------

// server: "host[:port]" of the test server; sid null: the report core's default sid. *reportId
// (may be null) gets the server's id, or -1 when the post failed or was not answered with 2xx.
// 0 either way; -3 for a bad handle.
EngineError SendSpeedTestReport(SpeedReport* report, const char* server, const char* sid,
                                int32_t* reportId);
EngineError SendQualityTestReport(SpeedReport* report, const char* server, const char* sid,
                                  int32_t* reportId);
// The single POST behind both: logs, HttpPostAddr to "tallyrun/TallyrunServer/report" with the
// content fn, parses "vqsid="/"testid=" into the report, logs the success line.
EngineError PostSpeedReport(SpeedReport* report, HttpContentFn content, const char* server,
                            const char* sid, int32_t* reportId);

// Content fns (argument: the SpeedReport): the body, the detail lists unless noDetailLists,
// the packet detail. Both return the bytes of their pass.
int32_t SpeedReportContent(SocketRecord* connection, void* report);
int32_t QualityReportContent(SocketRecord* connection, void* report);

// Report section fns (context: the SpeedReport) of the two bodies: the head, then one key per
// index; a key that does not fit asks the streamer to flush first.
int32_t WriteSpeedReportBody(int32_t index, char* destination, int32_t room, void* report);
int32_t WriteQualityReportBody(int32_t index, char* destination, int32_t room, void* report);
// The detail list sections ("&detail.dms=" ... "&detail.upctkbps="); the bytes.
int32_t WriteSpeedReportDetails(SocketRecord* connection, SpeedReport* report);
// Console and thread-log sections, then unless noPacketDetail the URL-encoded per-pair lines of
// each direction that holds pairs; the bytes.
int32_t WritePacketDetailSections(SocketRecord* connection, SpeedReport* report);

// The "&<prefix>tcprx...=%u" / "&<prefix>tcptx...=%u" texts of a counter block into out (room
// bytes, NUL-terminated), exactly as the metrics record writes them, also when mtu is 0. The
// length; 0 for a null block or when the text does not fit.
int32_t FormatSpeedReportRxMetrics(char* out, size_t room, const char* prefix,
                                   const SpeedReportMetrics* metrics);
int32_t FormatSpeedReportTxMetrics(char* out, size_t room, const char* prefix,
                                   const SpeedReportMetrics* metrics);

// The process-wide last test id (the report core keeps it): GetLastTestId, SetLastTestId and
// ClearLastTestId of engine/runtime/report.h.
