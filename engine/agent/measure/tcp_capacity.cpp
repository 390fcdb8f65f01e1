// TCP capacity test: RTT, capacity estimate, single socket, efficiency-judged search.
#include "engine/agent/measure/tcp_capacity.h"

#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/measure/speed_exchange.h"
#include "engine/measure/speed_test.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

std::atomic<TcpCapacityTest*> g_slots[2];

constexpr int32_t kReadBytes = 65535;
constexpr uint32_t kSlowStartMs = 1000;
constexpr uint64_t kSlowStartBytes = 1000000;
constexpr int32_t kUploadPassBytes = 16384;

bool Stopping(const TcpCapacityTest* test) {
  return test->head.stopRequest.load() != 0 || IsStopAllSet() != 0;
}

void Fail(TcpCapacityTest* test, EngineError error) {
  SetLastEngineError(error);
  test->state.store(TEST_STATE_FAILED);
}

void Terminated(TcpCapacityTest* test) {
  SetLastEngineError(ERR_TERMINATED);
  test->state.store(TEST_STATE_TERMINATED);
}

void FreePhases(TcpCapacityTest* test) {
  while (test->phases != nullptr) {
    TcpCapacityPhase* next = test->phases->next;
    free(test->phases);
    test->phases = next;
  }
  test->phaseCount = 0;
}

void AppendPhase(TcpCapacityTest* test, TcpCapacityPhase* record) {
  record->next = nullptr;
  TcpCapacityPhase** at = &test->phases;
  while (*at != nullptr) at = &(*at)->next;
  *at = record;
  ++test->phaseCount;
}

void AddProgress(TcpCapacityTest* test, int32_t step) {
  int32_t p = test->progress.load();
  if (p < 0) p = 0;
  p += step;
  test->progress.store(p > 99 ? 99 : p);
}

// Equilibrium for a phase's efficiency: the equilibrium speed; without one (a path under 1 ms
// gives no route speed) the single socket stands in, else the phase's own average.
uint32_t Reference(const TcpCapacityTest* test, uint32_t average) {
  if (test->equilibrium != 0) return test->equilibrium;
  if (test->singleSocket != 0) return test->singleSocket;
  return average != 0 ? average : 1;
}

uint64_t AckedBytes(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_acked;
}

// ---- Session -----------------------------------------------------------------------------

void RunSession(TcpCapacitySession* s) {
  TcpCapacityTest* test = s->owner;
  const bool upload = s->direction == kTcpCapacityUpload;
  const uint16_t port = upload ? test->uploadPort : test->downloadPort;
  const int32_t window = static_cast<int32_t>(
      upload ? (test->sendBuffer != 0 ? test->sendBuffer : 65535)
             : (test->receiveBuffer != 0 ? test->receiveBuffer : 65535));
  SocketRecord* socket = nullptr;
  if (port != 0) {
    socket = TcpConnectHostBuffers(test->serverAddressText, port, &s->connectTime,
                                   upload ? 0 : window, upload ? window : 0);
  }
  if (socket == nullptr) {
    s->connectTime = -1;
    LogPrintf("TcpCapacityTest: session %u failed to connect to target\n", s->index);
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    s->error.store(ERR_SERVER_UNREACHABLE);
    return;
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(kReadBytes));
  if (upload && buffer != nullptr) {
    memset(buffer, 0x5A, kReadBytes);
    char text[64];
    const int32_t n = FormatTestLengthAnnouncement(text, sizeof text,
                                                   static_cast<int32_t>(2 * s->phaseLength));
    if (n <= 0 || SocketSend(socket, text, n) != n) s->error.store(ERR_SERVER_UNREACHABLE);
  }
  const uint32_t start = GetMsClock();
  uint32_t lastData = start, lastRead = start;
  uint64_t ackedAtStart = 0;
  bool measuring = false;
  while (buffer != nullptr && s->error.load() == 0) {
    if (test->endFlag.load() || Stopping(test)) break;
    const uint32_t now0 = GetMsClock();
    if (now0 - start >= 2 * s->phaseLength) break;
    if (s->totalBytes >= test->dataLimit) break;
    int32_t n = 0;
    if (upload) {
      const ssize_t sent = send(socket->descriptor, buffer, kUploadPassBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (sent <= 0) SelectWritable(socket->descriptor, 0, 100000);
      n = sent > 0 ? static_cast<int32_t>(sent) : 0;
    } else {
      n = SocketRecv(socket, 0, 100000, buffer, kReadBytes);
      if (n < 0) break;
    }
    const uint32_t now = GetMsClock();
    if (n == 0) {
      if (now - lastData >= kTcpCapacitySilenceMs) break;  // a long silence ends the session
      continue;
    }
    lastData = now;
    s->totalBytes += static_cast<uint64_t>(n);
    if (s->slowStart.load() == 0) {
      if (now - start >= kSlowStartMs || s->totalBytes > kSlowStartBytes)
        s->slowStart.store(now - start > 0 ? now - start : 1);
      lastRead = now;
      continue;
    }
    if (test->measureFlag.load()) {
      // The measured time starts with the first bytes that are counted.
      if (!measuring) {
        measuring = true;
        s->measureStart = now;
        if (upload) ackedAtStart = AckedBytes(socket->descriptor);
      } else {
        const int32_t gap = static_cast<int32_t>(now - lastRead);
        if (gap > s->largestGap) s->largestGap = gap;
        if (!upload) s->measuredBytes += static_cast<uint64_t>(n);
      }
      if (upload) {
        const uint64_t acked = AckedBytes(socket->descriptor);
        s->measuredBytes = acked > ackedAtStart ? acked - ackedAtStart : 0;
      }
      s->measuredMs = now - s->measureStart;
    }
    lastRead = now;
  }
  free(buffer);
  if (test->qmvVersion != 0 && !upload && !Stopping(test))
    ReceiveServerTcpMetrics(socket, &s->parser, &s->metrics, 1, &test->head.stopRequest);
  SocketClose(socket);
}

void* SessionThread(void* argument) {
  auto* s = static_cast<TcpCapacitySession*>(argument);
  RunSession(s);
  s->done.store(1);  // on every exit
  UnregisterThreadLog();
  s->running.store(0);
  return nullptr;
}

bool AllDone(TcpCapacitySession* sessions, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (!sessions[i].done.load() || sessions[i].running.load()) return false;
  return true;
}

// One run of n sessions; the total kbps (0 when nothing came), *retransmits the sum.
uint32_t RunSessionsOnce(TcpCapacityTest* test, uint32_t n, uint32_t lengthMs, uint32_t* retransmits) {
  test->measureFlag.store(0);
  test->endFlag.store(0);
  LogPrintf("======================================\n");
  LogPrintf("TcpCapacityTest: Running %u session(s)\n", n);
  auto* sessions = new (std::nothrow) TcpCapacitySession[n]();
  if (sessions == nullptr) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    TcpCapacitySession* s = &sessions[i];
    s->owner = test;
    s->direction = test->direction;
    s->index = i;
    s->phaseLength = lengthMs;
    s->largestGap = -1;
    s->running.store(1);
    NameValueParserReset(&s->parser);
    if (StartEngineThread(SessionThread, s, 0, &s->running) == 0) {
      s->error.store(ERR_THREAD_START);
      s->done.store(1);
    }
  }
  // Wait for every session's slow start (or a failure), at most the phase length.
  const uint32_t begun = GetMsClock();
  while (GetMsClock() - begun < lengthMs && !Stopping(test)) {
    bool all = true, failed = false;
    for (uint32_t i = 0; i < n; ++i) {
      if (sessions[i].error.load() != 0) failed = true;
      if (sessions[i].slowStart.load() == 0 && !sessions[i].done.load()) all = false;
    }
    if (failed) {
      for (uint32_t i = 0; i < n; ++i)
        if (sessions[i].error.load() != 0) test->failure = sessions[i].error.load();
      break;
    }
    if (all) break;
    SleepMs(10);
  }
  test->measureFlag.store(1);
  for (uint32_t waited = 0; waited < lengthMs && !Stopping(test) && test->failure == 0; waited += 10)
    SleepMs(10);
  test->measureFlag.store(0);
  test->endFlag.store(1);
  // Sessions end within one read wait of the end flag (bounded by their own 2 x length).
  while (!AllDone(sessions, n)) SleepMs(10);

  LogPrintf("\nTcpCapacityTest: Calculating throughput for %u sockets\n", n);
  uint32_t total = 0;
  *retransmits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    TcpCapacitySession* s = &sessions[i];
    if (s->connectTime >= 1 && static_cast<uint32_t>(s->connectTime) < test->rttMs) {
      test->rttMs = static_cast<uint32_t>(s->connectTime);
      test->routeSpeed = static_cast<uint32_t>(RttToRouteSpeed(s->connectTime));
    }
    if (s->measuredMs > 0) {
      const uint64_t kbps = s->measuredBytes * 8 / s->measuredMs;
      const uint32_t k = kbps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kbps);
      LogPrintf("  Session %u achieved %ukbps [%llu bytes in %ums. Slow start = %ums]\n", i, k,
                static_cast<unsigned long long>(s->measuredBytes), s->measuredMs,
                s->slowStart.load());
      total = total + k < total ? UINT32_MAX : total + k;
    }
    *retransmits += s->metrics.tcptxpretx;
    ResetTcpMetrics(&s->metrics);
  }
  delete[] sessions;
  return total;
}

// A phase: n sessions, re-run while below the threshold and confirmations remain; the best total.
uint32_t RunPhase(TcpCapacityTest* test, uint32_t n, TcpCapacityPhase* record, uint32_t lengthMs,
                  uint32_t threshold) {
  if (n < 1) n = 1;
  if (lengthMs == 0) lengthMs = kTcpCapacityDefaultFinalMs;
  uint32_t best = 0, bestRetransmits = 0, efficiency = 0;
  for (;;) {
    uint32_t retransmits = 0;
    const uint32_t total = RunSessionsOnce(test, n, lengthMs, &retransmits);
    if (total >= best) {
      best = total;
      bestRetransmits = retransmits;
    }
    const uint32_t average = total / n;
    const uint32_t reference = Reference(test, average);
    efficiency = RoundedMulDiv(best / n, 100, reference);
    LogPrintf("  Av. throughput=%uKbps, Eq speed=%uKbps, Efficiency=%u%%\n", average, reference,
              efficiency);
    LogPrintf("  %u sockets achieved %ukbps.\n", n, total);
    AddProgress(test, 2);
    if (efficiency < threshold && test->confirmationsUsed < test->confirmationsRequired &&
        test->failure == 0 && !Stopping(test)) {
      ++test->confirmationsUsed;
      LogPrintf("Efficiency (%u%%) below acceptable level (%u%%). Confirming...\n\n", efficiency,
                threshold);
      continue;
    }
    break;
  }
  if (record != nullptr) {
    record->sessions = n;
    record->throughput = best;
    record->average = best / n;
    record->efficiency = efficiency;
    record->retransmits = bestRetransmits;
  }
  return best;
}

uint32_t Search(TcpCapacityTest* test, uint32_t start, bool efficiencyMode, uint32_t lengthMs) {
  uint32_t n = 1;
  if (start != 0 && test->singleSocket != 0)
    n = test->singleSocket > start ? 1 : (start + test->singleSocket / 2) / test->singleSocket;
  if (n < 1) n = 1;
  if (n > kTcpCapacityMaxSessions) n = kTcpCapacityMaxSessions;
  const uint32_t threshold = efficiencyMode ? test->phaseEfficiency : 0;
  uint32_t best = 0, round = 1;
  TcpCapacityPhase* record = nullptr;
  for (;;) {
    if (record == nullptr) {
      record = static_cast<TcpCapacityPhase*>(calloc(1, sizeof(TcpCapacityPhase)));
      test->confirmationsUsed = 0;
      if (record == nullptr) {
        Fail(test, ERR_NO_RESOURCE);
        break;
      }
    }
    test->failure = 0;
    const uint32_t total = RunPhase(test, n, record, lengthMs, threshold);
    if (Stopping(test)) {
      Terminated(test);
      break;
    }
    if (total == 0 || test->failure != 0) {
      Fail(test, test->failure != 0 ? test->failure : ERR_NO_DATA);
      break;
    }
    bool ends = test->endOnLowEfficiency != 0 && record->efficiency < test->phaseEfficiency;
    if (test->singleSocket == 0 && n == 1) test->singleSocket = total;
    if (total > best) {
      ++round;
      test->bestThroughput.store(static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total));
      test->bestSessions = n;
      uint32_t next;
      if (efficiencyMode) {
        next = NextTcpCapacitySessions(n, round, test->estimate, start, test->phaseTarget,
                                       test->singleSocket);
        const int32_t p = test->progress.load();
        if (p < 75)
          AddProgress(test, static_cast<int32_t>(round * 60 / (2 * (test->phaseTarget ? test->phaseTarget : 1))));
        else if (p < 95)
          AddProgress(test, 2);
      } else {
        next = n + (n < 4 ? n : 4);
      }
      best = total;
      AppendPhase(test, record);
      record = nullptr;
      if (ends) break;
      if (next > kTcpCapacityMaxSessions) {
        if (n >= kTcpCapacityMaxSessions) break;
        next = kTcpCapacityMaxSessions;
      }
      n = next;
      continue;
    }
    if (!ends && test->confirmationsUsed < test->confirmationsRequired) {
      LogPrintf("Bandwidth did not increase. Confirming %u sockets\n", n);
      ++test->confirmationsUsed;
      continue;
    }
    AppendPhase(test, record);
    record = nullptr;
    break;
  }
  free(record);
  return best;
}

void FinalProcessing(TcpCapacityTest* test) {
  uint32_t top = test->expectedCapacity > test->measured ? test->expectedCapacity : test->measured;
  test->equilibrium = test->routeSpeed != 0 && test->routeSpeed < top ? test->routeSpeed : top;
  LogPrintf("\nProcessing TCP %sload capacity results\n",
            test->direction == kTcpCapacityUpload ? "up" : "down");
  LogPrintf("Test to %s\n", test->serverAddressText);
  LogPrintf("Stated bandwidth  = %ukbps\n", test->expectedCapacity);
  LogPrintf("Measured capacity = %ukbps\n", test->measured);
  LogPrintf("RTT               = %ums\n", test->rttMs);
  LogPrintf("Route speed       = %ukbps\n", test->routeSpeed);
  LogPrintf("Equilibrium speed = %ukbps\n\n", test->equilibrium);
  for (TcpCapacityPhase* p = test->phases; p != nullptr; p = p->next) {
    p->efficiency = RoundedMulDiv(p->average, 100, Reference(test, p->average));
    p->ok = p->efficiency >= test->phaseEfficiency ? 1 : 0;
    LogPrintf(" %u session%c:\n  Throughput=%ukbps\n  Average session throughput=%ukbps\n"
              "  Efficiency=%u%% (%s)\n\n",
              p->sessions, p->sessions == 1 ? ' ' : 's', p->throughput, p->average, p->efficiency,
              p->ok ? "OK" : "FAIL");
  }
}

void RunTcpCapacity(TcpCapacityTest* test) {
  LogPrintf("\n======================================\n");
  LogPrintf("Starting TCP capacity Test to %s \n", test->serverAddressText);
  if (test->expectedCapacity != 0)
    LogPrintf("Expected capacity            = %ukbps\n", test->expectedCapacity);
  else
    LogPrintf("Expected capacity            = not specified\n");
  LogPrintf("Length of pre-test phases     = %ums\n", test->preTestPhaseMs);
  LogPrintf("Length of final test phases   = %ums\n", test->finalPhaseMs);
  LogPrintf("Final test start bandwidth    = %ukbps\n", test->finalStartBandwidth);
  LogPrintf("Number of test phases         = %u\n", test->phaseTarget);
  LogPrintf("Efficiency for single socket  = %u\n", test->singleEfficiency);
  LogPrintf("Efficiency for capacity phase = %u\n", test->phaseEfficiency);
  LogPrintf("End on low efficiency         = %u\n", test->endOnLowEfficiency);
  LogPrintf("Confirmations required        = %u\n", test->confirmationsRequired);

  PerformRttTests(&test->rtt, 5, test->serverAddressText, test->uploadPort, 0, 0,
                  &test->head.stopRequest);
  if (Stopping(test)) {
    Terminated(test);
    return;
  }
  if (test->rtt != nullptr && test->rtt->minimum >= 1) {
    test->rttMs = static_cast<uint32_t>(test->rtt->minimum);
    test->routeSpeed = static_cast<uint32_t>(test->rtt->routeSpeed);
  } else {
    test->rttMs = UINT32_MAX;  // unknown: any session connect time may set it
  }
  test->equilibrium = test->routeSpeed;
  test->progress.store(5);

  if (test->expectedCapacity != 0) {
    if (test->equilibrium == 0 || test->expectedCapacity < test->equilibrium)
      test->equilibrium = test->expectedCapacity;
    test->estimate = test->expectedCapacity;
    LogPrintf("Expected TCP Capacity is around %ukbps\n", test->estimate);
    LogPrintf("Stated capacity is %ukbps\n", test->estimate);
  } else {
    LogPrintf("Estimating TCP capacity\n");
    test->estimate = Search(test, 0, false, test->preTestPhaseMs);
    LogPrintf("TCP Capacity estimated at around %ukbps\n", test->estimate);
  }
  if (test->state.load() != TEST_STATE_TESTING) return;

  test->progress.store(10);
  test->measured = test->estimate;
  LogPrintf("Determining bandwidth of a single socket\n");
  test->confirmationsUsed = 0;
  test->failure = 0;
  test->singleSocket = RunPhase(test, 1, nullptr, test->finalPhaseMs, test->singleEfficiency);
  LogPrintf("Single socket bandwidth is %u\n", test->singleSocket);
  test->progress.store(15);
  FreePhases(test);
  test->measured = test->estimate;
  if (Stopping(test)) {
    Terminated(test);
    return;
  }
  if (test->failure != 0 || test->singleSocket == 0) {
    Fail(test, test->failure != 0 ? test->failure : ERR_NO_DATA);
    return;
  }
  // Under 1 ms the connects give no route speed: the single socket stands in.
  if (test->routeSpeed == 0) test->routeSpeed = test->singleSocket;
  if (test->equilibrium == 0) test->equilibrium = test->routeSpeed;
  LogPrintf("Measuring TCP capacity\n");
  if (test->expectedCapacity == 0 && test->estimate < test->equilibrium)
    test->equilibrium = test->estimate;
  test->measured = Search(test, test->finalStartBandwidth, true, test->finalPhaseMs);
  if (test->state.load() == TEST_STATE_TESTING) {
    LogPrintf("TCP Capacity is %ukbps over %u sockets\n", test->measured, test->bestSessions);
    FinalProcessing(test);
    test->progress.store(100);
    test->resultsReady.store(1);
    test->state.store(TEST_STATE_COMPLETE);
  }
}

void* TestThread(void* argument) {
  auto* test = static_cast<TcpCapacityTest*>(argument);
  const char* host = test->server->host != nullptr ? test->server->host : "";
  LogPrintf("\nGetting Configuration of server '%s'\n", host);
  test->state.store(TEST_STATE_CONNECTING);
  bool go = true;
  test->serverAddress = ResolveHostIPv4(host);
  if (test->serverAddress == 0) {
    LogPrintf("\nFailed to get IP address of server '%s'\n", host);
    Fail(test, ERR_SERVER_UNREACHABLE);
    go = false;
  }
  if (go) {
    snprintf(test->serverAddressText, sizeof test->serverAddressText, "%s",
             IPv4ToText(test->serverAddress));
    if (!GetServerConfig(test->server)) {
      LogPrintf("\nFailed to get configuration of server '%s'\n", host);
      Fail(test, ERR_SERVER_UNREACHABLE);
      go = false;
    }
  }
  if (go) {
    test->state.store(TEST_STATE_WAITING);
    if (!IsTicketHandled()) {
      const int32_t granted = WaitForTestTicket(test->server, &test->ticketDelayMs,
                                                &test->ticketStartMs, &test->head.stopRequest);
      if (Stopping(test)) {
        Terminated(test);
        go = false;
      } else if (!granted) {
        LogPrintf("\nServer '%s' busy\n", host);
        Fail(test, ERR_SERVER_BUSY);
        go = false;
      }
    }
  }
  if (go) {
    test->qmvVersion = test->server->qmvVersion;
    test->downloadPort = test->server->config.downloadPort;
    test->uploadPort = test->server->config.uploadPort;
    if (test->server->config.transferLimit != 0) test->dataLimit = test->server->config.transferLimit;
    test->state.store(TEST_STATE_TESTING);
    // A stop before the phases ends the test like one during them.
    if (Stopping(test))
      Terminated(test);
    else
      RunTcpCapacity(test);
  }
  if (test->state.load() < TEST_STATE_COMPLETE) Fail(test, GetLastEngineError() != 0 ? GetLastEngineError() : ERR_NO_DATA);
  UnregisterThreadLog();
  test->head.running.store(0);
  return nullptr;
}

TcpCapacityTest* Valid(TcpCapacityTest* test) { return CheckHandle(test, TAG_TCP_CAPACITY_TEST); }

bool HasResults(const TcpCapacityTest* test) {
  const TestState s = test->state.load();
  return s == TEST_STATE_TESTING || s == TEST_STATE_COMPLETE;
}

// The common rule of the result getters: 0 in state 4 or 7, the last error in 8, else -7.
EngineError ResultRule(const TcpCapacityTest* test) {
  if (HasResults(test)) return 0;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  return ERR_NO_DATA;
}

}  // namespace

uint32_t NextTcpCapacitySessions(uint32_t n, uint32_t round, uint32_t estimate, uint32_t start,
                                 uint32_t phases, uint32_t singleSocket) {
  if (phases == 0) phases = 1;
  if (singleSocket == 0) return n + 1;
  const uint64_t span = estimate > start ? estimate - start : estimate;
  const uint64_t step = (span * round + phases / 2) / phases;
  const uint64_t target = start + step;
  const uint64_t sessions = (target + singleSocket / 2) / singleSocket;
  return sessions > n + 1 ? static_cast<uint32_t>(sessions > 0xFFFFu ? 0xFFFFu : sessions) : n + 1;
}

EngineError CreateTcpCapacityTest(uint32_t direction, TcpCapacityTest** out, const char* server,
                                  uint32_t finalPhaseMs, uint32_t preTestPhaseMs,
                                  uint32_t expectedCapacity, uint32_t finalStartBandwidth,
                                  uint32_t phases, uint32_t singleEfficiency,
                                  uint32_t phaseEfficiency, uint32_t endOnLowEfficiency,
                                  uint32_t confirmations, int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  ApplyEchoArgument(echo);
  if (direction > kTcpCapacityUpload || server == nullptr) return ERR_INVALID_PARAM;
  if (finalPhaseMs > kTcpCapacityMaxPhaseMs || preTestPhaseMs > kTcpCapacityMaxPhaseMs)
    return ERR_INVALID_PARAM;
  auto* test = static_cast<TcpCapacityTest*>(calloc(1, sizeof(TcpCapacityTest)));
  if (test == nullptr) return ERR_NO_RESOURCE;
  TcpCapacityTest* expected = nullptr;
  if (!g_slots[direction].compare_exchange_strong(expected, test)) {
    free(test);
    return ERR_TEST_BUSY;
  }
  test->server = CreateServerRecord(server);
  if (test->server == nullptr) {
    g_slots[direction].store(nullptr);
    free(test);
    return GetLastEngineError() != 0 ? GetLastEngineError() : ERR_NO_RESOURCE;
  }
  test->head.tag = TAG_TCP_CAPACITY_TEST;
  test->echo = echo;
  test->state.store(TEST_STATE_INITIALISING);
  test->direction = direction;
  test->finalPhaseMs = finalPhaseMs != 0 ? finalPhaseMs : kTcpCapacityDefaultFinalMs;
  test->preTestPhaseMs = preTestPhaseMs != 0 ? preTestPhaseMs : kTcpCapacityDefaultPreTestMs;
  test->expectedCapacity = expectedCapacity;
  test->finalStartBandwidth = finalStartBandwidth;
  test->phaseTarget = phases != 0 ? phases : kTcpCapacityDefaultPhases;
  test->singleEfficiency = singleEfficiency != 0 ? singleEfficiency : kTcpCapacityDefaultSingleEfficiency;
  test->phaseEfficiency = phaseEfficiency != 0 ? phaseEfficiency : kTcpCapacityDefaultPhaseEfficiency;
  test->endOnLowEfficiency = endOnLowEfficiency;
  test->confirmationsRequired = confirmations;
  test->dataLimit = kTcpCapacityDefaultDataLimit;
  test->bestThroughput.store(-1);
  test->progress.store(-1);
  *out = test;
  return 0;
}

EngineError SetTcpCapacityBuffers(TcpCapacityTest* test, uint32_t receiveBuffer,
                                  uint32_t sendBuffer) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->receiveBuffer = receiveBuffer;
  test->sendBuffer = sendBuffer;
  return 0;
}

EngineError StartTcpCapacityTest(TcpCapacityTest* test, uint8_t join) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->state.store(TEST_STATE_INITIALISING);
  DeleteRttSamples(test->rtt);
  test->rtt = nullptr;
  FreePhases(test);
  test->bestThroughput.store(-1);
  test->progress.store(-1);
  test->resultsReady.store(0);
  test->measured = test->estimate = test->singleSocket = test->equilibrium = 0;
  test->routeSpeed = test->rttMs = 0;
  test->bestSessions = 0;
  return StartHandleThread(&test->head, TestThread, test, join, &test->state);
}

EngineError TerminateTcpCapacityTest(TcpCapacityTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteTcpCapacityTest(TcpCapacityTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&test->head);
  TcpCapacityTest* self = test;
  g_slots[test->direction].compare_exchange_strong(self, nullptr);
  test->head.tag = 0;
  DeleteRttSamples(test->rtt);
  FreePhases(test);
  DeleteServerRecord(test->server);
  free(test);
  return 0;
}

EngineError RunTcpCapacityTestSync(const char* server) {
  TcpCapacityTest* test = nullptr;
  EngineError result = CreateTcpCapacityTest(kTcpCapacityDownload, &test, server, 4000, 2000, 0,
                                             0, 6, 0, 0, 0, 1, 1);
  if (result != 0) return result;
  result = StartTcpCapacityTest(test, 0);
  if (result == 0) {
    while (test->state.load() < TEST_STATE_COMPLETE || test->head.running.load()) SleepMs(100);
    const TestState s = test->state.load();
    result = s == TEST_STATE_COMPLETE ? 0 : s == TEST_STATE_TERMINATED ? ERR_TERMINATED
                                                                       : GetLastEngineError();
    if (s == TEST_STATE_FAILED && result == 0) result = ERR_NO_DATA;
  }
  DeleteTcpCapacityTest(test);
  return result;
}

EngineError GetTcpCapacityState(TcpCapacityTest* test, uint32_t* state) {
  if (Valid(test) == nullptr) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state != nullptr) *state = test->state.load();
  return 0;
}

EngineError GetTcpCapacityProgress(TcpCapacityTest* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  int32_t p;
  const uint32_t delay = test->ticketDelayMs.load();
  if (delay != 0)
    p = static_cast<int32_t>(RoundedMulDiv(GetMsClock() - test->ticketStartMs.load(), 100, delay));
  else
    p = test->progress.load();
  if (p > 100) p = 100;
  if (percent != nullptr) *percent = p;
  return 0;
}

EngineError GetTcpCapacityBestThroughput(TcpCapacityTest* test, int32_t* kbps) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  if (kbps != nullptr) *kbps = test->bestThroughput.load();
  return 0;
}

EngineError GetTcpCapacityResults(TcpCapacityTest* test, TcpCapacityTest** out) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const EngineError rule = ResultRule(test);
  if (rule == 0 && out != nullptr) *out = test;
  return rule;
}

#define TCP_CAPACITY_GETTER(Name, field)                            \
  EngineError Name(TcpCapacityTest* test, uint32_t* value) {         \
    if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;           \
    const EngineError rule = ResultRule(test);                       \
    if (rule == 0 && value != nullptr) *value = test->field;         \
    return rule;                                                     \
  }
TCP_CAPACITY_GETTER(GetTcpCapacityMeasured, measured)
TCP_CAPACITY_GETTER(GetTcpCapacityEquilibrium, equilibrium)
TCP_CAPACITY_GETTER(GetTcpCapacityPhaseCount, phaseCount)
TCP_CAPACITY_GETTER(GetTcpCapacityRouteSpeed, routeSpeed)
#undef TCP_CAPACITY_GETTER

EngineError GetTcpCapacityRtt(TcpCapacityTest* test, int32_t* minimum, int32_t* maximum,
                              int32_t* average) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const EngineError rule = ResultRule(test);
  if (rule != 0) return rule;
  const RttSamples* r = test->rtt;
  if (minimum != nullptr) *minimum = r != nullptr ? r->minimum : -1;
  if (maximum != nullptr) *maximum = r != nullptr ? r->maximum : -1;
  if (average != nullptr) *average = r != nullptr ? r->average : -1;
  return 0;
}

EngineError GetTcpCapacityPhase(TcpCapacityTest* test, uint32_t index, TcpCapacityPhase* out) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const TestState s = test->state.load();
  if (!HasResults(test) && !(s == TEST_STATE_FAILED && GetLastEngineError() == 0))
    return ResultRule(test);
  if (index >= test->phaseCount) return ERR_INVALID_PARAM;
  const TcpCapacityPhase* p = test->phases;
  for (uint32_t i = 0; i < index && p != nullptr; ++i) p = p->next;
  if (p == nullptr) return ERR_INVALID_PARAM;
  if (out != nullptr) {
    *out = *p;
    out->next = nullptr;
  }
  return 0;
}

#define TCP_CAPACITY_PHASE_GETTER(Name, field)                                  \
  EngineError Name(TcpCapacityTest* test, uint32_t index, uint32_t* value) {     \
    TcpCapacityPhase p{};                                                        \
    const EngineError result = GetTcpCapacityPhase(test, index, &p);            \
    if (result == 0 && value != nullptr) *value = p.field;                       \
    return result;                                                               \
  }
TCP_CAPACITY_PHASE_GETTER(GetTcpCapacityPhaseSessions, sessions)
TCP_CAPACITY_PHASE_GETTER(GetTcpCapacityPhaseThroughput, throughput)
TCP_CAPACITY_PHASE_GETTER(GetTcpCapacityPhaseAverage, average)
TCP_CAPACITY_PHASE_GETTER(GetTcpCapacityPhaseEfficiency, efficiency)
TCP_CAPACITY_PHASE_GETTER(GetTcpCapacityPhaseRetransmits, retransmits)
#undef TCP_CAPACITY_PHASE_GETTER
