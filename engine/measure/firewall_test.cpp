// The firewall test's run: the open-port requests, the probes and the posting of each range.
#include "engine/measure/firewall_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/measure/firewall_probe.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

int32_t FirewallReportReply(const char* body, int32_t length, void* argument, HttpRequest* request);

namespace {

constexpr int32_t kOpenPortReplyKept = 256;  // bytes of the open-port reply kept and logged
constexpr int32_t kOpenPortPathSize = 140;
constexpr uint32_t kOpenPortTimeoutMs = 10000;
constexpr uint32_t kOpenPortMaxBody = 4096;

bool Stopping(const FirewallTestHandle* h) {
  return h->head.stopRequest.load() != 0 || IsStopAllSet() != 0;
}

int32_t Elapsed(uint32_t since) { return static_cast<int32_t>(GetMsClock() - since); }

struct OpenPortReply {
  std::string body;
};

int32_t KeepOpenPortReply(const char* data, int32_t length, void* argument, HttpRequest*) {
  OpenPortReply* reply = static_cast<OpenPortReply*>(argument);
  if (reply == nullptr || data == nullptr || length <= 0) return 0;
  const int32_t room = kOpenPortReplyKept - static_cast<int32_t>(reply->body.size());
  if (room > 0) reply->body.append(data, static_cast<size_t>(length < room ? length : room));
  return 0;
}

// The open-port request of one port; true when the server answered "status=ok".
bool RequestOpenPort(FirewallTestHandle* h, const FirewallPortRange* r, int32_t port,
                     uint32_t timeoutMs, bool check) {
  LogPrintf("Sending open firewall %s port %d to %s\n", r->udp ? "udp" : "tcp", port,
            h->testServer->host != nullptr ? h->testServer->host : "");
  uint32_t threadTimeout = timeoutMs + (check ? kFirewallCheckExtraMs : 0);
  if (threadTimeout == 0) threadTimeout = 5000;
  char path[kOpenPortPathSize];
  if (FormatOpenPortPath(path, sizeof path, port, threadTimeout, r->udp, h->serverAddressText,
                         r->token) == 0) {
    return false;
  }
  OpenPortReply reply;
  // A whole-body GET as HttpGetWhole, but bounded per port: a server that accepts and never
  // answers would otherwise hold every port of the list for the client's full minute.
  const int32_t status = HttpGetEx(h->testServer->host, h->testServer->port, path,
                                   KeepOpenPortReply, &reply, 1, nullptr, kOpenPortTimeoutMs,
                                   kOpenPortMaxBody);
  if (status != 200) {
    LogString("Open firewall test port failed\n");
    return false;
  }
  LogPrintf("Open firewall test port: %s\n", reply.body.c_str());
  return IsOpenPortReplyOk(reply.body.data(), static_cast<int32_t>(reply.body.size())) != 0;
}

// A socket of the engine's local endpoint, non-blocking; -1 when none could be made.
int OpenProbeSocket(int type) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (GetLocalEndpoint() != 0) BindToLocalEndpoint(fd);
  return fd;
}

sockaddr_in Destination(uint32_t address, int32_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(static_cast<uint16_t>(port));
  return to;
}

void LogTimes(const int32_t* times, int32_t probes) {
  for (int32_t k = 0; k < probes; ++k) {
    if (times[k] >= 0)
      LogPrintf(" %dms\n", times[k]);
    else
      LogString(" --\n");
  }
}

// The first wait for answers: the range's time-out when it is 1 to 9999 ms, else 2000.
int32_t FirstWait(const FirewallPortRange* r) {
  return r->timeoutMs >= 1 && r->timeoutMs <= static_cast<uint32_t>(kFirewallFirstWaitLimitMs)
             ? static_cast<int32_t>(r->timeoutMs)
             : kFirewallDefaultTimeoutMs;
}

void ProbeUdp(FirewallTestHandle* h, FirewallPortRange* r, int32_t port, uint32_t address,
              int32_t* times, uint32_t timeoutMs, bool check) {
  const int32_t probes = r->probes;
  int32_t wait = FirstWait(r);
  const int fd = OpenProbeSocket(SOCK_DGRAM);
  const sockaddr_in to = Destination(address, port);
  // Connected: only the probed host and port can answer, and an ICMP refusal shows as
  // ECONNREFUSED instead of passing for an answer.
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    LogString("Failed to create UDP socket for SIP test\n");
    return;
  }
  std::vector<uint32_t> sent(static_cast<size_t>(probes), 0);
  for (int32_t k = 0; k < probes; ++k) {
    char payload[64];
    const int32_t n = FormatProbe(payload, sizeof payload, check ? 1 : 0, k, r->token,
                                  static_cast<uint32_t>(r->timeoutMs));
    sent[static_cast<size_t>(k)] = GetMsClock();
    send(fd, payload, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
  int32_t answers = 0;
  bool refused = false;
  uint32_t begin = GetMsClock();
  while (answers < probes && !refused && !Stopping(h)) {
    const int32_t left = wait - Elapsed(begin);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left < 10 ? left : 10) <= 0) continue;
    // Everything queued is taken now; each datagram is one answer.
    while (answers < probes) {
      uint8_t buffer[kProbeMaxText + 1];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ECONNREFUSED) refused = true;  // a definite no
        break;
      }
      const uint32_t now = GetMsClock();
      if (!check) times[answers] = static_cast<int32_t>(now - sent[static_cast<size_t>(answers)]);
      if (answers == 0) {
        begin = now;
        wait = kFirewallAfterAnswerMs;
      }
      ++answers;
    }
  }
  LogPrintf("FirewallTest: to UDP port %d on %s\n", port, h->serverAddressText);
  h->probesDone.fetch_add(static_cast<uint64_t>(probes));
  if (answers > 0 && check) {
    LogString("Performing firewall timeout check...\n");
    // Only the delayed "test,<i>,<token>" passes: a late echo of the probe itself does not.
    bool passed = false;
    const uint32_t start = GetMsClock();
    const int32_t limit = static_cast<int32_t>(timeoutMs) + kFirewallCheckExtraMs;
    while (!passed && !Stopping(h)) {
      const int32_t left = limit - Elapsed(start);
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left < 100 ? left : 100) <= 0) continue;
      uint8_t buffer[kProbeMaxText + 1];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ECONNREFUSED) break;
        continue;
      }
      if (IsDelayedProbeAnswer(buffer, static_cast<int32_t>(n), r->token, probes)) {
        times[0] = static_cast<int32_t>(GetMsClock() - sent[0]);
        passed = true;
      }
    }
    LogString(passed ? "Passed\n" : "Failed\n");
  }
  LogTimes(times, probes);
  close(fd);
}

void ProbeTcp(FirewallTestHandle* h, FirewallPortRange* r, int32_t port, uint32_t address,
              int32_t* times) {
  const int32_t probes = r->probes;
  int32_t wait = FirstWait(r);
  const sockaddr_in to = Destination(address, port);
  std::vector<int> fds(static_cast<size_t>(probes), -1);
  std::vector<uint32_t> sent(static_cast<size_t>(probes), 0);
  std::vector<uint8_t> done(static_cast<size_t>(probes), 0);  // the probe has its outcome
  int32_t outcomes = 0;
  bool answered = false;
  for (int32_t k = 0; k < probes; ++k) {
    const size_t i = static_cast<size_t>(k);
    fds[i] = OpenProbeSocket(SOCK_STREAM);
    sent[i] = GetMsClock();
    if (fds[i] < 0) {
      done[i] = 1;
      ++outcomes;
      continue;
    }
    if (connect(fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      times[k] = static_cast<int32_t>(GetMsClock() - sent[i]);
      done[i] = 1;
      ++outcomes;
      answered = true;
    } else if (errno != EINPROGRESS) {
      done[i] = 1;  // refused at once
      ++outcomes;
    }
  }
  uint32_t t0 = GetMsClock();
  if (answered) wait = kFirewallAfterAnswerMs;
  std::vector<pollfd> polls;
  std::vector<size_t> which;
  while (outcomes < probes && !Stopping(h)) {
    const int32_t left = wait - Elapsed(t0);
    if (left <= 0) break;
    polls.clear();
    which.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polls.push_back(pollfd{fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    if (poll(polls.data(), polls.size(), left < 100 ? left : 100) <= 0) continue;
    const uint32_t now = GetMsClock();
    for (size_t j = 0; j < polls.size(); ++j) {
      if (polls[j].revents == 0) continue;
      const size_t i = which[j];
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      // Writable alone is no answer: a refused attempt is writable too.
      if (error == 0) {
        times[i] = static_cast<int32_t>(now - sent[i]);
        if (!answered) {
          answered = true;
          wait = kFirewallAfterAnswerMs;
          t0 = now;
        }
      }
      done[i] = 1;
      ++outcomes;
    }
  }
  LogPrintf("FirewallTest: to TCP port %d on %s\n", port, IPv4ToText(address));
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  LogTimes(times, probes);
  h->probesDone.fetch_add(static_cast<uint64_t>(probes));
}

// Tests one port; true when any probe answered.
bool TestPort(FirewallTestHandle* h, FirewallPortRange* r, int32_t port, int32_t* times) {
  const uint32_t timeoutMs = r->timeoutMs >= 1 ? r->timeoutMs : h->fallbackTimeoutMs;
  const bool check = r->timeoutCheck != 0 || h->timeoutCheck != 0;
  r->token = GetMsClock() % 100000;
  if (r->targetHost == nullptr && !RequestOpenPort(h, r, port, timeoutMs, check)) return false;
  uint32_t address = h->serverAddress;
  if (r->targetHost != nullptr) {
    address = ResolveHostIPv4(r->targetHost);
    if (address == 0) {
      LogPrintf("Cannot resolve %s\n", r->targetHost);
      return false;
    }
  }
  if (r->probes <= 0 || times == nullptr) return false;
  if (r->udp)
    ProbeUdp(h, r, port, address, times, timeoutMs, r->timeoutCheck != 0);
  else
    ProbeTcp(h, r, port, address, times);
  for (int32_t k = 0; k < r->probes; ++k)
    if (times[k] >= 0) return true;
  return false;
}

void TestRange(FirewallTestHandle* h, FirewallPortRange* r) {
  h->currentRange = r;
  const int64_t ports = static_cast<int64_t>(r->lastPort) - r->firstPort + 1;
  const int64_t count = ports > 0 && r->probes > 0 ? ports * r->probes : 0;
  bool arrayFailed = false;
  if (count > 0) {
    r->answerTimes = static_cast<int32_t*>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
    if (r->answerTimes == nullptr) {
      arrayFailed = true;
    } else {
      for (int64_t i = 0; i < count; ++i) r->answerTimes[i] = -1;
      r->answerCount = count;
    }
  }
  BeginTestLog();
  for (int64_t i = 0; i < ports && !arrayFailed && !Stopping(h); ++i) {
    const int32_t port = static_cast<int32_t>(r->firstPort + i);
    if (port < 1 || port > 65535) continue;
    int32_t* times = r->answerTimes != nullptr ? r->answerTimes + i * r->probes : nullptr;
    if (TestPort(h, r, port, times)) {
      ++r->open;
      h->openPorts.fetch_add(1);
    } else {
      ++r->blocked;
      h->blockedPorts.fetch_add(1);
    }
  }
  BuildBlockedList(r);
  if (r->blockedText != nullptr && r->blockedLength > 0)
    LogPrintf("Blocked ports: %s\n", r->blockedText);
  else
    LogString("No blocked ports\n");
  if (!Stopping(h) && h->reportServer != nullptr) {
    PostTestReport(h->reportServer, "firewall", FirewallReportContent, FirewallReportReply, h,
                   h->taskContext);
  }
}

char* JoinBlocked(const FirewallTestHandle* h, uint8_t udp) {
  std::string joined;
  for (const FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) {
    if (r->udp == udp && r->blockedText != nullptr) joined += r->blockedText;
  }
  return strdup(joined.c_str());
}

void RunFirewallTest(FirewallTestHandle* h) {
  const char* host = h->testServer != nullptr ? h->testServer->host : nullptr;
  h->serverAddress = ResolveHostIPv4(host);
  if (h->serverAddress == 0) {
    SetLastEngineError(ERR_SERVER_UNREACHABLE);
    h->state.store(TEST_STATE_FAILED);
    return;
  }
  snprintf(h->serverAddressText, sizeof h->serverAddressText, "%s", IPv4ToText(h->serverAddress));
  h->state.store(TEST_STATE_TESTING);
  for (FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) {
    if (Stopping(h) || h->state.load() != TEST_STATE_TESTING) break;
    TestRange(h, r);
    if (h->head.stopRequest.load() != 0) {
      h->state.store(TEST_STATE_TERMINATED);
      return;
    }
  }
  if (Stopping(h)) {
    h->state.store(TEST_STATE_TERMINATED);
    return;
  }
  if (h->state.load() == TEST_STATE_TESTING) {
    h->udpBlockedText = JoinBlocked(h, 1);
    h->tcpBlockedText = JoinBlocked(h, 0);
    h->state.store(TEST_STATE_COMPLETE);
  }
}

}  // namespace

void* FirewallTestMain(void* argument) {
  FirewallTestHandle* h = static_cast<FirewallTestHandle*>(argument);
  RunFirewallTest(h);
  h->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}
