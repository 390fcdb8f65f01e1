#include "engine/measure/capacity_test.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/measure/result_analysis.h"

namespace {

constexpr uint32_t kStopPollMs = 100;
constexpr uint32_t kDropLogLimit = 8;  // drop lines logged per wait

long long L(int64_t v) { return static_cast<long long>(v); }

const char* HostText(const UdpCapacityTest* test) {
  return (test->server != nullptr && test->server->host != nullptr) ? test->server->host : "";
}

uint64_t RandomKey() {
  uint64_t key = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  }
  // getrandom cannot fail on a running Linux system; keep a usable key all the same.
  return (static_cast<uint64_t>(GetMsClock()) << 32) ^ static_cast<uint64_t>(getpid()) ^
         reinterpret_cast<uintptr_t>(&key);
}

// Sleeps ms in steps that notice a stop within 100 ms.
void PauseMs(const UdpCapacityTest* test, uint32_t ms) {
  const uint32_t start = GetMsClock();
  for (;;) {
    if (CapacityStopRequested(test)) return;
    const uint32_t spent = GetMsClock() - start;
    if (spent >= ms) return;
    const uint32_t left = ms - spent;
    SleepMs(left < kStopPollMs ? left : kStopPollMs);
  }
}

uint32_t MinimumLength(uint16_t type) {
  switch (type) {
    case CAP_MSG_DOWNLOAD_DATA: return kCapacityDownloadHeadBytes;
    case CAP_MSG_ERROR: return kCapacityErrorBytes;
    case CAP_MSG_INFO_REPLY: return kCapacityInfoReplyBytes;
    case CAP_MSG_UPLOAD_ACCEPTED: return kCapacityUploadAcceptedBytes;
    case CAP_MSG_RESULT_PAGE: return kCapacityResultPageHeadBytes;
    default: return kCapacityHeadBytes;
  }
}

bool Listed(const uint16_t* expected, uint16_t type) {
  for (const uint16_t* p = expected; p != nullptr && *p != 0; ++p)
    if (*p == type) return true;
  return false;
}

bool SendWhole(UdpCapacityTest* test, const uint8_t* bytes, int32_t length) {
  if (test->socket == nullptr || length <= 0) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const ssize_t n = send(test->socket->descriptor, bytes, static_cast<size_t>(length),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == length) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)
      return false;
    if (CapacityStopRequested(test)) return false;
    SleepMs(1);
  }
  return false;
}

// Datagrams already queued cannot answer a request not sent yet: they are dropped and counted.
void DrainCapacitySocket(UdpCapacityTest* test) {
  if (test->socket == nullptr) return;
  uint8_t buffer[kCapacityReadMax];
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = recv(test->socket->descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return;
    }
    test->dropped.unexpected.fetch_add(1);
  }
}

void NoteServerError(UdpCapacityTest* test, const uint8_t* data, int32_t length) {
  uint32_t code = 0;
  ParseCapacityError(data, static_cast<size_t>(length), &code);
  test->serverRefused = 1;
  test->serverError.store(code);
  LogPrintf("server error: %04x, %u\n", CAP_MSG_ERROR, code);
}

uint64_t LossOf(uint64_t count, uint64_t received) {
  if (count == 0 || received >= count) return 0;
  return ((count - received) * 10000 + count / 2) / count;
}

class HandleRunner : public CapacityStreamRunner {
 public:
  explicit HandleRunner(UdpCapacityTest* test) : test_(test) {}
  CapacityStreamOutcome RunStream(int64_t rate, uint32_t packetRate, uint32_t lengthMs,
                                  bool finalStream) override {
    test_->streamLengthMs = lengthMs;
    test_->packetRate.store(packetRate);
    test_->targetRate = rate > 0 ? static_cast<uint64_t>(rate) * 8 : 0;
    test_->finalStream = finalStream ? 1 : 0;
    return RunCapacityStream(test_);
  }
  bool StopRequested() override { return CapacityStopRequested(test_); }
  void Pause(uint32_t ms) override { PauseMs(test_, ms); }

 private:
  UdpCapacityTest* test_;
};

void Fail(UdpCapacityTest* test, EngineError error) {
  SetLastEngineError(error);
  test->state.store(TEST_STATE_FAILED);
}

void Terminated(UdpCapacityTest* test) {
  SetLastEngineError(ERR_TERMINATED);
  test->state.store(TEST_STATE_TERMINATED);
}

void RunDownload(UdpCapacityTest* test) {
  const uint32_t count = test->packetCount;
  const uint32_t rate = test->packetRate.load();
  uint8_t request[kCapacityBeginDownloadBytes];
  const int32_t requestLength = WriteCapacityBeginDownload(
      request, sizeof request, test->sessionKey, test->token, test->packetSize, rate, count);
  LogPrintf("Begin downstream test: PktsPerSec=%u, TotPkts=%u, PktSz=%u\n", rate, count,
            test->packetSize);
  uint8_t buffer[kCapacityReadMax];
  static const uint16_t kExpected[] = {CAP_MSG_DOWNLOAD_DATA, CAP_MSG_ERROR, 0};
  uint64_t received = 0;
  uint32_t first = 0, last = 0;
  bool stopped = false;
  for (int32_t attempt = 0; attempt < kCapacityDownloadTries && received == 0; ++attempt) {
    if (CapacityStopRequested(test)) break;
    const uint32_t sent = GetMsClock();
    // A server that keeps streaming past the stream's own length is cut off.
    const uint32_t deadline = 2 * test->maxStreamTimeMs + kCapacityFirstDataWaitMs;
    SendWhole(test, request, requestLength);
    uint32_t wait = kCapacityFirstDataWaitMs;
    for (;;) {
      int32_t length = 0;
      const uint16_t type = ReceiveCapacityReply(test, wait, kExpected, buffer, &length);
      if (CapacityStopRequested(test)) {
        stopped = true;
        break;
      }
      if (type == CAP_MSG_DOWNLOAD_DATA) {
        const uint32_t now = GetMsClock();
        if (test->bytes == 0) {
          LogString("Downstream test: started ok\n");
          wait = kCapacityNextDataWaitMs;
          first = now;
        }
        uint32_t sequence = 0;
        ParseCapacityDownloadData(buffer, static_cast<size_t>(length), &sequence);
        test->lastSequence = sequence;
        if (sequence < count && test->packetTimes != nullptr) {
          test->packetTimes[sequence].ms = now - sent;
          test->packetTimes[sequence].bytes = static_cast<uint32_t>(length);
        }
        test->bytes += static_cast<uint64_t>(length);
        last = now;
        ++received;
        if (now - sent > deadline) break;
        continue;
      }
      if (type == 0 && received == 0) {
        LogPrintf("Downstream test: no response from server. %s\n",
                  attempt + 1 < kCapacityDownloadTries ? "Retrying..." : "");
        break;
      }
      if (type == CAP_MSG_ERROR) NoteServerError(test, buffer, length);
      break;
    }
    if (stopped) break;
  }
  if (received == 0) LogString("Downstream test: no response from server\n\n");
  if (stopped || CapacityStopRequested(test)) return;
  test->elapsedMs = received > 0 ? last - first : 0;
  if (count != 0) {
    test->loss = static_cast<uint32_t>(LossOf(count, received));
    test->streamValid = 1;
  }
}

void RunUpload(UdpCapacityTest* test) {
  const uint32_t count = test->packetCount;
  const uint32_t rate = test->packetRate.load();
  const uint32_t size = test->packetSize;
  LogPrintf("Begin upstream test: PktsPerSec=%u, TotPkts=%u, PktSz=%u\n", rate, count, size);
  uint8_t request[kCapacityBeginUploadBytes];
  const int32_t requestLength =
      WriteCapacityBeginUpload(request, sizeof request, test->sessionKey, test->token, size, rate,
                               count, test->finalStream ? 1 : 0);
  uint8_t buffer[kCapacityReadMax];
  static const uint16_t kBeginExpected[] = {CAP_MSG_UPLOAD_ACCEPTED, CAP_MSG_ERROR, 0};
  bool accepted = false;
  for (int32_t sends = 0; sends < kCapacityBeginUploadSends && !accepted; ++sends) {
    if (CapacityStopRequested(test)) return;
    SendWhole(test, request, requestLength);
    int32_t length = 0;
    const uint16_t type = ReceiveCapacityReply(test, kCapacityBeginUploadWaitMs, kBeginExpected,
                                               buffer, &length);
    if (type == CAP_MSG_UPLOAD_ACCEPTED) {
      ParseCapacityUploadAccepted(buffer, static_cast<size_t>(length), &test->uploadId);
      accepted = true;
    } else if (type == CAP_MSG_ERROR) {
      NoteServerError(test, buffer, length);
      break;
    } else {
      if (CapacityStopRequested(test)) return;
      LogPrintf("SendBeginUpstreamPacket: no response [retries=%s]\n",
                sends + 1 < kCapacityBeginUploadSends ? "Retrying" : "");
    }
  }
  if (!accepted) {
    LogString("SendBeginUpstreamPacket: failed\n");
    LogString("Upstream test: no response from server\n\n");
    return;
  }
  LogString("SendBeginUpstreamPacket: OK\n");
  LogString("begin packet ok, sending upstream...\n");

  uint8_t* packet = static_cast<uint8_t*>(calloc(size, 1));
  if (packet == nullptr) {
    LogString("Fatal Error, abandoning test\n");
    test->head.stopRequest.store(1);
    return;
  }
  WriteCapacityUploadHead(packet, static_cast<int32_t>(size), test->sessionKey, test->token,
                          test->uploadId);
  const int fd = test->socket->descriptor;
  const uint32_t t0 = GetMsClock();
  const uint64_t cutoff = 2ull * test->maxStreamTimeMs;
  uint32_t i = 0;
  bool hardError = false;
  while (i < count && rate > 0) {
    const uint32_t turn = GetMsClock();
    if (CapacityStopRequested(test)) break;
    const uint64_t due = static_cast<uint64_t>(i) * 1000 / rate;
    while (static_cast<uint64_t>(GetMsClock() - t0) < due && !CapacityStopRequested(test))
      SleepMs(0);
    SetCapacityUploadSequence(packet, i);
    bool sent = false;
    while (!sent) {
      const ssize_t n = send(fd, packet, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(size)) {
        sent = true;
        break;
      }
      // Only a full buffer or an interrupted call is worth another try.
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)) {
        LogErrno("Upstream send failed");
        hardError = true;
        break;
      }
      if (CapacityStopRequested(test) || static_cast<uint64_t>(GetMsClock() - t0) > cutoff) break;
      SleepMs(0);
    }
    if (!sent) break;
    ++i;
    if (static_cast<uint64_t>(turn - t0) > cutoff) break;
  }
  free(packet);
  LogPrintf("%u packets sent in %ums\n", i, GetMsClock() - t0);
  if (i < count) LogPrintf("%u packets discarded at %ums\n", count - i, GetMsClock() - t0);
  if (CapacityStopRequested(test) || hardError) return;

  LogString("Sending upstream complete, downloading results...\n");
  PauseMs(test, 1000);
  static const uint16_t kPageExpected[] = {CAP_MSG_RESULT_PAGE, 0};
  test->resultPages = 1;
  for (int32_t page = 0; page < test->resultPages; ++page) {
    bool got = false;
    for (int32_t attempt = 0; attempt < kCapacityResultAttempts && !got; ++attempt) {
      if (attempt > 0) PauseMs(test, 1000);
      if (CapacityStopRequested(test)) return;
      DrainCapacitySocket(test);
      uint8_t ask[kCapacityResultRequestBytes];
      const int32_t askLength = WriteCapacityResultRequest(
          ask, sizeof ask, test->sessionKey, test->token, test->uploadId, static_cast<uint8_t>(page));
      SendWhole(test, ask, askLength);
      const uint32_t start = GetMsClock();
      while (!got) {
        const uint32_t spent = GetMsClock() - start;
        if (spent >= kCapacityResultWaitMs) break;
        int32_t length = 0;
        const uint16_t type = ReceiveCapacityReply(test, kCapacityResultWaitMs - spent,
                                                   kPageExpected, buffer, &length);
        if (type != CAP_MSG_RESULT_PAGE) break;
        CapacityResultPage parsed;
        if (!ParseCapacityResultPage(buffer, static_cast<size_t>(length), &parsed) ||
            parsed.page != page) {
          test->dropped.unexpected.fetch_add(1);
          continue;  // a page we did not ask for: keep waiting for ours
        }
        got = StoreCapacityResultPage(test, buffer, static_cast<size_t>(length));
      }
      if (!got) LogString("SendRequestUpstreamResult: no response\n");
    }
    if (!got) {
      LogString("Failed to downloaded results\n");
      return;
    }
  }
  test->streamValid = 1;
  LogString("Results downloaded ok\n");
}

}  // namespace

// ---- Record --------------------------------------------------------------------------------

uint32_t ClampCapacityPacketSize(int32_t requested) {
  if (requested == 0) return kCapacityDefaultPacketSize;
  if (requested < static_cast<int32_t>(kCapacityMinPacketSize)) return kCapacityMinPacketSize;
  if (requested > static_cast<int32_t>(kCapacityMaxPacketSize)) return kCapacityMaxPacketSize;
  return static_cast<uint32_t>(requested);
}

UdpCapacityTest* AllocUdpCapacityTest(const ServerRecord* server) {
  UdpCapacityTest* test = new (std::nothrow) UdpCapacityTest{};
  if (test == nullptr) return nullptr;
  if (server != nullptr) {
    test->server = CopyServerRecord(server);
    if (test->server == nullptr) {
      delete test;
      return nullptr;
    }
  }
  test->head.tag = TAG_UDP_CAPACITY_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  test->confirmations = kCapacityDefaultConfirmations;
  test->delayAfterLossMs = kCapacityDefaultDelayAfterLossMs;
  test->overrun = kCapacityDefaultOverrun;
  test->packetSize = kCapacityDefaultPacketSize;
  test->qos = -1;
  test->measuredRate.store(-1);
  test->finalLengthMs.store(kCapacityDefaultFinalMs);
  return test;
}

void FreeUdpCapacityTest(UdpCapacityTest* test) {
  if (test == nullptr) return;
  test->head.tag = 0;
  CloseCapacitySocket(test);
  free(test->packetTimes);
  free(test->cycleTargets);
  free(test->cycleMeasured);
  free(test->cycleLoss);
  DeleteServerRecord(test->server);
  delete test;
}

bool CapacityStopRequested(const UdpCapacityTest* test) {
  return test->head.stopRequest.load(std::memory_order_relaxed) != 0 || IsStopAllSet() != 0;
}

// ---- Socket and replies --------------------------------------------------------------------

EngineError OpenCapacitySocket(UdpCapacityTest* test) {
  test->sessionKey = RandomKey();
  CloseCapacitySocket(test);
  char host[256];
  snprintf(host, sizeof host, "%s", HostText(test));
  char* colon = strchr(host, ':');
  if (colon != nullptr) *colon = '\0';
  test->capacityPort = test->server != nullptr ? test->server->config.capacityPort : 0;
  SocketRecord* socket = UdpSocketCreate(host, test->capacityPort, 0);
  if (socket == nullptr || connect(socket->descriptor, reinterpret_cast<sockaddr*>(&socket->address),
                                   sizeof socket->address) != 0) {
    if (socket != nullptr) SocketClose(socket);
    LogString("Failed to create UDP socket\n");
    return ERR_SOCKET_OPEN;
  }
  SocketSetNonBlocking(socket, 1);
  SetSocketBufferSize(socket->descriptor, SOCKET_BUFFER_RECEIVE, kCapacitySocketBuffer);
  SetSocketBufferSize(socket->descriptor, SOCKET_BUFFER_SEND, kCapacitySocketBuffer);
  test->socket = socket;
  return ERR_NONE;
}

void CloseCapacitySocket(UdpCapacityTest* test) {
  if (test->socket != nullptr) SocketClose(test->socket);
  test->socket = nullptr;
}

uint16_t ReceiveCapacityReply(UdpCapacityTest* test, uint32_t timeoutMs, const uint16_t* expected,
                              uint8_t* buffer, int32_t* length) {
  *length = 0;
  if (test->socket == nullptr) return 0;
  const int fd = test->socket->descriptor;
  const uint32_t start = GetMsClock();
  uint32_t logged = 0;
  for (;;) {
    if (CapacityStopRequested(test)) return 0;
    // Whatever is queued first, without a wait.
    const ssize_t n = recv(fd, buffer, kCapacityReadMax, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
        LogString("Too much data read\n");
      const uint32_t spent = GetMsClock() - start;
      if (spent >= timeoutMs) return 0;
      const uint32_t left = timeoutMs - spent;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left < kStopPollMs ? left : kStopPollMs));
      continue;
    }
    if (n >= kCapacityReadMax - 9) {
      LogString("Too much data read\n");
      test->dropped.unexpected.fetch_add(1);
      continue;
    }
    CapacityHead head{};
    if (!ParseCapacityHead(buffer, static_cast<size_t>(n), &head)) {
      test->dropped.tooShort.fetch_add(1);
      continue;
    }
    if (head.key != test->sessionKey) {
      test->dropped.wrongKey.fetch_add(1);
      if (logged++ < kDropLogLimit)
        LogPrintf("Error processing packet type %04x. Last error = %u\n", head.type,
                  test->serverError.load());
      continue;
    }
    if (!Listed(expected, head.type)) {
      test->dropped.unexpected.fetch_add(1);
      if (logged++ < kDropLogLimit)
        LogPrintf("Error processing packet type %04x. Last error = %u\n", head.type,
                  test->serverError.load());
      continue;
    }
    if (static_cast<uint32_t>(n) < MinimumLength(head.type)) {
      test->dropped.tooShort.fetch_add(1);
      if (head.type == CAP_MSG_RESULT_PAGE && logged++ < kDropLogLimit)
        LogPrintf("Out Of Data Error processing upload page (Len = %d)\n", static_cast<int32_t>(n));
      continue;
    }
    *length = static_cast<int32_t>(n);
    return head.type;
  }
}

bool StoreCapacityResultPage(UdpCapacityTest* test, const uint8_t* data, size_t length) {
  CapacityResultPage page;
  if (!ParseCapacityResultPage(data, length, &page)) {
    LogPrintf("Out Of Data Error processing upload page (Len = %d)\n", static_cast<int32_t>(length));
    return false;
  }
  const uint64_t count = test->packetCount;
  // No more pages than the stream's entries can fill.
  const uint64_t pagesAllowed = (count + kCapacityPagePairs - 1) / kCapacityPagePairs;
  test->resultPages = static_cast<int32_t>(page.pageCount < pagesAllowed ? page.pageCount : pagesAllowed);
  int32_t loss = page.loss;
  if (loss < 0) loss = 0;
  if (loss > 10000) loss = 10000;
  test->loss = static_cast<uint32_t>(loss);
  test->elapsedMs = page.elapsedMs;
  test->bytes = page.bytes;
  if (page.pageCount != 0 && test->packetTimes != nullptr && page.entryCount >= 1) {
    for (uint32_t k = 0; k < page.pairCount; ++k) {
      const uint64_t index = static_cast<uint64_t>(page.firstIndex) + k;
      if (index >= count || index >= test->packetTimesCount) continue;
      uint32_t ms = 0, bytes = 0;
      GetCapacityResultPair(page, k, &ms, &bytes);
      test->packetTimes[index].ms = ms;
      test->packetTimes[index].bytes = bytes;
    }
  }
  return true;
}

// ---- Streams -------------------------------------------------------------------------------

void PrepareCapacityStream(UdpCapacityTest* test) {
  const uint64_t rate = test->packetRate.load();
  uint64_t limit = test->packetSize > 0 ? test->maxTransfer / test->packetSize : 0;
  if (limit > kCapacityMaxStreamPackets) limit = kCapacityMaxStreamPackets;
  uint64_t count = (rate * test->streamLengthMs + 500) / 1000;
  if (count > limit) {
    const uint64_t length = rate > 0 ? (limit * 1000 + rate / 2) / rate : 0;
    LogPrintf("Stream length reduced from %ums to %llums by max transfer bytes (%llu)\n",
              test->streamLengthMs, static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(test->maxTransfer));
    test->streamLengthMs = static_cast<uint32_t>(length);
    count = limit;
  }
  test->packetCount = static_cast<uint32_t>(count);
  test->maxStreamTimeMs =
      static_cast<uint32_t>((static_cast<uint64_t>(test->overrun) + 100) * test->streamLengthMs / 100);
}

int64_t ComputeCapacityStreamRate(uint64_t bytes, uint32_t elapsedMs) {
  if (bytes == 0 || elapsedMs == 0) return 0;
  const double rate = static_cast<double>(bytes) * 8000.0 / static_cast<double>(elapsedMs);
  return rate >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(rate);
}

CapacityStreamOutcome RunCapacityStream(UdpCapacityTest* test) {
  test->serverRefused = 0;
  test->streamValid = 0;
  test->loss = 0;
  test->elapsedMs = 0;
  test->bytes = 0;
  test->serverError.store(0);
  free(test->packetTimes);
  test->packetTimes = nullptr;
  test->packetTimesCount = 0;
  PrepareCapacityStream(test);
  CapacityStreamOutcome out;
  out.maxStreamTimeMs = test->maxStreamTimeMs;
  const EngineError opened = OpenCapacitySocket(test);
  if (opened != ERR_NONE) {
    test->serverError.store(static_cast<uint32_t>(opened));
    SetLastEngineError(opened);
    test->streamCount.fetch_add(1);
    return out;
  }
  if (test->finalStream && test->packetCount > 0) {
    test->packetTimes = static_cast<DataTimePair*>(calloc(test->packetCount, sizeof(DataTimePair)));
    test->packetTimesCount = test->packetTimes != nullptr ? test->packetCount : 0;
  }
  if (test->direction == CAPACITY_UPLOAD) {
    test->streamMode = test->finalStream ? 3 : 2;
    RunUpload(test);
  } else {
    test->streamMode = 1;
    RunDownload(test);
  }

  // The stream's rate.
  int64_t rate = 0;
  test->streamPacketRate = 0;
  if (test->streamValid && test->bytes != 0 && test->elapsedMs != 0) {
    const uint64_t packets = test->bytes / test->packetSize;
    const uint64_t tenths = (packets * 10000 + test->elapsedMs / 2) / test->elapsedMs;
    LogPrintf("%llu bytes (%llu packets) received in %ums (%llu.%llu PktsPerSec)\n",
              static_cast<unsigned long long>(test->bytes), static_cast<unsigned long long>(packets),
              test->elapsedMs, static_cast<unsigned long long>(tenths / 10),
              static_cast<unsigned long long>(tenths % 10));
    rate = ComputeCapacityStreamRate(test->bytes, test->elapsedMs);
    const uint64_t pps = (packets * 1000 + test->elapsedMs / 2) / test->elapsedMs;
    test->streamPacketRate = pps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pps);
  }
  test->measuredRate.store(rate > 0 ? rate : -1);
  test->resultRate = rate;
  {
    std::lock_guard<std::mutex> lock(test->cycleLock);
    test->cycles.push_back({test->targetRate, static_cast<uint64_t>(rate), test->loss});
  }
  CloseCapacitySocket(test);
  test->streamCount.fetch_add(1);

  out.valid = test->streamValid != 0;
  out.serverRefused = test->serverRefused != 0;
  out.loss = test->loss;
  out.elapsedMs = test->elapsedMs;
  out.maxStreamTimeMs = test->maxStreamTimeMs;
  out.resultRate = rate;
  return out;
}

void FinishCapacityCycles(UdpCapacityTest* test) {
  std::lock_guard<std::mutex> lock(test->cycleLock);
  const size_t n = test->cycles.size();
  free(test->cycleTargets);
  free(test->cycleMeasured);
  free(test->cycleLoss);
  test->cycleTargets = nullptr;
  test->cycleMeasured = nullptr;
  test->cycleLoss = nullptr;
  test->cycleArrayCount = 0;
  if (n > 0) {
    test->cycleTargets = static_cast<uint64_t*>(malloc(n * sizeof(uint64_t)));
    test->cycleMeasured = static_cast<uint64_t*>(malloc(n * sizeof(uint64_t)));
    test->cycleLoss = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    if (test->cycleTargets != nullptr && test->cycleMeasured != nullptr && test->cycleLoss != nullptr) {
      for (size_t i = 0; i < n; ++i) {
        test->cycleTargets[i] = test->cycles[i].target;
        test->cycleMeasured[i] = test->cycles[i].measured;
        test->cycleLoss[i] = test->cycles[i].loss;
      }
      test->cycleArrayCount = static_cast<uint32_t>(n);
    }
  }
  test->cycles.clear();
}

void LogCapacityResult(const UdpCapacityTest* test) {
  if (test->resultRate >= 1)
    LogPrintf("UDP %s capacity is around %lldKbps at %u bytes per packet\n",
              test->direction == CAPACITY_UPLOAD ? "upstream" : "downstream",
              L(test->resultRate / 1000), test->packetSize);
}

// ---- Connect and run -----------------------------------------------------------------------

EngineError ConnectCapacityServer(UdpCapacityTest* test) {
  const char* host = HostText(test);
  LogPrintf("\nGetting Configuration of server '%s'\n", host);
  test->state.store(TEST_STATE_CONNECTING);
  if (test->server == nullptr || !GetServerConfig(test->server)) {
    LogPrintf("Failed getting configuration of server '%s'\n", host);
    return ERR_SERVER_UNREACHABLE;
  }
  test->state.store(TEST_STATE_WAITING);
  LogPrintf("Starting capacity test to port %u\n", test->server->config.capacityPort);
  if (!IsTicketHandled()) {
    const int32_t granted = WaitForTestTicket(test->server, &test->ticketDelayMs,
                                              &test->ticketStartMs, &test->head.stopRequest);
    if (CapacityStopRequested(test)) return ERR_TERMINATED;
    if (!granted) {
      LogPrintf("\nServer '%s' busy\n", host);
      return ERR_SERVER_BUSY;
    }
  }
  static const uint16_t kExpected[] = {CAP_MSG_INFO_REPLY, 0};
  uint8_t buffer[kCapacityReadMax];
  for (int32_t attempt = 0; attempt < kCapacityInfoTries; ++attempt) {
    if (CapacityStopRequested(test)) return ERR_TERMINATED;
    bool got = false;
    if (OpenCapacitySocket(test) == ERR_NONE) {
      uint8_t request[kCapacityHeadBytes];
      const int32_t n = WriteCapacityHead(request, sizeof request, CAP_MSG_INFO_REQUEST,
                                          test->sessionKey, nullptr);
      LogPrintf("Requesting capacity test server info from %s:%u\n", host, test->capacityPort);
      SendWhole(test, request, n);
      int32_t length = 0;
      if (ReceiveCapacityReply(test, kCapacityInfoWaitMs, kExpected, buffer, &length) ==
          CAP_MSG_INFO_REPLY) {
        CapacityInfo info{};
        if (ParseCapacityInfoReply(buffer, static_cast<size_t>(length), &info)) {
          memcpy(test->token, info.token, sizeof test->token);
          test->maxTransfer = info.maxTransfer;
          test->maxBandwidth = info.maxBandwidth;
          test->maxPacketRate = info.maxPacketRate;
          LogPrintf(" MaxTransfer   = %u bytes\n MaxBandwidth  = %u bytes per second\n "
                    "MaxPacketRate = %u pps\n",
                    info.maxTransfer, info.maxBandwidth, info.maxPacketRate);
          got = true;
        }
      }
      CloseCapacitySocket(test);
    }
    if (got) return ERR_NONE;
    if (CapacityStopRequested(test)) return ERR_TERMINATED;
    LogPrintf("No response. %s\n", attempt + 1 < kCapacityInfoTries ? "Retrying..." : "");
  }
  LogString("Failed to obtain capacity test server info\n");
  return ERR_SERVER_UNREACHABLE;
}

void* UdpCapacityTestRun(void* argument) {
  UdpCapacityTest* test = static_cast<UdpCapacityTest*>(argument);
  const EngineError connected = ConnectCapacityServer(test);
  CapacitySearchSettings settings;
  settings.packetSize = test->packetSize;
  settings.significantLoss = test->significantLoss;
  settings.noLossThreshold = test->noLossThreshold;
  settings.delayAfterLossMs = test->delayAfterLossMs;
  settings.confirmations = test->confirmations;
  settings.logEcho = test->logEcho != 0;
  if (connected == ERR_TERMINATED || (connected != ERR_NONE && CapacityStopRequested(test))) {
    Terminated(test);
  } else if (connected != ERR_NONE) {
    Fail(test, connected);
  } else {
    const CapacityLimits limits =
        ComputeCapacityLimits(test->maxBandwidth, test->maxDataRateKBps, test->initialKbps,
                              test->packetSize, test->maxPacketRate, settings);
    test->finalAvailable.store(0);
    test->state.store(TEST_STATE_TESTING);
    if (CapacityStopRequested(test)) {
      LogString("Failed to measure line capacity\n");
      Fail(test, ERR_NO_DATA);
    } else {
      HandleRunner runner(test);
      test->search = CapacitySearchState{};
      const int64_t best =
          RunCapacitySearches(&runner, settings, limits.startRate, limits.bandwidth, &test->search);
      if (test->search.terminated || CapacityStopRequested(test)) {
        Terminated(test);
      } else if (test->search.packetRateTooLow) {
        // The failure carries its own code: 0 would read as success.
        Fail(test, ERR_NO_DATA);
      } else if (best <= 0) {
        LogString("Failed to measure line capacity\n");
        Fail(test, ERR_NO_DATA);
      } else {
        const int64_t packetRate = best / test->packetSize;
        LogPrintf("\nFinal test with bandwidth = %lldbps\n", L(best * 8));
        test->finalStartMs.store(GetMsClock());
        test->finalStarted.store(1);
        runner.RunStream(best, packetRate > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(packetRate),
                         test->finalLengthMs.load(), true);
        if (CapacityStopRequested(test)) {
          Terminated(test);
        } else if (!test->streamValid) {
          LogString("Failed to measure line capacity\n");
          Fail(test, ERR_NO_DATA);
        } else {
          const int64_t measured = test->measuredRate.load();
          test->resultRate = measured > 0 ? measured : 0;
          if (test->resultRate > 0)
            LogPrintf("Final reading: Achieved %lldKbps with loss=%0.3f%%\n",
                      L(test->resultRate / 1000), test->loss / 100.0);
          else
            LogString("Final test failed to measure bandwidth\n");
          test->qos = test->packetTimes != nullptr
                          ? ComputeQos(test->packetTimes, test->packetTimesCount, 0, 5)
                          : -1;
          LogCapacityResult(test);
          const uint32_t drops = test->dropped.wrongKey.load() + test->dropped.tooShort.load() +
                                 test->dropped.unexpected.load();
          if (drops != 0)
            LogPrintf("Datagrams dropped: %u wrong key, %u too short, %u unexpected\n",
                      test->dropped.wrongKey.load(), test->dropped.tooShort.load(),
                      test->dropped.unexpected.load());
          FinishCapacityCycles(test);
          test->finalAvailable.store(1);
          test->state.store(TEST_STATE_COMPLETE);
        }
      }
    }
  }
  CloseCapacitySocket(test);
  test->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}
