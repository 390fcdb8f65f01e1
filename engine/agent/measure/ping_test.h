// Ping test: ICMP echo requests at a fixed interval for a duration to a target, each matched with
// its reply or ICMP error; minimum, maximum and average latency and the loss (tenths of a
// percent) are posted as a "ping" report.
//
// A reply counts only when it carries this run's own identifier, comes from the target (an
// error must quote a request to the target), answers an entry not judged yet (16-bit sequence,
// it wraps) and arrives within the time-out; an entry is judged once, so the lists match the
// counts. The run is the receive handler's context: two runs never share state.
//
// The ICMP socket is the engine's shared one (raw when allowed, else the kernel's datagram echo
// socket, which sets the identifier itself); its replies and errors come in the raw form, IP
// header first, either way.
#pragma once

#include <cstdint>
#include <vector>

struct ServerRecord;
struct TaskContext;

constexpr uint32_t kPingMinIntervalMs = 10;
constexpr uint32_t kPingMaxTimeoutMs = 60000;
constexpr uint32_t kPingMaxSize = 65503;  // payload: 65535 - IP header - 8 - 4 stamp bytes
constexpr const char* kPingText = "Ping test from Lumoprobe";

// The task's ping block; the task-definition layer fills it. The host text is borrowed.
struct PingTestBlock {
  uint8_t enable;
  const char* host;
  uint32_t duration;  // minutes
  uint32_t interval;  // ms, at least 10
  uint8_t protocol;   // not used: always ICMP
  uint16_t port;      // not used
  uint32_t size;      // payload bytes
  uint32_t timeout;   // ms, at most 60000
  uint32_t durationMs;  // when not 0, replaces duration x 60000 (short runs)
};

struct PingEntry {
  uint32_t address;  // who answered
  uint32_t sent;     // GetMsClock
  uint32_t answered;
  int32_t type;      // -1 none yet, 0 echo reply, else the ICMP error type
  uint16_t sequence;
  uint8_t judged;
};

struct PingRun {
  const PingTestBlock* settings;
  TaskContext* taskContext;
  uint32_t target;      // host order
  uint16_t identifier;  // this run's echo identifier
  int32_t sent, received;
  uint32_t minimum, maximum, average;
  uint64_t sum;
  int32_t loss;  // tenths of a percent
  uint32_t lost;
  uint32_t failure;  // 0; 1 target did not resolve; 2 no ICMP socket
  std::vector<PingEntry> entries;
  char* sid;
};

// The run function: measures, then posts to reportServer (null: nothing is posted) unless
// stop-all is set, with an error report when the target does not resolve or no ICMP socket
// opens. run may be given to read the results afterwards (null: a local run).
void RunPingTestTask(const PingTestBlock* block, TaskContext* task, ServerRecord* reportServer,
                     PingRun* run = nullptr);
// The measurement alone.
void RunPingTest(const char* target, PingRun* run);
// One received packet, IP header first. 1 when it answered an entry.
int32_t PingReplyHandler(const uint8_t* packet, int32_t length, uint32_t source, PingRun* run,
                         uint32_t now);
// Fills an echo request: type 8, the identifier, the sequence, a clock stamp, the text then
// zeros to size payload bytes, the checksum. The message length (size + 12).
int32_t BuildPingRequest(uint8_t* out, uint32_t size, uint16_t identifier, uint16_t sequence);
int32_t PostPingResults(ServerRecord* reportServer, PingRun* run);
void SetPingSid(PingRun* run, const char* text);
void FreePingRun(PingRun* run);  // the owned texts; not the run itself
