// Plug-in parameter blocks of a remote-agent task and their parsers. A parameter field is a list
// of items split on '#'; each item is a key (prefix match, case ignored, blanks after it skipped)
// and its value. Numbers are leading decimal integers (0 when none); Y/N is yes on 'Y'/'y'.
// Every parser also reads "threaded=" and returns it (1: share the step of the plug-in before).
//
// The blocks are plain values: a task record is parsed into a copy and kept only when the parse
// succeeds, so every block copies whole.
#pragma once

#include "engine/measure/firewall_test.h"

#include <cstdint>
#include <string>
#include <vector>

// Test-definition flag bits (the low three bits are the task type).
constexpr uint32_t TASK_FLAG_SEEN = 1u << 4;
constexpr uint32_t TASK_FLAG_RUN_NOW = 1u << 5;
constexpr uint32_t TASK_FLAG_SPEED_ON = 1u << 6;
constexpr uint32_t TASK_FLAG_SPEED_DOWN = 1u << 7;
constexpr uint32_t TASK_FLAG_SPEED_UP = 1u << 8;
constexpr uint32_t TASK_FLAG_HTTP_DOWN = 1u << 9;
constexpr uint32_t TASK_FLAG_HTTP_UP = 1u << 10;
constexpr uint32_t TASK_FLAG_SUSPEND_LOG = 1u << 11;
constexpr uint32_t TASK_FLAG_NO_DETAIL = 1u << 12;

// Test flags (u8).
constexpr uint8_t TEST_FLAG_VOIP = 1u << 0;
constexpr uint8_t TEST_FLAG_ROUTE = 1u << 2;
constexpr uint8_t TEST_FLAG_SPANTRACE = 1u << 3;
constexpr uint8_t TEST_FLAG_RECORD = 1u << 4;
constexpr uint8_t TEST_FLAG_CAPACITY = 1u << 5;
constexpr uint8_t TEST_FLAG_CAP_UP = 1u << 6;
constexpr uint8_t TEST_FLAG_CAP_DOWN = 1u << 7;

// SIP flags of the VoIP block.
constexpr uint8_t SIP_FLAG_REGISTER = 1u << 0;
constexpr uint8_t SIP_FLAG_INVITE = 1u << 1;
constexpr uint8_t SIP_FLAG_BYE = 1u << 2;
constexpr uint8_t SIP_FLAG_ALG = 1u << 3;
constexpr uint8_t SIP_FLAG_UDP = 1u << 4;
constexpr uint8_t SIP_FLAG_RFC3550 = 1u << 5;

struct VoipTaskParams {
  uint32_t packetsPerSecond = 0;
  uint16_t bytesPerPacket = 0;
  uint32_t totalMs = 0;        // "simulationseconds=" x 1000, saturating
  uint16_t lines = 0;
  uint32_t longestTestS = 0;   // "reportinterval=" x 60, saturating
  uint16_t discardMs = 0;
  uint16_t omitPackets = 0;    // kept
  uint32_t lossWindow = 0;
  uint16_t rttSamples = 0;
  uint16_t dscp = 0;
  uint8_t sipFlags = 0;
};

struct SpeedTaskParams {
  int32_t testTimeMs = 0;          // kept (0: the speed test uses 8000)
  uint32_t rttAfterUpload = 0;
  uint32_t rttBeforeDownload = 0;
  uint32_t rttAfterDownload = 0;   // kept
  uint32_t multiSession = 0;
  uint32_t downSessions = 0;
  uint32_t upSessions = 0;
  int32_t sendBuffer = 0;          // kept
  int32_t receiveBuffer = 0;       // kept
};

struct HiSpeedTaskParams {
  uint8_t enabled = 0;
  uint8_t download = 0;
  uint8_t upload = 0;
  uint32_t testTimeMs = 0;
  uint32_t rttSamples = 0;
  uint32_t downSessions = 0;
  uint32_t upSessions = 0;
  uint32_t sendBuffer = 0;
  uint32_t receiveBuffer = 0;
};

struct RouteTaskParams {
  std::string appletTicket;
  uint16_t pingTimeoutMs = 0;
  uint16_t pingsPerHop = 0;
  uint16_t nullTerminate = 0;
  uint16_t nodeTimeoutMs = 0;
  uint16_t pingsPerNode = 0;
  uint16_t nullHop = 0;
  std::string targets;       // separated by '+' or blank
  uint8_t bidirectional = 0;  // kept
};

struct CapacityTaskParams {
  int32_t testTimeMs = 0;
  uint32_t downStartRate = 0;  // kilobytes per second
  uint32_t upStartRate = 0;
  uint32_t downMaxRate = 0;    // 0 none
  uint32_t upMaxRate = 0;
  uint16_t packetSize = 0;
  uint16_t confirmations = 0;
  uint16_t overrunPercent = 0;
  uint32_t significantLoss = 0;  // hundredths of a percent
  uint32_t noLoss = 0;
  int32_t lossWaitMs = 0;
  int32_t uploadWaitMs = 0;      // kept
};

struct PlcTaskParams {
  uint8_t enabled = 0;
  uint32_t target = 0;  // IPv4, host order
  uint32_t payloadSize = 0;
  uint32_t packetRate = 0;
  uint32_t totalPackets = 0;
  uint32_t consolidationInterval = 0;
  uint32_t lossWindow = 0;
};

struct PingTaskParams {
  uint8_t enabled = 0;
  std::string host;  // empty or holding "CLIENT": the task's test server
  uint32_t duration = 0;
  uint32_t interval = 0;
  uint32_t protocol = 0;  // 0 icmp, 1 udp, 2 tcp
  uint16_t port = 0;
  uint16_t size = 0;
  int32_t timeoutMs = 0;
};

struct DnsTaskParams {
  std::string name;      // empty or holding "CLIENT": the test server's host
  uint32_t server = 0;   // kept; IPv4 of "host=", 0 when it does not resolve
  uint32_t duration = 0;
  uint32_t interval = 0;
  int32_t timeoutMs = 0;
  uint8_t check = 0;
  uint8_t enabled = 0;
};

struct FtpTaskParams {
  std::string host;
  int32_t port = 0;
  int32_t duration = 0;
  int32_t interval = 0;
  int32_t timeoutMs = 0;
  int32_t count = 0;      // kept
  std::string user;
  std::string password;   // a secret: never logged
  uint32_t mode = 0;      // kept; 0 active, 1 passive
  std::string getFile;
  std::string putFile;
  uint32_t putSizeBytes = 0;  // "putfile=" digits x 1000, saturating
  uint8_t enabled = 0;
};

struct WebTaskParams {
  std::string host;
  uint16_t port = 0;
  std::string url;
  std::string user;
  std::string password;  // a secret: never logged
  uint32_t duration = 0;
  uint32_t interval = 0;
  uint32_t timeoutMs = 0;
  uint32_t count = 0;
  uint8_t enabled = 0;
};

struct VideoTaskParams {
  uint8_t enabled = 0;
  uint32_t durationMs = 10000;
};

// The firewall block is the firewall test's own (its list of port ranges); in a task record it
// lives in a holder whose copies are deep, since task records are copied and swapped.
class TaskFirewallBlock {
 public:
  TaskFirewallBlock() { ResetFirewallTaskParams(&params); }
  ~TaskFirewallBlock() { ResetFirewallTaskParams(&params); }
  TaskFirewallBlock(const TaskFirewallBlock& other) { CopyFrom(other); }
  TaskFirewallBlock& operator=(const TaskFirewallBlock& other) {
    if (this != &other) {
      ResetFirewallTaskParams(&params);
      CopyFrom(other);
    }
    return *this;
  }
  uint32_t RangeCount() const {
    uint32_t n = 0;
    for (const FirewallPortRange* r = params.ranges; r != nullptr; r = r->next) ++n;
    return n;
  }
  FirewallTaskParams params{};

 private:
  void CopyFrom(const TaskFirewallBlock& other) {
    params = other.params;
    params.ranges = CopyFirewallPortRanges(other.params.ranges);
    params.rangeCount = RangeCount();
  }
};

struct DhcpTaskParams {
  uint8_t enabled = 0;
  std::string options;
};

struct ActionsTaskParams {
  std::string text;
  uint32_t length = 0;
  uint8_t enabled = 0;
};


struct TaskSpec;  // task_records.h

// Defaults that ResetTestDefinition writes (the "kept" fields stay).
void ResetVoipTaskParams(VoipTaskParams* block);
void ResetRouteTaskParams(RouteTaskParams* block);
void ResetCapacityTaskParams(CapacityTaskParams* block);
void ResetPlcTaskParams(PlcTaskParams* block);
void ResetPingTaskParams(PingTaskParams* block);
void ResetDnsTaskParams(DnsTaskParams* block);
void ResetFtpTaskParams(FtpTaskParams* block);
void ResetWebTaskParams(WebTaskParams* block);
void ResetVideoTaskParams(VideoTaskParams* block);

// The parsers: parameter text (null = empty), enable (the triple's Y/N) and the task spec.
uint8_t ParseVoipTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseSpeedTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseHiSpeedTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseRouteTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseCapacityTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParsePlcTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParsePingTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseDnsTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseFtpTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseWebTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseActionsTaskParams(const char* text, int32_t enable, TaskSpec* spec);
uint8_t ParseDhcpTaskParams(const char* text, int32_t enable, TaskSpec* spec);
// Until the video client exists, the items are logged unused (only "threaded=" is read).
uint8_t ParseVideoTaskParams(const char* text, int32_t enable, TaskSpec* spec);

// 1 and the Y/N in *out when the item is "threaded="; else 0.
int32_t ParseThreadedParam(const char* item, uint8_t* out);
// "Unused test parameter: %s\n" with the item up to '#'.
void LogUnusedTaskParam(const char* item);

// Name resolver of the DNS block's "host=" (tests replace it; null restores getaddrinfo).
using TaskHostResolverFn = uint32_t (*)(const char* host);
void SetTaskHostResolverForTest(TaskHostResolverFn resolver);
