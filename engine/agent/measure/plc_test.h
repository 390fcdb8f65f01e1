// PLC test (packet loss and consistency): finds a PLC server on the local network by a UDP
// message, has it send intervals of N numbered packets at a fixed gap, and measures per interval
// the lost, duplicated and reordered packets, the loss runs (contiguous and within a window of W
// packets), the arrival jitter and how evenly the packets arrive over five periods. Each interval
// is posted as a "plc" report with running aggregates. Only the client side lives here.
//
// Messages are big-endian, a u16 type first, on UDP port 20020 of the server:
//   1 discover      agent -> target/broadcast  u32 magic
//   2 discover rep  server -> agent            u32 magic
//   3 start         agent -> server            u32 magic, u32 payload, u32 gap ms, u32 N
//   4 start reply   server -> agent            u16 session
//   5 data          server -> agent            u16 session, u16 sequence (>= N: end), filler
//   6 stop          agent -> server            u32 magic
//
// After discovery only the discovered server's datagrams are taken.
#pragma once

#include <cstdint>

struct TaskContext;   // engine/runtime/report.h
struct ServerRecord;  // engine/runtime/server_config.h

constexpr uint32_t kPlcMagic = 0xA94B6107;
constexpr uint16_t kPlcServerPort = 20020;
constexpr uint16_t kPlcDiscover = 1;
constexpr uint16_t kPlcDiscoverReply = 2;
constexpr uint16_t kPlcStart = 3;
constexpr uint16_t kPlcStartReply = 4;
constexpr uint16_t kPlcData = 5;
constexpr uint16_t kPlcStop = 6;

constexpr uint32_t kPlcMinPayload = 8;
constexpr uint32_t kPlcMaxPayload = 65507;  // largest UDP payload over IPv4
constexpr uint32_t kPlcMaxPackets = 65535;  // N: the end mark must fit the u16 sequence

// The task's PLC block, in the task's field order. The task-definition layer fills it from the
// task text; here it is a plain record.
struct PlcTestBlock {
  uint8_t enable;
  uint32_t target;         // IPv4 host order; 0 = the local subnet's broadcast address
  uint32_t payloadSize;    // bytes; raised to 8 when smaller
  uint32_t packetRate;     // "packetrate=": used as the gap between packets, in ms
  uint32_t totalPackets;   // packets over all intervals
  uint32_t consolidation;  // N: packets per interval
  uint32_t lossWindow;     // W: packets of the distributed-loss window
};

// Arrival word of a slot: bit 1 received, bit 0 a duplicate came too, bits 2.. the time in ms
// since the interval start.
constexpr uint32_t kPlcReceived = 2;
constexpr uint32_t kPlcDuplicate = 1;
inline uint32_t PlcArrivalTime(uint32_t word) { return word >> 2; }

struct PlcRun {
  int32_t socket;           // UDP descriptor, -1 when none
  uint32_t server;          // the server that answered the discovery (host order)
  uint16_t serverPort;      // 20020 unless a caller sets another
  uint16_t sessionId;
  PlcTestBlock settings;
  TaskContext* taskContext;
  uint32_t intervalStart;   // GetMsClock at the interval's first packet
  uint32_t received;
  uint32_t lastArrival;     // arrival word of the previous packet
  uint32_t lastSequence;
  uint32_t maxJitter, maxJitterPacket;
  uint32_t averageJitter;   // tenths of ms
  uint32_t lost, contiguousLoss, distributedLoss, outOfOrder, duplicates;
  int32_t consistency;      // tenths of a percent; -10 after a reset, -1 when not computable
  uint32_t* slots;          // N arrival words
  uint32_t intervalNumber;  // from 1
  int32_t lastDuplicateJitter;
  uint8_t endSeen;          // the interval's end mark came
  // Aggregates over the intervals.
  uint32_t aggMaxJitter, aggLost, aggDuplicates, aggMaxContiguous, aggMaxDistributed;
  uint32_t aggOutOfOrder;
  int32_t aggMaxConsistency, aggMinConsistency;  // -10 at start
};

// Checks the block after the payload raise: N 1-65,535, W 1-N, gap >= 1 ms, total >= N, payload
// 8-65,507. 1 when it can run; else 0 and a log line naming the setting.
int32_t CheckPlcSettings(const PlcTestBlock* block);

// A run over the block with its slots allocated (no socket yet); null when the block does not
// pass CheckPlcSettings or memory runs out. Free with FreePlcRun.
PlcRun* CreatePlcRun(const PlcTestBlock* block, TaskContext* task);
void FreePlcRun(PlcRun* run);

// The whole test: the task entry. reportServer: where each interval is posted (null: nothing is
// posted). RunPlcTest is the same on another server port (tests on loopback).
void TestPLC(const PlcTestBlock* block, TaskContext* task, ServerRecord* reportServer);
void RunPlcTest(const PlcTestBlock* block, TaskContext* task, ServerRecord* reportServer,
                uint16_t serverPort);

// Steps, each on a run with an open socket.
int32_t FindPlcServer(PlcRun* run, uint32_t localAddress);  // 1 found, 0 not
int32_t StartPlcInterval(PlcRun* run);                      // 1 with a session id, 0 none
void StopPlcInterval(PlcRun* run);
int32_t RunPlcInterval(PlcRun* run);  // 1 analysed (end mark or time-out), 0 no start reply
void ResetPlcInterval(PlcRun* run);
void AnalysePlcInterval(PlcRun* run);
int32_t PlcConsistency(PlcRun* run);

// One data packet: bytes after the u16 type, at clock reading now. 1 when it marks the end.
int32_t ProcessPlcPacket(PlcRun* run, const uint8_t* bytes, int32_t length, uint32_t now);

// The report of the current interval to the server; the HTTP status, 0 when not posted.
int32_t PostPlcResults(ServerRecord* reportServer, PlcRun* run);
// The report body (HttpContentFn): counts with a null connection, else sends.
int32_t PlcReportContent(struct SocketRecord* connection, void* run);

// The local subnet's broadcast address for a local address (host order): the broadcast
// address of the interface that holds it; 0 when none is found.
uint32_t FindBroadcastAddress(uint32_t localAddress);
// The local address the route toward a destination uses (host order); 0 when there is none.
uint32_t LocalAddressToward(uint32_t destination);
