// The route test record and its engine routines: the hop list, the ICMP reply matcher, the local
// traceroute, the hop statistics, the trace run by a server with its answer lines, and the
// relookup of hop names. The handle API is in route_api.h.
//
// Threads: the test thread (or a route-server session) alone changes the hops; getters on other
// threads read them under `lock`, which the test thread holds only while it changes or walks
// the list (never while it waits on the network).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/identity.h"

struct SocketRecord;  // engine/runtime/socket.h
struct ServerRecord;  // engine/runtime/server_config.h
struct HttpRequest;   // engine/runtime/http_client.h
struct TaskContext;   // engine/runtime/report.h
struct StringListNode;

// ---- Bounds ------------------------------------------------------------------------------------

constexpr int32_t kRouteMaxPingsPerHop = 100;
constexpr int32_t kRouteMaxTimeoutMs = 20000;  // time-outs and the relookup wait (HTTP idle: 30 s)
constexpr int32_t kRouteMaxNullHops = 30;
constexpr int32_t kRouteMaxTtl = 64;
constexpr int32_t kRouteMaxServerHop = 255;          // hop numbers of a server's route line
constexpr int32_t kRouteMaxPartialLine = 64 * 1024;  // an unfinished answer line
constexpr int32_t kRouteRelookupLineBytes = 200;     // 199 characters and the NUL
constexpr int32_t kRouteMaxCleanText = 190;          // name, whois and geo from a server
constexpr int32_t kRouteMaxEnteredName = 255;
constexpr int32_t kRouteLineBufferBytes = 1024;
constexpr int32_t kRouteGapHop = 999;
constexpr int32_t kRouteEndHop = 1000;

constexpr int32_t kRouteDefaultPingsPerHop = 4;
constexpr int32_t kRouteDefaultNodeTimeoutMs = 2000;
constexpr int32_t kRouteDefaultNullHops = 4;

// Error indexes of a failed trace; they select the token of an "error=" answer line.
constexpr int32_t ROUTE_ERROR_LOCATION = 1;  // "ERRLOC"
constexpr int32_t ROUTE_ERROR_SECURITY = 2;  // "ERRSEC"
constexpr int32_t ROUTE_ERROR_DNS = 3;       // "ERRDNS"
constexpr int32_t ROUTE_ERROR_RAW = 4;       // "ERRRAN"

// RouteHop::flags
constexpr uint32_t HOP_FINISHED = 0x01;
constexpr uint32_t HOP_UNREACHABLE = 0x04;
constexpr uint32_t HOP_TARGET = 0x08;
constexpr uint32_t HOP_RELOOKUP = 0x10;

// RouteTest::flags
constexpr uint8_t ROUTE_END_REACHED = 0x01;
constexpr uint8_t ROUTE_LOG_ECHO = 0x02;
constexpr uint8_t ROUTE_TARGET_REACHED = 0x04;
constexpr uint8_t ROUTE_NEW_DATA = 0x08;
constexpr uint8_t ROUTE_NEW_LOCATIONS = 0x10;

struct RouteProbe {
  uint32_t replyAddress;  // host order; 0 = none
  uint32_t sendTick;
  uint32_t replyTick;
  uint32_t sequence;
  int32_t status;  // the ICMP type of the reply; -1 without one
};

struct RouteHop {
  std::vector<RouteProbe> probes;
  int32_t probeCount = 0;
  int32_t sent = 0;
  int32_t received = 0;
  int32_t hopNumber = 0;  // the time-to-live; 999 gap, 1000 end marker
  uint32_t lastSendTick = 0;
  uint32_t flags = 0;
  int32_t ds = -1;
  uint8_t serverValues = 0;
  int32_t avgMs = -1, minMs = -1, maxMs = -1;
  int32_t loss = 0;  // per mille
  uint32_t address = 0;
  std::string name, whois, geo;
  RouteHop* next = nullptr;
};

struct RouteTest {
  EngineHandleHead head;
  std::atomic<uint8_t> flags{0};
  std::string target;
  int32_t pingsPerHop = kRouteDefaultPingsPerHop;
  int32_t pingTimeoutMs = 2000;
  int32_t nodeTimeoutMs = kRouteDefaultNodeTimeoutMs;
  int32_t nh = 0;
  int32_t nullHops = kRouteDefaultNullHops;
  std::atomic<TestState> state{TEST_STATE_INITIALISING};
  std::string ticket;
  std::string sid;  // empty: the default sid
  std::atomic<int32_t> reportId{-1};
  std::atomic<int32_t> testId{0};
  int32_t testSpecId = 0;
  uint8_t proxy = 0;
  std::string serverText;  // set: the trace runs from this server
  // Answer reader.
  std::string partialLine;
  uint8_t skippingLine = 0;  // an overlong line is being dropped up to its LF
  uint32_t scrambleState = 0, scrambleMultiplier = 0, scrambleAddend = 0;
  int32_t heldByte = -1;
  uint8_t replyComplete = 0;  // "eof=" seen
  std::string errorToken;     // the value of an "error=" line
  ServerRecord* reportServer = nullptr;
  std::atomic<int32_t> percent{0};
  uint32_t targetAddress = 0, seenAddress = 0;
  std::string ipto, ipfrom, enteredName;
  std::atomic<int32_t> dnsTime{0};
  int32_t hopCount = 0, listLength = 0, lastAnswering = 0, lastHopNumberRead = -1;
  int32_t endMs = -1, maxMs = -1, endLoss = 0, maxLoss = 0;
  int32_t errorIndex = 0;
  std::atomic<int32_t> errorCode{0};
  RouteHop* hops = nullptr;
  // ICMP.
  uint16_t identifier = 0;
  uint8_t datagram = 0;  // replies from the datagram socket carry no DS field
  // Relookup.
  SocketRecord* relookup = nullptr;
  uint8_t relookupTried = 0;
  std::string relookupHost;
  std::string relookupLine;
  uint8_t relookupSkipping = 0;
  uint32_t dataTick = 0;
  int32_t pending = 0;
  StringListNode* locations = nullptr;
  StringListNode* geos = nullptr;
  StringListNode* names = nullptr;
  StringListNode* whoisList = nullptr;
  std::string newLocations;  // location texts not yet sent on the answer socket
  TaskContext* task = nullptr;
  mutable std::recursive_mutex lock;
};

// ---- Hops ---------------------------------------------------------------------------------------

// A hop with probeCount probes numbered firstSequence onward (status -1), DS -1; null when it
// cannot be made.
RouteHop* CreateRouteHop(uint32_t firstSequence, int32_t probeCount, int32_t hopNumber);
void FreeRouteHops(RouteTest* test);
// See the list rules: null past the end marker, past the list, or once the target was reached
// at or past the hop count.
RouteHop* HopAt(const RouteTest* test, int32_t index);
// The list entry at index (no end rules), created with its predecessors when missing.
RouteHop* EnsureHopAt(RouteTest* test, int32_t index);
RouteHop* FindHopByAddress(const RouteTest* test, const char* dotted);
int32_t HopAvgMs(const RouteHop* hop);
int32_t HopMinMs(const RouteHop* hop);
int32_t HopMaxMs(const RouteHop* hop);
int32_t HopLoss(const RouteHop* hop);

// ---- Local trace -------------------------------------------------------------------------------

// A host name or dotted IPv4 (letters, digits, '.', '-'; at most 253 characters). The caller cuts
// a ":port" first.
bool IsRouteTargetText(const char* text);
// The reply callback (IcmpReplyFn shape, context: the RouteTest): the ICMP type of a counted
// reply, else -1.
int32_t HandleRouteReply(const uint8_t* packet, int32_t length, uint32_t sender,
                         uint16_t identifier, void* test);
void ResetRouteResults(RouteTest* test, uint32_t targetAddress);
void ComputeRouteStats(RouteTest* test);
// The end of a trace without the target's echo reply: the hop after the counted ones becomes
// the gap (999), the next the end marker (1000) with the target's address; both counted.
void MarkRouteUnreached(RouteTest* test);
void PrintRouteSummary(RouteTest* test, uint32_t elapsedMs);
// The local trace; answer: the route server's client connection or null. 0, or -1 on the early
// failures (error index and code set, state 8).
int32_t TraceRoute(RouteTest* test, SocketRecord* answer, uint8_t post);

// ---- Trace from the server ---------------------------------------------------------------------

int32_t RunServerRouteTest(RouteTest* test, uint8_t post);
// HttpBodyFn: argument is the RouteTest.
int32_t ReadTraceReply(const char* data, int32_t length, void* test, HttpRequest* request);
// The line handling of the reader (one line without its CR LF).
void HandleTraceLine(RouteTest* test, const char* line);
void ParseRouteLine(RouteTest* test, const char* value);

// Scrambling of octet-stream answers: 16-bit units (first byte low), each combined with the
// running state and the state advanced by a multiply-add mixed with the plain unit. A trailing
// odd byte is held in *held (-1 when none) and joined to the next piece.
void ResetRouteScrambler(RouteTest* test);
// In place; the bytes to use (an odd byte may be held back, or the held one put in front: out
// needs length + 1 bytes).
int32_t UnscrambleRouteBytes(RouteTest* test, const uint8_t* in, int32_t length, uint8_t* out);
int32_t ScrambleRouteBytes(uint32_t* state, const uint8_t* in, int32_t length, uint8_t* out,
                           int32_t* held);

// ---- Answer lines (route server) ---------------------------------------------------------------

int32_t SendKeyNumberLine(SocketRecord* socket, const char* key, int32_t number);
int32_t SendKeyTextLine(SocketRecord* socket, const char* key, const char* value);
// Builds the hop lines as SendRouteHopLines sends them (each piece as it would go out).
std::vector<std::string> BuildRouteHopPieces(RouteTest* test);
void SendRouteHopLines(SocketRecord* socket, RouteTest* test);
void SendRouteLocations(SocketRecord* socket, RouteTest* test);

// ---- Relookup ----------------------------------------------------------------------------------

void RelookupHops(RouteTest* test);
// Feeds received relookup bytes into lines (each to ParseRelookupLine).
void FeedRelookupBytes(RouteTest* test, const char* bytes, int32_t length);
void ParseRelookupLine(RouteTest* test, const char* line);
// Control bytes, ',', ';' and '&' to blanks, cut to kRouteMaxCleanText bytes.
std::string CleanRouteText(const char* text, size_t length);
// Stores the cleaned text in the list once; the stored copy.
const char* AddCleanText(StringListNode** list, const char* text);

// ---- Report -----------------------------------------------------------------------------------

int32_t SendRouteReport(RouteTest* test, ServerRecord* server);
int32_t SendRouteReportTo(RouteTest* test, const char* server);
// The body the report would carry (both passes), for tests.
std::string BuildRouteReportBody(RouteTest* test);
