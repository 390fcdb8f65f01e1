#include "engine/measure/speed_test.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/measure/result_analysis.h"

namespace {

const char* HostText(const SpeedTest* test) {
  return (test->server != nullptr && test->server->host != nullptr) ? test->server->host : "";
}

int32_t ClampToInt32(int64_t value) {
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<int32_t>(value);
}

int32_t ClampSessionCount(int64_t count) {
  if (count < 1) return 1;
  if (count > kSpeedMaxSessions) return kSpeedMaxSessions;
  return static_cast<int32_t>(count);
}

void Fail(SpeedTest* test, EngineError error) {
  SetLastEngineError(error);
  test->state.store(TEST_STATE_FAILED);
}

void Terminated(SpeedTest* test) {
  SetLastEngineError(ERR_TERMINATED);
  test->state.store(TEST_STATE_TERMINATED);
}

// The most the kernel's TCP autotuning gives one socket buffer (the third field of tcp_rmem or
// tcp_wmem), read once; 0 when it cannot be read (a size the caller set is then always fixed).
int32_t ReadAutotuneCeiling(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return 0;
  long low = 0, initial = 0, high = 0;
  const int fields = fscanf(file, "%ld %ld %ld", &low, &initial, &high);
  fclose(file);
  if (fields != 3 || high <= 0) return 0;
  return high > 2147483647L ? 2147483647 : static_cast<int32_t>(high);
}

int32_t AutotuneCeiling(bool receive) {
  static const int32_t send = ReadAutotuneCeiling("/proc/sys/net/ipv4/tcp_wmem");
  static const int32_t recv = ReadAutotuneCeiling("/proc/sys/net/ipv4/tcp_rmem");
  return receive ? recv : send;
}

// Counts the n bytes a pass moved into the session's total and stamps the first data time (once)
// and the last data time with previous, the clock reading at the end of the pass before. The
// shared totals get the bytes in
// batches (PublishBytes, at most once per millisecond and at the session's end), and the shared
// times are written only when they change: with several sessions, a write per pass to lines
// every session touches costs more than the pass itself.
inline void CountBytes(SpeedSession* session, SpeedTest* test, int32_t n, uint32_t previous, int64_t* pending) {
  session->bytes += n;
  *pending += n;
  if (test->firstDataMs.load(std::memory_order_relaxed) == 0) {
    uint32_t none = 0;
    test->firstDataMs.compare_exchange_strong(none, previous, std::memory_order_relaxed);
  }
  if (test->lastDataMs.load(std::memory_order_relaxed) != previous)
    test->lastDataMs.store(previous, std::memory_order_relaxed);
}

inline void PublishBytes(SpeedTest* test, int64_t* pending) {
  if (*pending == 0) return;
  test->totalBytes.fetch_add(*pending, std::memory_order_relaxed);
  test->windowBytes.fetch_add(*pending, std::memory_order_relaxed);
  *pending = 0;
}

// One send of the upload pass from the session's filler: straight to the socket while it has
// room, else one wait (up to kSpeedPassWaitMs) for room and one more try.
inline int32_t SendPass(SocketRecord* socket, const uint8_t* filler) {
  if (filler == nullptr) return SocketSendRandom(socket, kSpeedUploadPassBytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = send(socket->descriptor, filler, kSpeedUploadPassBytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      socket->closed.store(1);
      return 0;
    }
    if (attempt == 1) break;
    pollfd p{socket->descriptor, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(kSpeedPassWaitMs));
    if (ready < 0 && errno != EINTR) {
      socket->closed.store(1);
      return 0;
    }
    if (ready == 0) break;  // a full pass wait without room: the loop checks its limits
  }
  return 0;
}

// The download's per-millisecond cell of the current read, added to the shared array when the
// millisecond changes (sessions share the cells).
struct CellBatch {
  uint32_t index = 0;
  uint32_t bytes = 0;
};

inline void FlushCell(SpeedTest* test, CellBatch* cell) {
  if (cell->bytes != 0 && cell->index < test->perMsLength)
    test->perMsBytes[cell->index].fetch_add(cell->bytes, std::memory_order_relaxed);
  cell->bytes = 0;
}

}  // namespace

// ---- Record --------------------------------------------------------------------------------------

SpeedTest* AllocSpeedTest(const ServerRecord* server) {
  SpeedTest* test = new (std::nothrow) SpeedTest{};
  if (test == nullptr) return nullptr;
  if (server != nullptr) {
    test->server = CopyServerRecord(server);
    if (test->server == nullptr) {
      delete test;
      return nullptr;
    }
  }
  srand(static_cast<unsigned>(time(nullptr)));
  test->head.tag = TAG_SPEED_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  test->dataLimit = kSpeedDefaultDataLimit;
  test->rttCountBefore = kSpeedDefaultRttBefore;
  test->sessionCount = 1;
  return test;
}

void FreeSpeedTest(SpeedTest* test) {
  if (test == nullptr) return;
  test->head.tag = 0;
  ResetSpeedResults(test);
  DeleteRttSamples(test->rttBefore);
  DeleteRttSamples(test->rttAfter);
  DeleteRttSamples(test->rttAll);
  DeleteServerRecord(test->server);
  delete test;
}

bool SpeedStopRequested(const SpeedTest* test) {
  return test->head.stopRequest.load(std::memory_order_relaxed) != 0 || IsStopAllSet() != 0;
}

// ---- Sessions and results ----------------------------------------------------------------------

int32_t AllocSpeedSessions(SpeedTest* test, int32_t count) {
  FreeSpeedSessions(test);
  count = ClampSessionCount(count);
  SpeedSession* sessions = new (std::nothrow) SpeedSession[static_cast<size_t>(count)]{};
  if (sessions == nullptr) return 0;
  for (int32_t i = 0; i < count; ++i) {
    sessions[i].owner = test;
    sessions[i].index = static_cast<uint32_t>(i);
    NameValueParserReset(&sessions[i].parser);
  }
  test->sessions = sessions;
  test->sessionsAllocated = static_cast<uint32_t>(count);
  test->totalBytes.store(0);
  test->firstDataMs.store(0);
  test->lastDataMs.store(0);
  test->endFlag.store(0);
  const uint32_t length = test->lengthMs.load();
  test->perMsBytes = length > 0 ? new (std::nothrow) std::atomic<uint32_t>[length]() : nullptr;
  test->perMsLength = test->perMsBytes != nullptr ? length : 0;
  return 1;
}

void FreeSpeedSessions(SpeedTest* test) {
  delete[] test->perMsBytes;
  test->perMsBytes = nullptr;
  test->perMsLength = 0;
  if (test->sessions != nullptr) {
    for (uint32_t i = 0; i < test->sessionsAllocated; ++i) ResetTcpMetrics(&test->sessions[i].metrics);
    delete[] test->sessions;
  }
  test->sessions = nullptr;
  test->sessionsAllocated = 0;
}

void ResetSpeedResults(SpeedTest* test) {
  FreeSpeedSessions(test);
  free(test->dataTimes);
  test->dataTimes = nullptr;
  test->dataTimesCount = 0;
  free(test->percentile.percentiles);
  test->percentile.percentiles = nullptr;
  test->percentile.percentileCount = 0;
  test->kbps = 0;
  test->qos = -1;
  test->lineKbps = -1;
  test->routeKbps = -1;
  test->maxPauseMs = -1;
  test->avgPauseMs = -1;
  test->currentKbps.store(-1);
  test->resultsValid.store(0);
  test->dataSpanMs.store(0);
  test->totalBytes.store(0);
  test->windowBytes.store(0);
  test->firstDataMs.store(0);
  test->lastDataMs.store(0);
  test->endFlag.store(0);
  test->percentile.slaHighKbps = 0;
  test->percentile.slaLowKbps = 0;
  ResetTcpMetrics(&test->metrics);
}

void WaitForSpeedSessions(SpeedTest* test) {
  for (;;) {
    bool any = false;
    for (uint32_t i = 0; i < test->sessionsAllocated && !any; ++i)
      any = test->sessions[i].running.load() != 0;
    if (!any) return;
    SleepMs(100);
  }
}

void AddSpeedTestSample(uint32_t ms, uint32_t bytes, void* context) {
  SpeedTest* test = static_cast<SpeedTest*>(context);
  if (test == nullptr || test->perMsBytes == nullptr || ms >= test->perMsLength) return;
  test->perMsBytes[ms].fetch_add(bytes, std::memory_order_relaxed);
}

void BuildDataTimes(SpeedTest* test) {
  free(test->dataTimes);
  test->dataTimes = nullptr;
  test->dataTimesCount = 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < test->perMsLength; ++i)
    if (test->perMsBytes[i].load(std::memory_order_relaxed) != 0) ++n;
  if (n == 0) return;
  DataTimePair* pairs = static_cast<DataTimePair*>(malloc(sizeof(DataTimePair) * n));
  if (pairs == nullptr) return;
  uint32_t k = 0;
  for (uint32_t i = 0; i < test->perMsLength && k < n; ++i) {
    const uint32_t bytes = test->perMsBytes[i].load(std::memory_order_relaxed);
    if (bytes != 0) pairs[k++] = DataTimePair{i, bytes};
  }
  test->dataTimes = pairs;
  test->dataTimesCount = k;
}

void SelectDataTimes(SpeedTest* test, DataTimePair** pairs, uint32_t* count) {
  DataTimePair* t = test->dataTimes;
  uint32_t n = t != nullptr ? test->dataTimesCount : 0;
  *pairs = t;
  *count = 0;
  if (n == 0) return;
  LogPrintf("Selecting from %d DataTimes between %d and %d\n", static_cast<int32_t>(n),
            static_cast<int32_t>(t[0].ms), static_cast<int32_t>(t[n - 1].ms));
  const uint32_t span = t[n - 1].ms - t[0].ms;
  // A run cut short by the data limit or a failed read measured only its span.
  if (test->endFlag.load() && span > 0 && span < test->lengthMs.load()) test->lengthMs.store(span);
  const uint32_t length = test->lengthMs.load();
  if (span > length) --n;
  while (n >= 5 && t[n - 2].ms - t[0].ms > length) --n;
  LogPrintf("Chosen %d DataTimes between %d and %d\n", static_cast<int32_t>(n), static_cast<int32_t>(t[0].ms),
            static_cast<int32_t>(t[n - 1].ms));
  *count = n;
}

void ComputeAchievedBandwidth(SpeedTest* test, const DataTimePair* pairs, uint32_t count, uint32_t lengthMs) {
  LogString("Calculating Achieved bandwidth from DataTimes\n");
  test->kbps = 0;
  if (pairs == nullptr || count == 0) {
    LogString("Failed to calculate bandwidth\n");
    return;
  }
  uint64_t bytes = 0;
  uint32_t last = pairs[0].ms;
  for (uint32_t i = 0; i < count; ++i) {
    bytes += pairs[i].bytes;
    if (pairs[i].bytes != 0) last = pairs[i].ms;
  }
  const uint32_t span = last - pairs[0].ms;
  if (span == 0) {
    LogString("Failed to calculate bandwidth\n");
    return;
  }
  const uint64_t divisor = span > lengthMs ? span : lengthMs;
  const uint64_t kbps = bytes * 8 / divisor;
  test->kbps = kbps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
  if (test->kbps == 0)
    LogString("Failed to calculate bandwidth\n");
  else
    LogPrintf("Achieved bandwidth is %dKbps\n", static_cast<int32_t>(test->kbps));
}

void ComputeSpeedQos(SpeedTest* test, const DataTimePair* pairs, uint32_t count) {
  LogString("Calculating QoS from DataTimes\n");
  test->qos = ComputeQos(pairs, count, test->lengthMs.load(), 5);
}

void MergeSessionMetrics(SpeedTest* test) {
  const uint32_t n = test->sessionsAllocated;
  if (test->sessions == nullptr || n == 0) {
    ResetTcpMetrics(&test->metrics);
    return;
  }
  const TcpMetrics* parts[kSpeedMaxSessions];
  for (uint32_t i = 0; i < n; ++i) parts[i] = &test->sessions[i].metrics;
  MergeSessionMetrics(&test->metrics, parts, n);
}

// ---- RTT -------------------------------------------------------------------------------------------

int32_t PerformRttTests(RttSamples** set, uint32_t count, const char* host, uint16_t port, uint16_t httpPort,
                        uint8_t fallback, const std::atomic<uint8_t>* stop) {
  if (set == nullptr || count == 0) return 0;
  RttSamples* samples = CreateRttSamples(static_cast<int32_t>(count > static_cast<uint32_t>(kRttMaxSamples) ? 0 : count));
  if (samples == nullptr || count > static_cast<uint32_t>(kRttMaxSamples)) {
    DeleteRttSamples(samples);
    return ERR_INVALID_PARAM;
  }
  LogPrintf("\nPerforming %d RTT tests to %s (Port %d)\n", static_cast<int32_t>(count), host != nullptr ? host : "",
            static_cast<int32_t>(port));
  const int32_t result = RunRttTest(host, port, httpPort, fallback, samples, stop);
  DeleteRttSamples(*set);
  *set = samples;
  PrintRttSamples("\nRTT", samples);
  LogNewline();
  return result;
}

void PerformRttPhase(RttSamples** set, uint32_t count, SpeedTest* test) {
  if (test->transport == SPEED_TRANSPORT_HTTP) test->httpUsed.store(1);
  const uint16_t httpPort = test->server != nullptr ? test->server->port : kServerDefaultPort;
  uint16_t port = test->httpUsed.load() ? httpPort : test->uploadPort;
  if (port == 0) port = httpPort;
  PerformRttTests(set, count, HostText(test), port, httpPort, test->transport != SPEED_TRANSPORT_RAW ? 1 : 0,
                  &test->head.stopRequest);
  if (*set != nullptr && (*set)->routeSpeed > test->routeKbps) test->routeKbps = (*set)->routeSpeed;
}

// ---- Sessions ----------------------------------------------------------------------------------------

SocketRecord* ConnectSpeedSession(SpeedSession* session) {
  SpeedTest* test = session->owner;
  const bool upload = test->direction == SPEED_UPLOAD;
  const uint16_t port = upload ? test->uploadPort : test->downloadPort;
  if (port == 0 || test->transport == SPEED_TRANSPORT_HTTP) test->httpUsed.store(1);
  // A fallback sets only this session's flag until it connects: a failed fallback must not
  // take the transport of the other sessions with it.
  const bool http = session->http != 0 || test->httpUsed.load() != 0;
  // A size the caller set is a floor. On Linux a fixed SO_RCVBUF/SO_SNDBUF turns off window
  // autotuning, and a 64 KB window caps the measured rate at 64 KB per round trip (26 Mbit/s
  // at 20 ms, 6.5 at 80 ms; the page asks for 65,535). Up to the kernel's autotuning ceiling
  // the kernel sizes the buffer, growing it past the request when the path needs it; only a
  // larger size is fixed on the socket.
  int32_t receiveBuffer = 0;
  int32_t sendBuffer = 0;
  if (upload)
    sendBuffer = test->sendBuffer > AutotuneCeiling(false) ? test->sendBuffer : 0;
  else
    receiveBuffer = test->receiveBuffer > AutotuneCeiling(true) ? test->receiveBuffer : 0;
  session->http = http ? 1 : 0;
  SocketRecord* socket = TcpConnect(http ? &test->httpAddress : &test->transferAddress, nullptr, receiveBuffer,
                                    sendBuffer, kSpeedConnectTimeoutMs);
  if (socket != nullptr && http) test->httpUsed.store(1);
  return socket;
}

void RunSpeedSession(SpeedSession* session) {
  SpeedTest* test = session->owner;
  const bool upload = test->direction == SPEED_UPLOAD;
  session->http = 0;
  session->error = 0;
  SocketRecord* socket = ConnectSpeedSession(session);
  if (socket == nullptr && !session->http && test->transport != SPEED_TRANSPORT_RAW) {
    LogPrintf("Socket test failed to %s. Switching to HTTP\n", HostText(test));
    session->http = 1;
    socket = ConnectSpeedSession(session);
  }
  if (socket == nullptr) {
    session->http = 0;
    session->error = ERR_SERVER_UNREACHABLE;
    Fail(test, ERR_SERVER_UNREACHABLE);
    return;
  }
  session->socket = socket;
  // SIGPIPE stays ignored process-wide (the socket layer sends with MSG_NOSIGNAL), so no handler
  // that would have to log from signal context.

  if (upload)
    StartUploadStream(session);
  else
    StartDownloadStream(session);

  const uint32_t startMs = GetMsClock();
  const uint32_t lengthMs = test->lengthMs.load();
  const uint32_t limitMs = 2 * lengthMs;
  session->bytes = 0;
  bool started = false;
  uint32_t t0 = 0;
  uint32_t windowStart = startMs;
  uint32_t previous = startMs;
  uint8_t* buffer = nullptr;
  const int64_t dataLimit = test->dataLimit;
  // Fetched once: the filler lookup takes a process-wide lock.
  const uint8_t* filler = upload ? GetRandomBuffer(kSpeedUploadPassBytes) : nullptr;
  int64_t pending = 0;  // counted bytes not yet in the shared totals
  uint32_t publishedMs = startMs;
  CellBatch cell;

  for (;;) {
    if (upload) {
      const int32_t n = SendPass(socket, filler);
      if (n > 0) {
        if (!started && (session->bytes >= kSpeedUploadWarmBytes || GetMsClock() - startMs >= kSpeedUploadWarmMs)) {
          started = true;
          t0 = GetMsClock();
          session->bytes = 0;
          PublishBytes(test, &pending);
          test->windowBytes.store(0, std::memory_order_relaxed);
          windowStart = t0;
        }
        CountBytes(session, test, n, previous, &pending);
      }
    } else {
      if (buffer == nullptr) buffer = static_cast<uint8_t*>(malloc(kSpeedReadBytes));
      if (buffer != nullptr) {
        // Straight from the socket while data is queued (no wait syscall per read).
        const int32_t n = SocketRecvSome(socket, buffer, kSpeedReadBytes, kSpeedPassWaitMs);
        if (n < 0) {
          test->endFlag.store(1);
        } else if (n > 0) {
          const uint32_t at = GetMsClock();
          if (!started) {
            // The first data only starts the clock: it may have queued before the measurement.
            started = true;
            t0 = at;
            session->bytes = 0;
            PublishBytes(test, &pending);
            test->windowBytes.store(0, std::memory_order_relaxed);
            windowStart = at;
          } else {
            const uint32_t index = at - t0;
            if (index != cell.index) {
              FlushCell(test, &cell);
              cell.index = index;
            }
            cell.bytes += static_cast<uint32_t>(n);
            CountBytes(session, test, n, previous, &pending);
          }
        }
      }
    }

    const uint32_t now = GetMsClock();
    if (now != publishedMs) {
      PublishBytes(test, &pending);
      publishedMs = now;
    }
    if (started && session->index == 0 && now - windowStart >= kSpeedWindowMs) {
      if (now != t0) {
        const int64_t total = test->totalBytes.load(std::memory_order_relaxed);
        const int32_t current = ClampToInt32(total * 8 / static_cast<int64_t>(now - t0));
        test->currentKbps.store(current);
        const int64_t window = test->windowBytes.load(std::memory_order_relaxed);
        const uint32_t windowMs = now - windowStart;
        LogPrintf("Data count %lld in %ums (%dKbps), \ttotal %lld(%dKbps)\n", static_cast<long long>(window), windowMs,
                  ClampToInt32(window * 8 / static_cast<int64_t>(windowMs)), static_cast<long long>(session->bytes),
                  current);
      }
      test->windowBytes.store(0, std::memory_order_relaxed);
      windowStart = GetMsClock();
    }
    const uint32_t first = test->firstDataMs.load(std::memory_order_relaxed);
    if (first != 0) {
      const uint32_t span = test->lastDataMs.load(std::memory_order_relaxed) - first;
      if (test->dataSpanMs.load(std::memory_order_relaxed) != span) test->dataSpanMs.store(span);
    }
    previous = now;

    if (session->bytes >= dataLimit) {
      test->endFlag.store(1);
      LogString("Server data limit reached - terminating test\n");
    } else if (test->endFlag.load()) {
      LogString("Server data limit reached - terminating test\n");
    }
    if (SpeedStopRequested(test) || now - startMs >= limitMs || test->dataSpanMs.load() >= lengthMs ||
        test->endFlag.load() || (upload && SocketIsClosed(socket)))
      break;
  }
  PublishBytes(test, &pending);
  FlushCell(test, &cell);

  if (SpeedStopRequested(test)) {
    session->error = ERR_TERMINATED;
    Terminated(test);
  } else if (test->dataSpanMs.load() == 0) {
    session->error = ERR_NO_DATA;
    Fail(test, ERR_NO_DATA);
  } else if (!upload) {
    if (test->qmvVersion != 0) ReceiveServerTcpMetrics(socket, &session->parser, &session->metrics, 1, &test->head.stopRequest);
  } else if (!session->http) {
    ReadUploadReport(session);
    if (test->qmvVersion != 0) ReceiveServerTcpMetrics(socket, &session->parser, &session->metrics, 0, &test->head.stopRequest);
  } else {
    // The body ends short of its announced length: closing tells the server the test is over.
    SocketClose(socket);
    socket = nullptr;
    session->socket = nullptr;
    FetchHttpUploadReport(session);
  }

  SleepMs(50);
  if (socket != nullptr) SocketClose(socket);
  session->socket = nullptr;
  free(buffer);
}

void* SpeedSessionThread(void* argument) {
  SpeedSession* session = static_cast<SpeedSession*>(argument);
  session->running.store(1);
  RunSpeedSession(session);
  session->running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

// ---- Pre-test --------------------------------------------------------------------------------------

int32_t EstimateSessions(SpeedTest* test) {
  LogString("\nPerforming pre-test to estimate sockets required\n");
  bool ran = false;
  if (AllocSpeedSessions(test, 1)) {
    ran = true;
    RunSpeedSession(&test->sessions[0]);
    BuildDataTimes(test);
    // A pre-test cut short by the data limit measured only its span; the main run keeps its
    // length.
    uint32_t length = test->lengthMs.load();
    if (test->endFlag.load() && test->dataTimesCount > 1) {
      const uint32_t span = test->dataTimes[test->dataTimesCount - 1].ms - test->dataTimes[0].ms;
      if (span > 0 && span < length) length = span;
    }
    ComputeAchievedBandwidth(test, test->dataTimes, test->dataTimesCount, length);
    test->lineKbps = EstimateLineSpeed(test->dataTimes, test->dataTimesCount, test->kbps);
    if (test->kbps != 0) {
      const uint64_t kbps = test->kbps;
      const uint64_t line = test->lineKbps > 0 ? static_cast<uint64_t>(test->lineKbps) : 0;
      const uint64_t n = (line + kbps) / kbps;
      const int32_t count = ClampSessionCount(static_cast<int64_t>(n + n / 3 > 1000 ? 1000 : n + n / 3));
      ResetSpeedResults(test);
      if (count > 1) {
        LogPrintf("\nPre-test estimates %d %s required\n", count, "sockets");
        return count;
      }
      ran = false;  // already reset
    }
  }
  if (ran) ResetSpeedResults(test);
  LogPrintf("\nPre-test estimates %d %s required\n", 1, "socket");
  return 1;
}

// ---- Measurement -----------------------------------------------------------------------------------

void RunSpeedTest(SpeedTest* test) {
  const int32_t requested = test->sessionCount;
  ResetSpeedResults(test);
  test->httpUsed.store(0);
  const bool upload = test->direction == SPEED_UPLOAD;
  const char* host = HostText(test);
  const uint16_t port = upload ? test->uploadPort : test->downloadPort;
  if (!ResolveHostAddr(host, port, &test->transferAddress)) {
    LogPrintf("TCP Speed Test: Failed to resolve test server %s\n", host);
    Fail(test, ERR_DNS_LOOKUP);
    return;
  }
  const char* proxy = GetConfigProxyHost();
  const uint16_t httpPort = test->server != nullptr ? test->server->port : kServerDefaultPort;
  if (proxy != nullptr && proxy[0] != '\0')
    ResolveHostAddr(proxy, GetConfigProxyPort(), &test->httpAddress);
  else
    ResolveHostAddr(host, httpPort, &test->httpAddress);

  PerformRttPhase(&test->rttBefore, test->rttCountBefore, test);

  if (requested == 0) test->sessionCount = EstimateSessions(test);
  test->sessionCount = ClampSessionCount(test->sessionCount);
  const int32_t count = test->sessionCount;

  LogPrintf("Starting TCP speed test using %d sessions\n", count);
  EngineError runError = 0;
  if (AllocSpeedSessions(test, count)) {
    for (int32_t i = 1; i < count; ++i) {
      SpeedSession* session = &test->sessions[i];
      if (!StartEngineThread(SpeedSessionThread, session, 0, &session->running)) {
        session->error = ERR_THREAD_START;
        Fail(test, ERR_THREAD_START);
      }
    }
    RunSpeedSession(&test->sessions[0]);
    WaitForSpeedSessions(test);
    // The run stands when at least one session measured; otherwise it failed the way its
    // sessions did (the first session's reason first).
    runError = test->sessions[0].error;
    for (int32_t i = 0; i < count; ++i) {
      if (test->sessions[i].error == 0) {
        runError = 0;
        break;
      }
      if (runError == 0) runError = test->sessions[i].error;
    }
  } else {
    runError = ERR_NO_RESOURCE;
  }

  if (SpeedStopRequested(test)) {
    Terminated(test);
    FreeSpeedSessions(test);
    return;
  }
  if (runError != 0) {
    LogString("No session received any data\n");
    Fail(test, runError);
    FreeSpeedSessions(test);
    return;
  }

  BuildDataTimes(test);
  DataTimePair* selected = nullptr;
  uint32_t selectedCount = 0;
  // Selected first: the rate and QoS are taken over the selection, with the length the
  // selection may have shortened.
  SelectDataTimes(test, &selected, &selectedCount);
  test->dataTimesCount = selectedCount;
  ComputeAchievedBandwidth(test, selected, selectedCount, test->lengthMs.load());
  ComputeSpeedQos(test, selected, selectedCount);
  MergeSessionMetrics(test);
  test->currentKbps.store(ClampToInt32(test->kbps));
  const int64_t total = test->totalBytes.load();
  LogPrintf("Total data = %lld bytes in %d ms\n", static_cast<long long>(total),
            static_cast<int32_t>(test->dataSpanMs.load()));
  if (count >= 2 && total > 0) {
    for (int32_t i = 0; i < count; ++i) {
      const int64_t bytes = test->sessions[i].bytes;
      LogPrintf("Session %2d: %lld Bytes [%0.1lf%%]\n", i + 1, static_cast<long long>(bytes),
                static_cast<double>(bytes) * 100.0 / static_cast<double>(total));
    }
  }
  test->maxPauseMs = MaxPause(selected, selectedCount);
  test->avgPauseMs = AveragePause(selected, selectedCount);
  LogPrintf("Max pause is %dms\n", test->maxPauseMs);
  test->lineKbps = EstimateLineSpeed(selected, selectedCount, test->kbps);
  LogSpeedAnalysis(selected, selectedCount, test->kbps, upload ? "Upload" : "Download");
  ComputePercentiles(&test->percentile, selected, selectedCount);

  PerformRttPhase(&test->rttAfter, test->rttCountAfter, test);
  DeleteRttSamples(test->rttAll);
  test->rttAll = (test->rttBefore != nullptr && test->rttAfter != nullptr)
                     ? MergeRttSamples(test->rttBefore, test->rttAfter)
                     : nullptr;
  test->resultsValid.store(1);
  test->state.store(TEST_STATE_COMPLETE);
  FreeSpeedSessions(test);
}

void* SpeedTestMain(void* argument) {
  SpeedTest* test = static_cast<SpeedTest*>(argument);
  ServerRecord* server = test->server;
  const char* host = HostText(test);
  LogPrintf("\nGetting Configuration of server '%s'\n", host);
  test->state.store(TEST_STATE_CONNECTING);
  bool go = true;
  if (server == nullptr || !GetServerConfig(server)) {
    LogPrintf("\nFailed to get configuration of server '%s'\n", host);
    Fail(test, ERR_SERVER_UNREACHABLE);
    go = false;
  }
  if (go && SpeedStopRequested(test)) {
    Terminated(test);
    go = false;
  }
  if (go) {
    test->state.store(TEST_STATE_WAITING);
    if (!IsTicketHandled()) {
      const int32_t granted = WaitForTestTicket(server, &test->ticketDelayMs, &test->ticketStartMs,
                                                &test->head.stopRequest);
      if (SpeedStopRequested(test)) {
        // A stop during the ticket wait ends the test, not a refusal.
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
    test->qmvVersion = server->qmvVersion;
    test->downloadPort = server->config.downloadPort;
    test->uploadPort = server->config.uploadPort;
    // A configuration without a transfer limit keeps the default one.
    const uint64_t limit = server->config.transferLimit;
    if (limit != 0) test->dataLimit = limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
    if (test->lengthMs.load() == 0) test->lengthMs.store(kSpeedDefaultLengthMs);
    if (test->multiSession == 0) test->sessionCount = 1;
    test->resultsValid.store(0);
    test->state.store(TEST_STATE_TESTING);
    if (SpeedStopRequested(test))
      Terminated(test);
    else
      RunSpeedTest(test);
  }
  test->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}
