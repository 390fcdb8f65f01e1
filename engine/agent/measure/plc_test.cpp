// PLC test: discovery, intervals of numbered packets, per-slot accounting and the "plc" report.
#include "engine/agent/measure/plc_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/agent/measure/report_pieces.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

constexpr uint32_t kReplyWaitMs = 2000;
constexpr uint32_t kIntervalGraceMs = 5000;
constexpr int32_t kControlReadSize = 128;

void PutU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void PutU32(uint8_t* at, uint32_t value) {
  PutU16(at, value >> 16);
  PutU16(at + 2, value);
}
uint32_t GetU16(const uint8_t* at) { return (uint32_t{at[0]} << 8) | at[1]; }
uint32_t GetU32(const uint8_t* at) { return (GetU16(at) << 16) | GetU16(at + 2); }

sockaddr_in Endpoint(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return to;
}

void SendTo(const PlcRun* run, uint32_t address, const uint8_t* bytes, size_t length) {
  sockaddr_in to = Endpoint(address, run->serverPort);
  if (sendto(run->socket, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to) < 0) {
    LogPrintf("PLC send to %s failed (%d)\n", IPv4ToText(address), errno);
  }
}

// One datagram within waitMs (0: only what is queued): its length, 0 when none, -1 on error.
int32_t ReadDatagram(int32_t socket, uint8_t* buffer, int32_t size, uint32_t waitMs,
                     uint32_t* from, uint16_t* fromPort) {
  for (int pass = 0; pass < 2; ++pass) {
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    ssize_t n = recvfrom(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n >= 0) {
      *from = ntohl(source.sin_addr.s_addr);
      *fromPort = ntohs(source.sin_port);
      return static_cast<int32_t>(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (pass == 1 || waitMs == 0) return 0;
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(waitMs)) <= 0) return 0;
  }
  return 0;
}

bool Stopping() { return IsStopAllSet() != 0; }

void AddMax(uint32_t* aggregate, uint32_t value) {
  if (value > *aggregate) *aggregate = value;
}

// ---- Report --------------------------------------------------------------------------------

// Shares are tenths of a percent: value x 1000 / base (0 when the base is 0).
uint32_t PerMille(uint32_t value, uint32_t base) {
  return base == 0 ? 0 : static_cast<uint32_t>(uint64_t{value} * 1000u / base);
}

std::string IntervalKeys(const PlcRun* run) {
  const uint32_t n = run->settings.consolidation, w = run->settings.lossWindow;
  const uint32_t loss = PerMille(run->lost, n), echo = PerMille(run->duplicates, n);
  const uint32_t dist = PerMille(run->distributedLoss, w), order = PerMille(run->outOfOrder, n);
  const int32_t cos = run->consistency;
  return FormatText(
      "&plc.jittermax=%u&plc.jitterav=%u.%u&plc.lostpackets=%u&plc.loss=%u.%u"
      "&plc.echopackets=%u&plc.packetecho=%u.%u&plc.contlostpackets=%u&plc.distlostpackets=%u"
      "&plc.distloss=%u.%u&plc.norderpackets=%u&plc.norder=%u.%u&plc.cos=%s%d.%d",
      run->maxJitter, run->averageJitter / 10, run->averageJitter % 10, run->lost, loss / 10,
      loss % 10, run->duplicates, echo / 10, echo % 10, run->contiguousLoss,
      run->distributedLoss, dist / 10, dist % 10, run->outOfOrder, order / 10, order % 10,
      cos < 0 && cos > -10 ? "-" : "", cos / 10, abs(cos % 10));
}

std::string AggregateKeys(const PlcRun* run) {
  const uint32_t total = run->settings.totalPackets, w = run->settings.lossWindow;
  const uint32_t loss = PerMille(run->aggLost, total), echo = PerMille(run->aggDuplicates, total);
  const uint32_t dist = PerMille(run->aggMaxDistributed, w);
  const uint32_t order = PerMille(run->aggOutOfOrder, total);
  const int32_t hi = run->aggMaxConsistency, lo = run->aggMinConsistency;
  return FormatText(
      "&plc.aggjittermax=%u&plc.agglostpackets=%u&plc.aggloss=%u.%u&plc.aggechopackets=%u"
      "&plc.aggpacketecho=%u.%u&plc.aggcontlostpackets=%u&plc.aggdistlostpackets=%u"
      "&plc.aggdistloss=%u.%u&plc.aggnorderpackets=%u&plc.aggnorder=%u.%u"
      "&plc.aggmaxcos=%s%d.%d&plc.aggmincos=%s%d.%d",
      run->aggMaxJitter, run->aggLost, loss / 10, loss % 10, run->aggDuplicates, echo / 10,
      echo % 10, run->aggMaxContiguous, run->aggMaxDistributed, dist / 10, dist % 10,
      run->aggOutOfOrder, order / 10, order % 10, hi < 0 && hi > -10 ? "-" : "", hi / 10,
      abs(hi % 10), lo < 0 && lo > -10 ? "-" : "", lo / 10, abs(lo % 10));
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PlcRun*>(context);
  if (run == nullptr) return -1;
  if (index == 0) {
    const std::string to = IPv4ToText(run->server);
    return FormatReportHead(destination, room, run->taskContext, "plc", to.c_str(), 0, 0,
                            nullptr, 0);
  }
  if (index == 1) {
    const std::string keys = IntervalKeys(run);
    SetPendingReportText(keys.c_str());
    return PutReportPiece(keys, destination, room);
  }
  if (index == 2) return PutReportPiece(AggregateKeys(run), destination, room);
  return -1;
}

// Jitter of slot i against the previous received slot; false when there is none or i is not
// received.
bool SlotJitter(const PlcRun* run, uint32_t i, int32_t* jitter) {
  if ((run->slots[i] & kPlcReceived) == 0) return false;
  for (uint32_t j = i; j-- > 0;) {
    if ((run->slots[j] & kPlcReceived) != 0) {
      *jitter = static_cast<int32_t>(PlcArrivalTime(run->slots[i]) -
                                     (PlcArrivalTime(run->slots[j]) + run->settings.packetRate));
      return true;
    }
  }
  return false;
}

int32_t JitterSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PlcRun*>(context);
  if (run == nullptr || run->slots == nullptr || index < 0) return -1;
  if (index == 0)
    return PutReportPiece(FormatText("&detail.gap=%u&detail.djtr=", run->settings.packetRate),
                    destination, room);
  const uint32_t i = static_cast<uint32_t>(index - 1);
  if (i >= run->settings.consolidation) return -1;
  int32_t jitter = 0;
  if (!SlotJitter(run, i, &jitter)) jitter = 0;
  std::string piece = FormatText("%d,", jitter);
  if ((run->slots[i] & kPlcDuplicate) != 0) piece += FormatText("%d,", run->lastDuplicateJitter);
  return PutReportPiece(piece, destination, room);
}

int32_t LossSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PlcRun*>(context);
  if (run == nullptr || run->slots == nullptr || index < 0) return -1;
  if (index == 0) return PutReportPiece("&detail.dloss=", destination, room);
  const uint32_t i = static_cast<uint32_t>(index - 1);
  if (i >= run->settings.consolidation) return -1;
  const uint32_t word = run->slots[i];
  const char* piece = (word & kPlcReceived) == 0 ? "y," : (word & kPlcDuplicate) ? "n,e," : "n,";
  return PutReportPiece(piece, destination, room);
}

// The received times, URL-encoded, continuing the console text.
int32_t TimesSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* run = static_cast<const PlcRun*>(context);
  if (run == nullptr || run->slots == nullptr || index < 0) return -1;
  std::string line;
  if (index == 0) {
    line = "\nPLC received times\n";
  } else {
    const uint32_t i = static_cast<uint32_t>(index - 1);
    if (i >= run->settings.consolidation) return -1;
    const uint32_t word = run->slots[i];
    if ((word & kPlcReceived) != 0)
      line = FormatText("%u %u %c\n", i, PlcArrivalTime(word), (word & kPlcDuplicate) ? 'e' : ' ');
    else
      line = FormatText("%u -  \n", i);
  }
  char encoded[256];
  UrlEncode(encoded, line.c_str());
  return PutReportPiece(encoded, destination, room);
}

}  // namespace

// ---- Settings and run ------------------------------------------------------------------------

int32_t CheckPlcSettings(const PlcTestBlock* block) {
  if (block == nullptr) return 0;
  const char* wrong = nullptr;
  if (block->consolidation < 1 || block->consolidation > kPlcMaxPackets)
    wrong = "consolidation interval";
  else if (block->lossWindow < 1 || block->lossWindow > block->consolidation)
    wrong = "loss window";
  else if (block->packetRate < 1)
    wrong = "packet gap";
  else if (block->totalPackets < block->consolidation)
    wrong = "total packets";
  else if (block->payloadSize < kPlcMinPayload || block->payloadSize > kPlcMaxPayload)
    wrong = "payload size";
  if (wrong == nullptr) return 1;
  LogPrintf("PLC test not run: %s out of range (N=%u, W=%u, gap=%u, total=%u, size=%u)\n", wrong,
            block->consolidation, block->lossWindow, block->packetRate, block->totalPackets,
            block->payloadSize);
  return 0;
}

PlcRun* CreatePlcRun(const PlcTestBlock* block, TaskContext* task) {
  if (CheckPlcSettings(block) == 0) return nullptr;
  auto* run = static_cast<PlcRun*>(calloc(1, sizeof(PlcRun)));
  if (run == nullptr) return nullptr;
  run->settings = *block;
  run->taskContext = task;
  run->socket = -1;
  run->serverPort = kPlcServerPort;
  run->slots = static_cast<uint32_t*>(calloc(block->consolidation, sizeof(uint32_t)));
  if (run->slots == nullptr) {
    free(run);
    return nullptr;
  }
  run->consistency = -10;
  run->aggMaxConsistency = -10;
  run->aggMinConsistency = -10;
  return run;
}

void FreePlcRun(PlcRun* run) {
  if (run == nullptr) return;
  if (run->socket >= 0) close(run->socket);
  free(run->slots);
  free(run);
}

uint32_t FindBroadcastAddress(uint32_t localAddress) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* at = list; at != nullptr && found == 0; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto* own = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    if (ntohl(own->sin_addr.s_addr) != localAddress) continue;
    if ((at->ifa_flags & IFF_BROADCAST) != 0 && at->ifa_broadaddr != nullptr &&
        at->ifa_broadaddr->sa_family == AF_INET) {
      found = ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_broadaddr)->sin_addr.s_addr);
    } else if (at->ifa_netmask != nullptr) {
      const uint32_t mask =
          ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr.s_addr);
      found = localAddress | ~mask;
    }
  }
  freeifaddrs(list);
  return found;
}

uint32_t LocalAddressToward(uint32_t destination) {
  if (destination == 0) return 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to = Endpoint(destination, 9);
  uint32_t local = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0)
      local = ntohl(own.sin_addr.s_addr);
  }
  close(fd);
  return local;
}

// ---- Steps ---------------------------------------------------------------------------------

int32_t FindPlcServer(PlcRun* run, uint32_t localAddress) {
  if (run == nullptr || run->socket < 0) return 0;
  uint32_t target = run->settings.target;
  const bool broadcast = target == 0;
  if (broadcast) {
    target = FindBroadcastAddress(localAddress);
    if (target == 0) {
      LogPrintf("No broadcast address for %s\n", IPv4ToText(localAddress));
      LogPrintf("Failed to find PLCServer\n");
      return 0;
    }
    const int on = 1;
    setsockopt(run->socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  uint8_t message[6];
  PutU16(message, kPlcDiscover);
  PutU32(message + 2, kPlcMagic);
  SendTo(run, target, message, sizeof message);
  const uint32_t start = GetMsClock();
  uint8_t reply[kControlReadSize];
  while (GetMsClock() - start < kReplyWaitMs && !Stopping()) {
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int32_t n = ReadDatagram(run->socket, reply, sizeof reply, 100, &from, &fromPort);
    if (n <= 0) continue;
    if (fromPort != run->serverPort) continue;
    if (!broadcast && from != target) continue;
    if (n >= 6 && GetU16(reply) == kPlcDiscoverReply && GetU32(reply + 2) == kPlcMagic) {
      run->server = from;
      return 1;
    }
  }
  LogPrintf("Failed to find PLCServer\n");
  return 0;
}

int32_t StartPlcInterval(PlcRun* run) {
  if (run == nullptr || run->socket < 0) return 0;
  uint8_t message[18];
  PutU16(message, kPlcStart);
  PutU32(message + 2, kPlcMagic);
  PutU32(message + 6, run->settings.payloadSize);
  PutU32(message + 10, run->settings.packetRate);
  PutU32(message + 14, run->settings.consolidation);
  SendTo(run, run->server, message, sizeof message);
  const uint32_t start = GetMsClock();
  uint8_t reply[kControlReadSize];
  while (GetMsClock() - start < kReplyWaitMs && !Stopping()) {
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int32_t n = ReadDatagram(run->socket, reply, sizeof reply, 100, &from, &fromPort);
    if (n <= 0 || from != run->server || fromPort != run->serverPort) continue;
    if (n >= 4 && GetU16(reply) == kPlcStartReply) {
      run->sessionId = static_cast<uint16_t>(GetU16(reply + 2));
      return 1;
    }
  }
  return 0;
}

void StopPlcInterval(PlcRun* run) {
  if (run == nullptr || run->socket < 0) return;
  uint8_t message[6];
  PutU16(message, kPlcStop);
  PutU32(message + 2, kPlcMagic);
  SendTo(run, run->server, message, sizeof message);
  SleepMs(100);
}

void ResetPlcInterval(PlcRun* run) {
  if (run == nullptr) return;
  if (run->slots != nullptr) memset(run->slots, 0, run->settings.consolidation * sizeof(uint32_t));
  run->maxJitter = run->maxJitterPacket = run->averageJitter = 0;
  run->lost = run->contiguousLoss = run->distributedLoss = run->outOfOrder = run->duplicates = 0;
  run->consistency = -10;
  // Without this, packet 0 of every later interval would count as out of order.
  run->lastSequence = 0;
  run->lastArrival = 0;
  run->received = 0;
  run->lastDuplicateJitter = 0;
  run->endSeen = 0;
}

int32_t ProcessPlcPacket(PlcRun* run, const uint8_t* bytes, int32_t length, uint32_t now) {
  if (run == nullptr || bytes == nullptr || length < 4 || run->slots == nullptr) return 0;
  if (GetU16(bytes) != run->sessionId) return 0;
  const uint32_t sequence = GetU16(bytes + 2);
  const uint32_t n = run->settings.consolidation;
  if (sequence == 0) run->intervalStart = now;
  if (sequence < run->lastSequence) ++run->outOfOrder;
  const uint32_t t = now - run->intervalStart;
  // Arrival words hold the time in 30 bits; a clock that ran past that is clamped.
  const uint32_t word = (t > 0x3FFFFFFFu ? 0x3FFFFFFFu : t) * 4u + kPlcReceived;
  if (sequence < n) {
    int32_t d = 0;
    if ((run->lastArrival & kPlcReceived) != 0) {
      d = static_cast<int32_t>(t - PlcArrivalTime(run->lastArrival) - run->settings.packetRate);
      const uint32_t magnitude =
          d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
      if (magnitude > run->maxJitter) {
        run->maxJitter = magnitude;
        run->maxJitterPacket = sequence;
      }
    }
    uint32_t* slot = &run->slots[sequence];
    if ((*slot & kPlcReceived) != 0) {
      *slot |= kPlcDuplicate;
      ++run->duplicates;
      LogPrintf("Dup Pkt %06u at %u\n", sequence, t);
    } else {
      *slot = word;
    }
    if ((*slot & kPlcDuplicate) != 0) run->lastDuplicateJitter = d;
  }
  ++run->received;
  run->lastArrival = word;
  run->lastSequence = sequence;
  if (sequence >= n) run->endSeen = 1;
  return sequence >= n ? 1 : 0;
}

int32_t PlcConsistency(PlcRun* run) {
  if (run == nullptr || run->slots == nullptr) return -1;
  const uint32_t n = run->settings.consolidation;
  const uint32_t m = n - n % 5;
  if (m == 0) return -1;
  const uint64_t length = uint64_t{run->settings.packetRate} * n;
  const uint64_t period = length / 5 == 0 ? 1 : length / 5;
  LogPrintf("\nConsistency of service\n");
  uint32_t counts[5] = {0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < m; ++i) {
    if ((run->slots[i] & kPlcReceived) == 0) continue;
    const uint64_t which = PlcArrivalTime(run->slots[i]) / period;
    if (which < 5) ++counts[which];
  }
  uint32_t low = counts[0], high = counts[0];
  for (int i = 0; i < 5; ++i) {
    LogPrintf("Period %d = %u Packets\n", i + 1, counts[i]);
    if (counts[i] < low) low = counts[i];
    if (counts[i] > high) high = counts[i];
  }
  if (high == 0) return -1;
  LogPrintf("Min = %u, Max = %u\n", low, high);
  const uint32_t cos = RoundedMulDiv(low, 1000, high);
  LogPrintf("CoS = %u.%u%%\n", cos / 10, cos % 10);
  return static_cast<int32_t>(cos);
}

void AnalysePlcInterval(PlcRun* run) {
  if (run == nullptr || run->slots == nullptr) return;
  const uint32_t n = run->settings.consolidation, w = run->settings.lossWindow;
  const uint32_t gap = run->settings.packetRate;
  uint64_t sum = 0;
  uint32_t count = 0, runLength = 0;
  bool havePrevious = false;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t word = run->slots[i];
    if ((word & kPlcReceived) == 0) {
      ++run->lost;
      ++runLength;
      if (runLength > run->contiguousLoss) run->contiguousLoss = runLength;
      continue;
    }
    runLength = 0;
    const uint32_t t = PlcArrivalTime(word);
    if (havePrevious && t > previous) {
      const uint32_t difference = t - previous;
      sum += difference > gap ? difference - gap : gap - difference;
      ++count;
    }
    havePrevious = true;
    previous = t;
  }
  run->averageJitter = count > 0 ? static_cast<uint32_t>(sum * 10 / count) : 0;
  // Windows of W slots at every start 0 .. N - W (N - W + 1 positions), by a sliding count.
  if (w >= 1 && w <= n) {
    uint32_t missing = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if ((run->slots[i] & kPlcReceived) == 0) ++missing;
      if (i >= w && (run->slots[i - w] & kPlcReceived) == 0) --missing;
      if (i + 1 >= w && missing > run->distributedLoss) run->distributedLoss = missing;
    }
  }
  run->aggLost += run->lost;
  run->aggDuplicates += run->duplicates;
  run->aggOutOfOrder += run->outOfOrder;
  AddMax(&run->aggMaxContiguous, run->contiguousLoss);
  AddMax(&run->aggMaxDistributed, run->distributedLoss);
  AddMax(&run->aggMaxJitter, run->maxJitter);
  LogPrintf("Loss: Pkts=%u[%u], Contiguous=%u[%u], Distributed=%u[%u]\n", run->lost,
            run->aggLost, run->contiguousLoss, run->aggMaxContiguous, run->distributedLoss,
            run->aggMaxDistributed);
  LogPrintf("Jitter: Max=%u[%u] at Pkt %u, Av=%u.%u\n", run->maxJitter, run->aggMaxJitter,
            run->maxJitterPacket, run->averageJitter / 10, run->averageJitter % 10);
  LogPrintf("Order: %u[%u]\n", run->outOfOrder, run->aggOutOfOrder);
  LogPrintf("Duplicates: %u\n", run->duplicates);
  run->consistency = PlcConsistency(run);
  if (run->consistency >= 0) {
    if (run->consistency >= run->aggMaxConsistency) run->aggMaxConsistency = run->consistency;
    if (run->aggMinConsistency < 0 || run->consistency <= run->aggMinConsistency)
      run->aggMinConsistency = run->consistency;
  }
}

int32_t RunPlcInterval(PlcRun* run) {
  if (run == nullptr || run->socket < 0) return 0;
  const uint32_t size = run->settings.payloadSize + 4;
  auto* buffer = static_cast<uint8_t*>(malloc(size));
  if (buffer == nullptr) return 0;
  if (StartPlcInterval(run) == 0) {
    LogPrintf("Test Interval Timed Out\n");
    StopPlcInterval(run);
    free(buffer);
    return 0;
  }
  run->intervalStart = GetMsClock();
  run->received = 0;
  run->lastArrival = 0;
  const uint64_t limit = uint64_t{run->settings.consolidation} * run->settings.packetRate +
                         kIntervalGraceMs;
  const uint32_t begun = run->intervalStart;
  bool ended = false;
  while (!ended && GetMsClock() - begun < limit && !Stopping()) {
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int32_t n =
        ReadDatagram(run->socket, buffer, static_cast<int32_t>(size), 1, &from, &fromPort);
    if (n <= 0) continue;
    if (from != run->server || fromPort != run->serverPort) continue;
    if (n >= 2 && GetU16(buffer) == kPlcData)
      ended = ProcessPlcPacket(run, buffer + 2, n - 2, GetMsClock()) == 1;
  }
  free(buffer);
  AnalysePlcInterval(run);
  LogPrintf(ended ? "Test Interval Completed\n" : "Test Interval Timed Out\n");
  StopPlcInterval(run);
  return 1;
}

// ---- Report and entry ----------------------------------------------------------------------

int32_t PlcReportContent(SocketRecord* connection, void* context) {
  auto* run = static_cast<PlcRun*>(context);
  if (run == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, run);
  if (run->slots != nullptr) {
    total += SendReportSection(connection, JitterSection, run);
    total += SendReportSection(connection, LossSection, run);
  }
  total += SendConsoleAndThreadLog(connection, nullptr);
  if (run->slots != nullptr) total += SendReportSection(connection, TimesSection, run);
  return total;
}

int32_t PostPlcResults(ServerRecord* reportServer, PlcRun* run) {
  if (reportServer == nullptr || run == nullptr) return 0;
  return PostTestReport(reportServer, "PLC", PlcReportContent, ParseReportReplyGlobal, run,
                        run->taskContext);
}

void RunPlcTest(const PlcTestBlock* block, TaskContext* task, ServerRecord* reportServer,
                uint16_t serverPort) {
  if (block == nullptr || block->enable == 0 || Stopping()) return;
  PlcTestBlock settings = *block;
  if (settings.payloadSize < kPlcMinPayload) settings.payloadSize = kPlcMinPayload;
  uint32_t local = GetLocalIpAddress();
  // No connect yet: the address the route toward the target (or the report server) uses.
  if (local == 0) local = LocalAddressToward(settings.target);
  if (local == 0 && reportServer != nullptr) local = LocalAddressToward(ResolveServer(reportServer));
  if (local == 0) {
    LogPrintf("PLC test: no local address\n");
    return;
  }
  PlcRun* run = CreatePlcRun(&settings, task);
  if (run == nullptr) return;
  run->serverPort = serverPort;
  run->socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (run->socket < 0) {
    LogPrintf("TestPLC failed to open socket\n");
    FreePlcRun(run);
    return;
  }
  if (FindPlcServer(run, local) == 1) {
    const uint32_t n = settings.consolidation;
    for (uint32_t interval = 1; uint64_t{interval} * n <= settings.totalPackets && !Stopping();
         ++interval) {
      run->intervalNumber = interval;
      LogPrintf("Total Pkts=%u, Consolidation Pkts=%u, Pkt Rate=%u, Pkt Size=%u\n",
                settings.totalPackets, n, settings.packetRate, settings.payloadSize);
      LogPrintf("\nInterval %04u. Server: %s\n", interval, IPv4ToText(run->server));
      ResetPlcInterval(run);
      if (RunPlcInterval(run) == 1 && !Stopping()) PostPlcResults(reportServer, run);
      SleepMs(1000);
    }
  }
  FreePlcRun(run);
}

void TestPLC(const PlcTestBlock* block, TaskContext* task, ServerRecord* reportServer) {
  RunPlcTest(block, task, reportServer, kPlcServerPort);
}
