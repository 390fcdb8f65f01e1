#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "engine/measure/icmp_socket.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

bool Stopped(const RouteTest* test) {
  return test->head.stopRequest.load() != 0 || IsStopAllSet();
}

void SendPercent(SocketRecord* answer, RouteTest* test) {
  if (answer != nullptr) SendKeyNumberLine(answer, "percent", test->percent.load());
}

void Fail(RouteTest* test, int32_t index, int32_t code) {
  test->errorIndex = index;
  test->errorCode.store(code);
  SetLastEngineError(code);
  test->state.store(TEST_STATE_FAILED);
}

uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

}  // namespace

// ---- Hops ---------------------------------------------------------------------------------------

RouteHop* CreateRouteHop(uint32_t firstSequence, int32_t probeCount, int32_t hopNumber) {
  if (probeCount < 1 || probeCount > kRouteMaxPingsPerHop) return nullptr;
  RouteHop* hop = new (std::nothrow) RouteHop;
  if (hop == nullptr) return nullptr;
  hop->probes.resize(static_cast<size_t>(probeCount));
  for (int32_t i = 0; i < probeCount; ++i) {
    hop->probes[i] = RouteProbe{0, 0, 0, firstSequence + static_cast<uint32_t>(i), -1};
  }
  hop->probeCount = probeCount;
  hop->hopNumber = hopNumber;
  return hop;
}

void FreeRouteHops(RouteTest* test) {
  Guard g(test->lock);
  RouteHop* hop = test->hops;
  while (hop != nullptr) {
    RouteHop* next = hop->next;
    delete hop;
    hop = next;
  }
  test->hops = nullptr;
  test->listLength = 0;
}

RouteHop* HopAt(const RouteTest* test, int32_t index) {
  if (test == nullptr || index < 0) return nullptr;
  const bool reached = (test->flags.load() & ROUTE_TARGET_REACHED) != 0;
  if (reached && index >= test->hopCount) return nullptr;
  RouteHop* hop = test->hops;
  for (int32_t i = 0; hop != nullptr && i < index; ++i) {
    if (hop->hopNumber == kRouteEndHop) return nullptr;
    hop = hop->next;
  }
  return hop;
}

RouteHop* EnsureHopAt(RouteTest* test, int32_t index) {
  if (index < 0 || index > kRouteMaxServerHop + 2) return nullptr;
  RouteHop** link = &test->hops;
  for (int32_t i = 0;; ++i) {
    if (*link == nullptr) {
      const int32_t ttl = i + 1;
      RouteHop* hop = CreateRouteHop(static_cast<uint32_t>(ttl * test->pingsPerHop),
                                     test->pingsPerHop, ttl);
      if (hop == nullptr) return nullptr;
      *link = hop;
      test->listLength = i + 1;
    }
    if (i == index) return *link;
    link = &(*link)->next;
  }
}

RouteHop* FindHopByAddress(const RouteTest* test, const char* dotted) {
  uint32_t address = 0;
  if (dotted == nullptr || ParseIPv4(&address, dotted) != 1 || address == 0) return nullptr;
  for (RouteHop* hop = test->hops; hop != nullptr; hop = hop->next)
    if (hop->address == address) return hop;
  return nullptr;
}

int32_t HopAvgMs(const RouteHop* hop) {
  if (hop->serverValues) return hop->avgMs;
  if (hop->received <= 0) return -1;
  int64_t sum = 0;
  for (const RouteProbe& p : hop->probes)
    if (p.status >= 0) sum += static_cast<uint32_t>(p.replyTick - p.sendTick);
  return static_cast<int32_t>((hop->received / 2 + sum) / hop->received);
}

int32_t HopMinMs(const RouteHop* hop) {
  if (hop->serverValues) return hop->minMs;
  int64_t best = -1;
  for (const RouteProbe& p : hop->probes) {
    if (p.status < 0) continue;
    const int64_t ms = static_cast<uint32_t>(p.replyTick - p.sendTick);
    if (best < 0 || ms < best) best = ms;
  }
  return static_cast<int32_t>(best);
}

int32_t HopMaxMs(const RouteHop* hop) {
  if (hop->serverValues) return hop->maxMs;
  int64_t best = -1;
  for (const RouteProbe& p : hop->probes) {
    if (p.status < 0) continue;
    const int64_t ms = static_cast<uint32_t>(p.replyTick - p.sendTick);
    if (ms > best) best = ms;
  }
  return static_cast<int32_t>(best);
}

int32_t HopLoss(const RouteHop* hop) {
  if (hop->serverValues) return hop->loss;
  // Nothing sent: nothing lost (and no division).
  if (hop->sent <= 0) return 0;
  const int64_t sent = hop->sent;
  return static_cast<int32_t>((sent / 2 + (sent - hop->received) * 1000) / sent);
}

// ---- Reply matching ----------------------------------------------------------------------------

bool IsRouteTargetText(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p, ++n) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok || n >= 253) return false;
  }
  return true;
}

int32_t HandleRouteReply(const uint8_t* packet, int32_t length, uint32_t sender,
                         uint16_t identifier, void* context) {
  RouteTest* test = static_cast<RouteTest*>(context);
  if (test == nullptr || packet == nullptr) return -1;
  const int32_t ihl = length >= 1 ? (packet[0] & 0x0F) * 4 : 0;
  if (length < 20 || ihl < 20 || length < ihl + 8) {
    LogPrintf("Too few bytes from %s\n", IPv4ToText(sender));
    return -1;
  }
  const uint8_t* icmp = packet + ihl;
  const int32_t type = icmp[0];
  uint16_t sequence = 0;
  int32_t ds = -1;
  if (type == ICMP_TYPE_ECHO_REPLY) {
    if (Read16(icmp + 4) != identifier) return -1;
    sequence = Read16(icmp + 6);
  } else if (type == ICMP_TYPE_UNREACHABLE || type == ICMP_TYPE_TIME_EXCEEDED) {
    // The quoted datagram: its IP header and the 8 bytes of our echo header after it.
    const uint8_t* quoted = icmp + 8;
    const int32_t qihl = length >= ihl + 8 + 20 ? (quoted[0] & 0x0F) * 4 : 0;
    if (qihl < 20 || length < ihl + 8 + qihl + 8) {
      LogPrintf("Too few bytes from %s\n", IPv4ToText(sender));
      return -1;
    }
    const uint8_t* echo = quoted + qihl;
    if (echo[0] != ICMP_TYPE_ECHO_REQUEST || Read16(echo + 4) != identifier) return -1;
    sequence = Read16(echo + 6);
    ds = test->datagram ? -1 : quoted[1];
  } else {
    return -1;
  }
  const uint32_t now = GetMsClock();
  Guard g(test->lock);
  for (RouteHop* hop = test->hops; hop != nullptr; hop = hop->next) {
    int32_t index = -1;
    for (int32_t i = 0; i < hop->sent && i < hop->probeCount; ++i) {
      if (static_cast<uint16_t>(hop->probes[i].sequence) == sequence) {
        index = i;
        break;
      }
    }
    if (index < 0) continue;
    RouteProbe& probe = hop->probes[index];
    // A reply counts once, while the hop is open and within the ping time-out.
    if ((hop->flags & (HOP_FINISHED | HOP_UNREACHABLE)) != 0 || probe.status >= 0) return -1;
    if (now - probe.sendTick >= static_cast<uint32_t>(test->pingTimeoutMs)) return -1;
    probe.replyTick = now;
    probe.replyAddress = sender;
    probe.status = type;
    hop->received++;
    test->flags.fetch_or(ROUTE_NEW_DATA);
    if (hop->address == 0) hop->address = sender;
    hop->ds = ds;
    if (type == ICMP_TYPE_UNREACHABLE) {
      hop->flags |= HOP_UNREACHABLE;
      test->flags.fetch_or(ROUTE_END_REACHED);
    } else if (type == ICMP_TYPE_ECHO_REPLY) {
      hop->flags |= HOP_TARGET;
      test->flags.fetch_or(ROUTE_END_REACHED | ROUTE_TARGET_REACHED);
    }
    return type;
  }
  return -1;
}

// ---- Results ------------------------------------------------------------------------------------

void ResetRouteResults(RouteTest* test, uint32_t targetAddress) {
  FreeRouteHops(test);
  Guard g(test->lock);
  test->flags.fetch_and(static_cast<uint8_t>(~(ROUTE_END_REACHED | ROUTE_TARGET_REACHED)));
  test->targetAddress = targetAddress;
  test->ipto = IPv4ToText(targetAddress);
  test->hopCount = 0;
  test->lastAnswering = 0;
  test->endMs = -1;
  test->maxMs = -1;
  test->endLoss = 0;
  test->maxLoss = 0;
}

void ComputeRouteStats(RouteTest* test) {
  Guard g(test->lock);
  int32_t position = 0;
  test->maxMs = -1;
  test->maxLoss = 0;
  for (RouteHop* hop = test->hops; hop != nullptr; hop = hop->next, ++position) {
    if (!hop->serverValues) {
      hop->avgMs = HopAvgMs(hop);
      hop->minMs = HopMinMs(hop);
      hop->maxMs = HopMaxMs(hop);
      hop->loss = HopLoss(hop);
      if (hop->address == 0) {
        for (const RouteProbe& p : hop->probes)
          if (p.status >= 0 && p.replyAddress != 0) {
            hop->address = p.replyAddress;
            break;
          }
      }
      if (hop->received > 0 && test->hopCount < position + 1) test->hopCount = position + 1;
    } else if (hop->avgMs < 0) {
      hop->flags |= HOP_FINISHED;
      if (hop->address != 0 && hop->address == test->targetAddress) test->endLoss = 1000;
      if (position >= test->hopCount) break;
      continue;
    }
    // Hops past the counted ones (probed, never answered) do not make the route figures.
    if (position >= test->hopCount) break;
    if (hop->maxMs > test->maxMs) test->maxMs = hop->maxMs;
    if (hop->loss > test->maxLoss) test->maxLoss = hop->loss;
    const bool target = hop->serverValues
                            ? (hop->address != 0 && hop->address == test->targetAddress)
                            : (hop->flags & HOP_TARGET) != 0;
    if (target) {
      if (hop->serverValues) test->flags.fetch_or(ROUTE_TARGET_REACHED);
      test->hopCount = position + 1;  // nothing past the target's own hop
      test->endMs = hop->avgMs;
      test->endLoss = hop->loss;
      break;
    }
  }
}

void PrintRouteSummary(RouteTest* test, uint32_t elapsedMs) {
  Guard g(test->lock);
  LogPrintf("TraceRoute to %s : ElapsedTime = %ums\n", test->ipto.c_str(), elapsedMs);
  LogPrintf("Hops = %d\n", test->hopCount);
  LogPrintf("EndMs = %d\n", test->endMs);
  LogPrintf("MaxMs = %d\n", test->maxMs);
  LogPrintf("EndLoss = %d.%d%%\n", test->endLoss / 10, test->endLoss % 10);
  LogPrintf("MaxLoss = %d.%d%%\n\n", test->maxLoss / 10, test->maxLoss % 10);
  for (int32_t i = 0; i < test->hopCount; ++i) {
    RouteHop* hop = HopAt(test, i);
    if (hop == nullptr) break;
    const char* address = hop->address != 0 ? IPv4ToText(hop->address) : "?";
    if (hop->serverValues) {
      LogPrintf("%02d: %s max hop time:%d min hop time:%d ", hop->hopNumber, address, hop->maxMs,
                hop->minMs);
    } else {
      LogPrintf("%02d: %s sent:%d received:%d ", hop->hopNumber, address, hop->sent,
                hop->received);
      for (int32_t p = 0; p < hop->sent && p < hop->probeCount; ++p) {
        const RouteProbe& probe = hop->probes[p];
        if (probe.status >= 0) {
          LogPrintf("%ums ", static_cast<uint32_t>(probe.replyTick - probe.sendTick));
        } else {
          LogString("- ");
        }
      }
    }
    LogString("\n");
    if (hop->flags & HOP_TARGET) break;
  }
}

void MarkRouteUnreached(RouteTest* test) {
  Guard g(test->lock);
  RouteHop* gap = EnsureHopAt(test, test->hopCount);
  RouteHop* end = EnsureHopAt(test, test->hopCount + 1);
  if (gap == nullptr || end == nullptr) return;
  gap->hopNumber = kRouteGapHop;
  end->hopNumber = kRouteEndHop;
  end->address = test->targetAddress;
  for (RouteHop* h : {gap, end}) {
    h->avgMs = HopAvgMs(h);
    h->minMs = HopMinMs(h);
    h->maxMs = HopMaxMs(h);
    h->loss = HopLoss(h);
  }
  test->hopCount += 2;
  test->endLoss = 1000;
}

// ---- The trace ---------------------------------------------------------------------------------

int32_t TraceRoute(RouteTest* test, SocketRecord* answer, uint8_t post) {
  test->state.store(TEST_STATE_TESTING);
  test->percent.store(0);
  SendPercent(answer, test);

  const uint32_t dnsStart = GetMsClock();
  std::string targetText = test->target;
  const size_t colon = targetText.find(':');
  if (colon != std::string::npos) targetText.resize(colon);
  sockaddr_in address{};
  IcmpSocket icmp;
  uint8_t resolved = 0;
  int32_t fd = -1;
  if (IsRouteTargetText(targetText.c_str())) {
    fd = OpenIcmpSocket(targetText.c_str(), &address, &icmp, &resolved);
  } else {
    LogString("Failed to resolve host name\n");
  }
  test->dnsTime.store(static_cast<int32_t>(GetMsClock() - dnsStart));
  if (answer != nullptr) SendKeyNumberLine(answer, "dnstime", test->dnsTime.load());
  {
    Guard g(test->lock);
    test->enteredName = targetText.substr(0, kRouteMaxEnteredName);
  }
  if (!resolved) {
    LogPrintf("TraceRoute: Invalid IP address %s\n", targetText.c_str());
    Fail(test, ROUTE_ERROR_DNS, ERR_DNS_LOOKUP);
    return -1;
  }
  if (fd < 0) {
    Fail(test, ROUTE_ERROR_RAW, ERR_SOCKET_OPEN);
    return -1;
  }
  test->identifier = icmp.identifier;
  test->datagram = icmp.datagram;
  test->percent.fetch_add(5);
  SendPercent(answer, test);
  const uint32_t targetAddress = ntohl(address.sin_addr.s_addr);
  LogPrintf("\nStarting TraceRoute to %s\n", IPv4ToText(targetAddress));
  ResetRouteResults(test, targetAddress);
  const uint32_t start = GetMsClock();
  uint32_t lastUpdate = start;
  int32_t highest = 10;
  uint8_t packet[kIcmpEchoBytes];
  FillIcmpEcho(packet, icmp.identifier, kIcmpPayloadText, kIcmpPayloadBytes);
  const int32_t pph = test->pingsPerHop;
  bool failed = false;
  bool pending = true;
  bool endedEarly = false;

  while (pending && !endedEarly && !failed && !Stopped(test)) {
    pending = false;
    int32_t consecutiveFinished = 0;
    for (int32_t ttl = 1; ttl <= highest && !Stopped(test); ++ttl) {
      RouteHop* hop = nullptr;
      {
        Guard g(test->lock);
        hop = EnsureHopAt(test, ttl - 1);
      }
      if (hop == nullptr) {
        LogString("TraceRoute: out of memory\n");
        failed = true;
        Fail(test, 0, ERR_NO_RESOURCE);
        break;
      }
      if (hop->sent < pph) {
        if (SetIcmpTtl(&icmp, ttl) != 0) {
          LogString("ping: couldn't set IP_TTL\n");
          Fail(test, 0, ERR_OS_UNSUPPORTED);
          failed = true;
          break;
        }
        {
          Guard g(test->lock);
          RouteProbe& probe = hop->probes[hop->sent];
          probe.sendTick = GetMsClock();
          hop->lastSendTick = probe.sendTick;
          hop->sent++;
          SendIcmpEcho(&icmp, &address, packet, kIcmpPayloadBytes, probe.sequence);
        }
        RecvIcmpReplies(&icmp, 10, HandleRouteReply, test);
      }
      {
        Guard g(test->lock);
        const uint32_t now = GetMsClock();
        if ((hop->flags & (HOP_FINISHED | HOP_UNREACHABLE)) == 0 && hop->sent > 0 &&
            now - hop->lastSendTick >= static_cast<uint32_t>(test->nodeTimeoutMs)) {
          hop->flags |= HOP_FINISHED;
        }
        // Only finished hops past the last answering one count towards the end: a path longer
        // than the first pass (or a loop) is not cut off while its early hops finish.
        if ((hop->flags & HOP_FINISHED) && hop->received == 0) {
          consecutiveFinished++;
        } else {
          consecutiveFinished = 0;
        }
        // The first hop with the target's echo reply ends the path, also when that reply came
        // while a later hop was being probed.
        int32_t n = 1;
        for (RouteHop* h = test->hops; h != nullptr && n <= ttl; h = h->next, ++n) {
          if (h->flags & HOP_TARGET) {
            highest = n;
            break;
          }
        }
        if (hop->received > 0 && ttl <= highest) {
          test->lastAnswering = ttl;
          if (test->hopCount < ttl) test->hopCount = ttl;
        }
        if ((hop->flags & (HOP_FINISHED | HOP_UNREACHABLE)) == 0) pending = true;
      }
      RecvIcmpReplies(&icmp, 1, HandleRouteReply, test);
      if ((hop->flags & HOP_FINISHED) && consecutiveFinished >= test->nullHops) {
        endedEarly = true;
        break;
      }
      const uint32_t now = GetMsClock();
      if (now - lastUpdate >= 1000) {
        lastUpdate = now;
        int64_t done = 0;
        {
          Guard g(test->lock);
          for (RouteHop* h = test->hops; h != nullptr; h = h->next) done += h->received + h->sent;
          const int64_t all = static_cast<int64_t>(test->listLength) * pph;
          test->percent.store(static_cast<int32_t>(all > 0 ? done * 40 / all + 5 : 5));
        }
        ComputeRouteStats(test);
        RelookupHops(test);
        if (answer != nullptr) SendRouteHopLines(answer, test);
      }
    }
    if (failed) break;
    if ((test->flags.load() & ROUTE_END_REACHED) == 0) {
      const int32_t wanted = test->lastAnswering + test->nullHops;
      if (highest < wanted) highest = wanted;
      if (highest > kRouteMaxTtl) highest = kRouteMaxTtl;
    }
  }
  CloseIcmpSocket(&icmp);

  const TestState now = test->state.load();
  if (Stopped(test) && now == TEST_STATE_TESTING) {
    test->state.store(TEST_STATE_TERMINATED);
  } else if (now == TEST_STATE_TESTING) {
    ComputeRouteStats(test);
    if ((test->flags.load() & ROUTE_TARGET_REACHED) == 0) MarkRouteUnreached(test);
    // The names of the hops: wait for the answers still due.
    uint32_t waitStart = GetMsClock();
    for (int32_t round = 0; round < kRouteMaxTimeoutMs / 1000 && !Stopped(test); ++round) {
      RelookupHops(test);
      test->percent.store(99 - (test->pending > 99 ? 99 : test->pending));
      if (answer != nullptr) SendRouteHopLines(answer, test);
      if (test->relookup == nullptr || test->pending <= 0) break;
      const uint32_t limit = static_cast<uint32_t>(test->pending) * 5000u + 5000u;
      const uint32_t since = GetMsClock() - (test->dataTick != 0 ? test->dataTick : waitStart);
      if (since >= limit) break;
      SleepMs(1000);
    }
    if (answer != nullptr) {
      test->flags.fetch_or(ROUTE_NEW_DATA);
      SendRouteHopLines(answer, test);
      SendKeyTextLine(answer, "eof", "OK");
    }
    PrintRouteSummary(test, GetMsClock() - start);
  }
  if (test->relookup != nullptr) {
    SocketClose(test->relookup);
    test->relookup = nullptr;
  }
  if (test->state.load() == TEST_STATE_TESTING) {
    if (post && test->reportServer != nullptr) {
      LogPrintf("\nPosting Route Test results to %s, port %d\n",
                test->reportServer->host != nullptr ? test->reportServer->host : "",
                test->reportServer->port);
      SendRouteReport(test, test->reportServer);
    } else if (test->reportServer != nullptr) {
      test->state.store(TEST_STATE_REPORTING);
      SendRouteReport(test, test->reportServer);
    }
    test->state.store(TEST_STATE_COMPLETE);
  }
  return failed ? -1 : 0;
}
