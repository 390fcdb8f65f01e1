#include "engine/agent/servers/firewall_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/measure/firewall_probe.h"
#include "engine/measure/firewall_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

std::mutex g_lock;                       // the firewall mutex
ListenPortEntry* g_listeners = nullptr;  // the ports the responder opened
int32_t g_listenerCount = 0;
ProbeAnswer* g_globalAnswers = nullptr;  // answers of probes that reached the other servers
int32_t g_pendingAnswers = 0;            // on every list
bool g_running = false;                  // the responder thread runs (changed under the mutex)
std::atomic<uint8_t> g_stop{0};          // StopFirewallResponder asks the thread to end
std::atomic<int32_t> g_waitingWorkers{0};
constexpr uint32_t kListenerSendEveryMs = 1000;
constexpr int32_t kWorkerMaxWaitSteps = 120;  // 1000 ms each

void* FirewallResponderRun(void*);

// With the mutex held: starts the responder thread unless it runs.
void EnsureRunning() {
  if (g_running) return;
  g_stop.store(0);
  g_running = true;
  if (StartEngineThread(FirewallResponderRun, nullptr, 0, nullptr) == 0) g_running = false;
}

int32_t CountAnswers(const ProbeAnswer* list) {
  int32_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

ProbeAnswer** ListenerAnswers(ListenPortEntry* entry) {
  return reinterpret_cast<ProbeAnswer**>(&entry->attached);
}

void CloseListener(ListenPortEntry* entry) {
  g_pendingAnswers -= CountAnswers(*ListenerAnswers(entry));
  if (entry->descriptor >= 0) close(entry->descriptor);
  ListenPortListRemove(&g_listeners, entry);
  --g_listenerCount;
}

void SendDue(ProbeAnswer** list) {
  const uint32_t now = GetMsClock();
  ProbeAnswer** at = list;
  while (*at != nullptr) {
    ProbeAnswer* answer = *at;
    if (now - answer->created < answer->delayMs) {
      at = &answer->next;
      continue;
    }
    char text[40];
    const int n = snprintf(text, sizeof text, "test,%d,%d", answer->a, answer->b);
    sendto(answer->descriptor, text, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&answer->client), sizeof answer->client);
    *at = answer->next;
    free(answer);
    --g_pendingAnswers;
  }
}

void FreeAnswers(ProbeAnswer** list) {
  while (*list != nullptr) {
    ProbeAnswer* next = (*list)->next;
    free(*list);
    *list = next;
    --g_pendingAnswers;
  }
}

// With the mutex held: one readable listener.
void Serve(ListenPortEntry* entry) {
  entry->lastActivity = GetMsClock();
  if (entry->protocol == LISTEN_PROTOCOL_TCP) {
    const int fd = accept4(entry->descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    entry->lastActivity = GetMsClock();
    return;
  }
  uint8_t buffer[kProbeMaxText];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(entry->descriptor, buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) return;
  sendto(entry->descriptor, buffer, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&from), fromLength);
  if (n >= 10) {
    ScheduleProbeAnswer(ListenerAnswers(entry), entry->descriptor, &from, buffer,
                        static_cast<int32_t>(n));
  }
}

void* FirewallResponderRun(void*) {
  uint32_t lastListenerSend = GetMsClock();
  std::vector<pollfd> polls;
  std::vector<ListenPortEntry*> entries;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      // Cleared together with the emptiness check, so that a request meanwhile either sees
      // the thread running or starts a new one.
      if (g_stop.load() || (g_listeners == nullptr && g_globalAnswers == nullptr)) {
        g_running = false;
        break;
      }
      polls.clear();
      entries.clear();
      for (ListenPortEntry* e = g_listeners; e != nullptr; e = e->next) {
        polls.push_back(pollfd{e->descriptor, POLLIN, 0});
        entries.push_back(e);
      }
    }
    // Only this thread removes listeners, so the entries polled stay valid until it does.
    if (!polls.empty())
      poll(polls.data(), polls.size(), 100);
    else
      SleepMs(100);
    std::lock_guard<std::mutex> guard(g_lock);
    const uint32_t now = GetMsClock();
    const bool sendListeners = now - lastListenerSend >= kListenerSendEveryMs;
    if (sendListeners) lastListenerSend = now;
    for (size_t i = 0; i < entries.size(); ++i) {
      ListenPortEntry* e = entries[i];
      if ((polls[i].revents & (POLLIN | POLLERR)) != 0) {
        Serve(e);
      } else if (e->idleTimeoutMs > 0 &&
                 GetMsClock() - e->lastActivity > static_cast<uint32_t>(e->idleTimeoutMs)) {
        CloseListener(e);
        continue;
      }
      if (sendListeners) SendDue(ListenerAnswers(e));
    }
    SendDue(&g_globalAnswers);
  }
  UnregisterThreadLog();
  return nullptr;
}

uint32_t LocalAddressOf(int32_t fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohl(local.sin_addr.s_addr);
}

// With the mutex held: opens the port (or finds it open); null, or the error word.
const char* OpenLocked(int32_t port, uint8_t udp, uint32_t ip, uint32_t localAddress,
                       int32_t idleMs) {
  if (port < 1 || port > 65535) return "NOTPERMITTED";
  const uint32_t protocol = udp ? LISTEN_PROTOCOL_UDP : LISTEN_PROTOCOL_TCP;
  ListenPortEntry found{};
  if (FindListenPort(static_cast<uint32_t>(port), protocol, ip, &found)) return nullptr;
  if (ListenPortListFind(&g_listeners, static_cast<uint32_t>(port), protocol, ip) != nullptr) {
    return nullptr;
  }
  // The asked address, else the address the request came in on, else any.
  int32_t fd = -1;
  const char* error = nullptr;
  const uint32_t tries[3] = {ip, localAddress, 0};
  for (int32_t i = 0; i < 3 && fd < 0; ++i) {
    if (i < 2 && tries[i] == 0) continue;
    const char* failed = BindFirewallPort(tries[i], port, udp, &fd);
    if (failed != nullptr) error = failed;
  }
  if (fd < 0) return error != nullptr ? error : "BINDERR";
  if (!udp) {
    if (listen(fd, 64) != 0) {
      close(fd);
      return "LISTENERR";
    }
    SetNoSigPipe(fd);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  if (ListenPortListAdd(&g_listeners, fd, static_cast<uint32_t>(port), protocol, ip, idleMs) ==
      nullptr) {
    close(fd);
    return "NOMEM";
  }
  ++g_listenerCount;
  EnsureRunning();
  return nullptr;
}

int32_t WriteReply(char* reply, const char* error) {
  if (reply == nullptr) return 0;
  const int n = error == nullptr ? snprintf(reply, kFirewallReplySize, "status=ok")
                                 : snprintf(reply, kFirewallReplySize, "status=error\nerror=%s", error);
  return n < 0 ? 0 : n < kFirewallReplySize ? n : kFirewallReplySize - 1;
}

// A decimal number that fits in an i32, else the fallback.
int32_t Decimal(const char* text, int32_t fallback) {
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

struct WorkerJob {
  char* query;
  void* slot;
  uint32_t localAddress;
  OpenPortAnswerFn answer;
};

void* OpenPortWorker(void* argument) {
  WorkerJob* job = static_cast<WorkerJob*>(argument);
  for (int32_t step = 0; step < kWorkerMaxWaitSteps && GetFirewallListenerCount() >= kFirewallMaxListeners;
       ++step) {
    SleepMs(1000);
  }
  char reply[kFirewallReplySize];
  int32_t length = 0;
  if (GetFirewallListenerCount() >= kFirewallMaxListeners) {
    free(job->query);
    length = WriteReply(reply, "BUSY");
  } else {
    length = OpenFirewallPort(job->query, reply, job->localAddress);
  }
  if (job->answer != nullptr) job->answer(job->slot, reply, length);
  g_waitingWorkers.fetch_sub(1);
  delete job;
  UnregisterThreadLog();
  return nullptr;
}

}  // namespace

void LockFirewallResponder() { g_lock.lock(); }
void UnlockFirewallResponder() { g_lock.unlock(); }

int32_t OpenFirewallPort(char* query, char* reply, uint32_t localAddress) {
  if (query == nullptr) return WriteReply(reply, nullptr);
  static const char* const kNames[] = {"port", "threadtimeout", "prot", "ip", nullptr};
  int32_t port = 0, timeout = 0;
  uint8_t udp = 0;
  uint32_t ip = 0;
  char* cursor = query;
  for (int32_t guard = 0; cursor != nullptr && *cursor != 0 && guard < 64; ++guard) {
    char* value = nullptr;
    switch (NextQueryParam(&cursor, kNames, &value)) {
      case 0: port = Decimal(value, 0); break;
      case 1: timeout = Decimal(value, 0); break;
      case 2: udp = value != nullptr && strcasecmp(value, "udp") == 0 ? 1 : 0; break;
      case 3:
        if (value == nullptr || ParseIPv4(&ip, value) == 0) ip = 0;
        break;
      default: break;
    }
  }
  free(query);
  if (timeout < 1) timeout = kFirewallDefaultIdleMs;
  if (timeout > kFirewallMaxThreadTimeoutMs) timeout = kFirewallMaxThreadTimeoutMs;
  const char* error = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    error = OpenLocked(port, udp, ip, localAddress, timeout);
  }
  if (error != nullptr) LogPrintf("Firewall port %d not opened: %s\n", port, error);
  return WriteReply(reply, error);
}

const char* OpenFirewallPortFor(int32_t port, uint8_t udp, uint32_t address, int32_t idleMs) {
  std::lock_guard<std::mutex> guard(g_lock);
  return OpenLocked(port, udp, address, 0, idleMs < 0 ? 0 : idleMs);
}

int32_t HandleOpenPortRequest(void* slot, int32_t connectionFd, const char* query, char* reply,
                              int32_t* replyLength, OpenPortAnswerFn answer) {
  char* copy = query != nullptr ? strdup(query) : nullptr;
  const uint32_t local = LocalAddressOf(connectionFd);
  if (GetFirewallListenerCount() < kFirewallMaxListeners) {
    const int32_t n = OpenFirewallPort(copy, reply, local);
    if (replyLength != nullptr) *replyLength = n;
    return 0;
  }
  if (g_waitingWorkers.fetch_add(1) >= kFirewallMaxWaitingWorkers) {
    g_waitingWorkers.fetch_sub(1);
    free(copy);
    const int32_t n = WriteReply(reply, "BUSY");
    if (replyLength != nullptr) *replyLength = n;
    return 0;
  }
  WorkerJob* job = new WorkerJob{copy, slot, local, answer};
  if (StartEngineThread(OpenPortWorker, job, 0, nullptr) == 0) {
    g_waitingWorkers.fetch_sub(1);
    free(copy);
    delete job;
    if (answer != nullptr) answer(slot, nullptr, 0);  // released without a reply
  }
  return 1;
}

int32_t ScheduleProbeAnswer(ProbeAnswer** list, int32_t descriptor, const sockaddr_in* client,
                            const uint8_t* text, int32_t length) {
  if (list == nullptr || client == nullptr) return 0;
  TimedProbe probe{};
  if (!ParseTimedProbe(text, length, &probe)) return 0;
  if (probe.delayMs > kFirewallMaxDelayMs || g_pendingAnswers >= kFirewallMaxPendingAnswers) return 0;
  ProbeAnswer* answer = static_cast<ProbeAnswer*>(calloc(1, sizeof(ProbeAnswer)));
  if (answer == nullptr) return 0;
  answer->client = *client;
  answer->descriptor = descriptor;
  answer->a = probe.a;
  answer->b = probe.b;
  answer->delayMs = probe.delayMs;
  answer->created = GetMsClock();
  answer->next = *list;
  *list = answer;
  ++g_pendingAnswers;
  EnsureRunning();
  return 1;
}

void SendDueProbeAnswers(ListenPortEntry* listener) {
  SendDue(listener != nullptr ? ListenerAnswers(listener) : &g_globalAnswers);
}

int32_t FirewallProbeHook(const ServerPeer* peer, const uint8_t* datagram, int32_t length) {
  if (peer == nullptr || datagram == nullptr || length < 4 || memcmp(datagram, "test", 4) != 0) {
    return 0;
  }
  SendToPeer(peer, datagram, length);
  if (length >= 10 && peer->socket != nullptr) {
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(peer->peerAddress);
    client.sin_port = htons(peer->peerPort);
    std::lock_guard<std::mutex> guard(g_lock);
    ScheduleProbeAnswer(&g_globalAnswers, peer->socket->descriptor, &client, datagram, length);
  }
  return 1;
}

void PurgeProbeAnswers(int32_t descriptor) {
  std::lock_guard<std::mutex> guard(g_lock);
  ProbeAnswer** at = &g_globalAnswers;
  while (*at != nullptr) {
    ProbeAnswer* answer = *at;
    if (answer->descriptor != descriptor) {
      at = &answer->next;
      continue;
    }
    *at = answer->next;
    free(answer);
    --g_pendingAnswers;
  }
}

void StopFirewallResponder() {
  g_stop.store(1);
  // The thread sees the flag within one poll pass; bounded wait.
  for (int i = 0; i < 300 && IsFirewallResponderRunning(); ++i) SleepMs(10);
  std::lock_guard<std::mutex> guard(g_lock);
  while (g_listeners != nullptr) CloseListener(g_listeners);
  FreeAnswers(&g_globalAnswers);
  g_pendingAnswers = 0;
  g_listenerCount = 0;
  g_stop.store(0);
}

int32_t GetFirewallListenerCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_listenerCount;
}

int32_t GetPendingProbeAnswerCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_pendingAnswers;
}

int32_t IsFirewallResponderRunning() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_running ? 1 : 0;
}

// ---- In the server program ----------------------------------------------------------------------


namespace {

constexpr int32_t kOpenPortsMax = 4096;  // ports one --open-ports list may open

struct PortSpan {
  uint8_t udp;
  int32_t first, last;
};

// "tcp:A-B,udp:C-D,tcp:E": false for anything else, or more than kOpenPortsMax ports.
bool ParseOpenPorts(const std::string& text, std::vector<PortSpan>* out) {
  int64_t total = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    PortSpan span{};
    std::string ports;
    if (item.compare(0, 4, "tcp:") == 0) {
      span.udp = 0;
    } else if (item.compare(0, 4, "udp:") == 0) {
      span.udp = 1;
    } else {
      return false;
    }
    ports = item.substr(4);
    const size_t dash = ports.find('-');
    int32_t a = 0, b = 0;
    if (!ParseServerPort(ports.substr(0, dash).c_str(), &a)) return false;
    if (dash == std::string::npos) {
      b = a;
    } else if (!ParseServerPort(ports.substr(dash + 1).c_str(), &b)) {
      return false;
    }
    if (a < 1 || b < a) return false;
    total += b - a + 1;
    if (total > kOpenPortsMax) return false;
    span.first = a;
    span.last = b;
    out->push_back(span);
  }
  return !out->empty();
}

class FirewallFamily : public ServerFamily {
 public:
  ~FirewallFamily() override { Stop(); }
  const char* Name() const override { return "firewall"; }
  const char* Usage() const override {
    return "  --open-ports LIST   firewall responder ports kept open, e.g. tcp:5000-5009,udp:6000\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word != "--open-ports") return 0;
    if (value == nullptr) return -1;
    std::vector<PortSpan> spans;
    if (!ParseOpenPorts(value, &spans)) return -1;
    spans_.insert(spans_.end(), spans.begin(), spans.end());
    return 2;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    uint32_t address = 0;
    if (ParseIPv4(&address, context.address.c_str()) == 0) address = 0;
    for (const PortSpan& span : spans_) {
      for (int32_t port = span.first; port <= span.last; ++port) {
        if (const char* why = OpenFirewallPortFor(port, span.udp, address, 0)) {
          *error = std::string("cannot open ") + (span.udp ? "udp" : "tcp") + " port " +
                   std::to_string(port) + ": " + why;
          return false;
        }
        started_ = true;
        opened->push_back({"open", span.udp ? "udp" : "tcp", static_cast<uint16_t>(port)});
      }
    }
    return true;
  }
  void Stop() override {
    if (started_) StopFirewallResponder();
    started_ = false;
  }

 private:
  std::vector<PortSpan> spans_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeFirewallFamily() { return std::make_unique<FirewallFamily>(); }
