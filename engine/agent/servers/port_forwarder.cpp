#include "engine/agent/servers/port_forwarder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/agent/server_program.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

std::mutex gSettingsMutex;
ProxySettings gSettings;
std::mutex gListMutex;
ProxyForwarder* gForwarders = nullptr;

bool Stopping(const ProxyForwarder* f) { return f->stopRequest.load() != 0; }

// Sleeps ms in 100 ms steps, ending early on the stop request.
void PauseUnlessStopped(const ProxyForwarder* f, uint32_t ms) {
  for (uint32_t waited = 0; waited < ms && !Stopping(f); waited += 100) SleepMs(100);
}

int32_t BindSocket(ProxyForwarder* f, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  f->descriptor = fd;
  f->statusText.store("Binding");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(f->localAddress);
  local.sin_port = htons(f->localPort);
  while (!Stopping(f)) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      socklen_t length = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      return ntohs(local.sin_port);
    }
    if (f->udp) {
      LogPrintf("ProxyServer: bind failed on UDP port %d. Errno=%d\n", f->localPort, errno);
    } else {
      LogPrintf("ProxyServer: bind failed on TCP port %d\n", f->localPort);
    }
    PauseUnlessStopped(f, 1000);
  }
  f->status.store(PROXY_STATUS_BIND_FAILED);
  f->statusText.store("Bind failed");
  return -1;
}

// Writes every byte, waiting for room; false when the peer is gone, the forwarder stops, or no
// byte could go out for the idle time.
bool WriteAll(const ProxyForwarder* f, int fd, const char* bytes, size_t length) {
  size_t sent = 0;
  uint32_t lastProgress = GetMsClock();
  while (sent < length) {
    const ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = GetMsClock();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Stopping(f) || GetMsClock() - lastProgress >= f->idleMs) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
  }
  return true;
}

// One read from `from`, all of it written to `to`; false ends the bridge.
bool BridgeConns(const ProxyForwarder* f, int from, int to) {
  char buffer[kProxyCopyBytes];
  const ssize_t n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0 || !WriteAll(f, to, buffer, static_cast<size_t>(n))) {
    LogString("BridgeConns: Socket closed - closing connection\n");
    return false;
  }
  return true;
}

struct ProxyConnection {
  ProxyForwarder* forwarder;
  uint32_t activity;
  SocketRecord* client;
};

void* ProxyBridge(void* argument) {
  ProxyConnection* c = static_cast<ProxyConnection*>(argument);
  ProxyForwarder* f = c->forwarder;
  SocketRecord* server = TcpConnectHost(f->targetHost.c_str(), f->targetPort);
  if (server == nullptr) {
    LogPrintf("ProxyServer: failed to connect to %s\n", f->targetHost.c_str());
  } else {
    SetNoSigPipe(server->descriptor);
    SetNoSigPipe(c->client->descriptor);
    SocketSetNonBlocking(server, 0);
    SocketSetNonBlocking(c->client, 0);
    c->activity = GetMsClock();
    const int client = c->client->descriptor, upstream = server->descriptor;
    for (;;) {
      if (Stopping(f)) break;
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      const int r = poll(p, 2, 1000);
      if (r > 0) {
        if (p[0].revents != 0) {
          if (!BridgeConns(f, client, upstream)) break;
          c->activity = GetMsClock();
        }
        if (p[1].revents != 0) {
          if (!BridgeConns(f, upstream, client)) break;
          c->activity = GetMsClock();
        }
      }
      if (GetMsClock() - c->activity >= f->idleMs) {
        LogString("ProxyServer: Inactivity timeout\n");
        break;
      }
    }
    LogPrintf("ProxyServer: ending session to socket %d from %d. \n", upstream, client);
    SocketClose(server);
  }
  SocketClose(c->client);
  delete c;
  f->bridges.fetch_sub(1);
  UnregisterThreadLog();
  return nullptr;
}

void* ProxyServer(void* argument) {
  ProxyForwarder* f = static_cast<ProxyForwarder*>(argument);
  ListenPortEntry* registered = nullptr;
  const int32_t bound = BindSocket(f, SOCK_STREAM);
  if (bound < 0 && f->descriptor < 0) {
    LogString("ProxyServer: Failed to create socket\n");
    f->status.store(PROXY_STATUS_NO_SOCKET);
  } else if (bound >= 0) {
    LogPrintf("ProxyServer: active on TCP port %d\n", bound);
    if (listen(f->descriptor, 64) != 0) {
      LogString("ProxyServer: listen failed\n");
      f->status.store(PROXY_STATUS_LISTEN_FAILED);
      f->statusText.store("Listen failed");
    } else {
      registered = RegisterListenPort(f->descriptor, static_cast<uint32_t>(bound), LISTEN_PROTOCOL_TCP,
                                      f->localAddress);
      f->statusText.store("Active");
      f->boundPort.store(static_cast<uint16_t>(bound));
    }
  }
  while (!Stopping(f) && f->status.load() == PROXY_STATUS_RUNNING && f->boundPort.load() != 0) {
    pollfd p{f->descriptor, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(f->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const uint32_t from = ntohl(peer.sin_addr.s_addr);
    if (!IsProxyClientAllowed(from) || f->bridges.load() >= kProxyMaxBridges) {
      LogPrintf("ProxyServer: refused %s on TCP port %d\n", IPv4ToText(from), bound);
      close(fd);
      continue;
    }
    SetNoSigPipe(fd);
    LogPrintf("ProxyServer: Socket %d accepted from port %d\n", fd, ntohs(peer.sin_port));
    SocketRecord* client = SocketAlloc();
    ProxyConnection* c = client != nullptr ? new (std::nothrow) ProxyConnection{f, GetMsClock(), client} : nullptr;
    if (c == nullptr) {
      if (client != nullptr) {
        client->descriptor = fd;
        SocketClose(client);
      } else {
        close(fd);
      }
      continue;
    }
    client->descriptor = fd;
    client->address = peer;
    f->bridges.fetch_add(1);
    if (StartEngineThread(ProxyBridge, c, 0, nullptr) == 0) {
      f->statusText.store("Thread failed");
      f->bridges.fetch_sub(1);
      SocketClose(client);
      delete c;
    }
  }
  if (registered != nullptr) UnregisterListenPort(registered);
  if (f->descriptor >= 0) close(f->descriptor);
  f->descriptor = -1;
  f->statusText.store("Stopped");
  f->stopped.store(1);
  UnregisterThreadLog();
  f->running.store(0);
  return nullptr;
}

void* UdpProxyServer(void* argument) {
  ProxyForwarder* f = static_cast<ProxyForwarder*>(argument);
  const int32_t bound = BindSocket(f, SOCK_DGRAM);
  if (bound < 0 && f->descriptor < 0) {
    LogString("ProxyServer: Failed to create socket\n");
    f->status.store(PROXY_STATUS_NO_SOCKET);
  } else if (bound >= 0) {
    LogPrintf("ProxyServer: active on UDP port %d\n", bound);
    f->statusText.store("Active");
    f->boundPort.store(static_cast<uint16_t>(bound));
  }
  SocketRecord* upstream = nullptr;
  sockaddr_in lastSender{};
  bool haveSender = false;
  char buffer[kProxyCopyBytes];
  while (!Stopping(f) && f->status.load() == PROXY_STATUS_RUNNING && f->boundPort.load() != 0) {
    pollfd p[2] = {{f->descriptor, POLLIN, 0}, {upstream != nullptr ? upstream->descriptor : -1, POLLIN, 0}};
    if (poll(p, 2, 1000) <= 0) continue;
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(f->descriptor, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0 && IsProxyClientAllowed(ntohl(from.sin_addr.s_addr))) {
        const bool changed = !haveSender || from.sin_port != lastSender.sin_port ||
                             from.sin_addr.s_addr != lastSender.sin_addr.s_addr;
        lastSender = from;
        haveSender = true;
        if (changed || upstream == nullptr) {
          if (upstream != nullptr) SocketClose(upstream);
          upstream = UdpSocketCreate(f->targetHost.c_str(), f->targetPort, 0);
          if (upstream != nullptr) f->upstreamSockets.fetch_add(1);
        }
        if (upstream != nullptr) {
          sendto(upstream->descriptor, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&upstream->address), sizeof upstream->address);
        }
      }
    }
    if (upstream != nullptr && (p[1].revents & POLLIN)) {
      const ssize_t n = recv(upstream->descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n >= 0 && haveSender) {
        sendto(f->descriptor, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&lastSender), sizeof lastSender);
      }
    }
  }
  if (upstream != nullptr) SocketClose(upstream);
  if (f->descriptor >= 0) close(f->descriptor);
  f->descriptor = -1;
  f->statusText.store("Stopped");
  f->stopped.store(1);
  UnregisterThreadLog();
  f->running.store(0);
  return nullptr;
}

}  // namespace

void SetProxySettings(const ProxySettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = settings;
}

ProxySettings GetProxySettings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

bool ParseProxyAllowList(const char* text, std::vector<ProxyAllowed>* out) {
  if (text == nullptr || *text == '\0') return false;
  std::vector<ProxyAllowed> list;
  std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    int32_t bits = 32;
    const size_t slash = item.find('/');
    if (slash != std::string::npos) {
      if (ParseIntInRange(item.c_str() + slash + 1, &bits, 32, 0) != 1) return false;
      item.resize(slash);
    }
    uint32_t address = 0;
    if (ParseIPv4(&address, item.c_str()) != 1) return false;
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    list.push_back({address & mask, mask});
    if (end == all.size()) break;
  }
  *out = list;
  return true;
}

bool IsProxyClientAllowed(uint32_t address) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  for (const ProxyAllowed& a : gSettings.allowed)
    if ((address & a.mask) == a.address) return true;
  return false;
}

ProxyForwarder* StartForwarder(uint16_t localPort, const char* targetHost, uint16_t targetPort,
                               uint8_t udp) {
  if (targetHost == nullptr) return nullptr;
  ProxyForwarder* f = new (std::nothrow) ProxyForwarder;
  if (f == nullptr) return nullptr;
  const ProxySettings settings = GetProxySettings();
  f->localAddress = settings.bindAddress;
  f->localPort = localPort;
  f->targetHost = targetHost;
  f->targetPort = targetPort;
  f->udp = udp;
  f->idleMs = settings.idleMs;
  {
    std::lock_guard<std::mutex> lock(gListMutex);
    f->next = gForwarders;
    gForwarders = f;
  }
  if (StartEngineThread(udp ? UdpProxyServer : ProxyServer, f, 0, &f->running) == 0) {
    f->statusText.store(udp ? "UDP proxy thread failed" : "Tcp proxy thread failed");
    f->stopped.store(1);
  }
  return f;
}

int32_t StartProxyAudit(const char* server) {
  ServerRecord* record = server != nullptr ? CreateServerRecord(server) : nullptr;
  if (record == nullptr || record->host == nullptr) {
    DeleteServerRecord(record);
    return 0;
  }
  // The audit has the log to itself (the echo stays as the program set it).
  InitLogBuffer(32000);
  ResetLog(GetLogEcho(), "Proxy audit started\n");
  if (GetServerConfig(record) == 0) {
    DeleteServerRecord(record);
    return 0;
  }
  const ServerConfig& c = record->config;
  struct Port {
    const char* role;
    uint16_t local, target;
    uint8_t udp;
  };
  const Port ports[] = {
      {"http", GetProxySettings().httpPort, record->port, 0},
      {"download", c.downloadPort, c.downloadPort, 0},
      {"upload", c.uploadPort, c.uploadPort, 0},
      {"capacity", c.capacityPort, c.capacityPort, 1},
      {"voipupload", c.voipUploadPort, c.voipUploadPort, 1},
      {"voip", c.voipPort, c.voipPort, 1},
      {"sip", c.sipPort, c.sipPort, 1},
      {"sip", c.sipPort, c.sipPort, 0},
  };
  int32_t started = 0;
  for (const Port& p : ports) {
    if (p.target == 0 || (p.local == 0 && std::string(p.role) != "http")) continue;
    ProxyForwarder* f = StartForwarder(p.local, record->host, p.target, p.udp);
    if (f == nullptr) continue;
    f->role = p.role;
    ++started;
  }
  DeleteServerRecord(record);
  return started;
}

uint16_t WaitForwarderActive(ProxyForwarder* f, uint32_t waitMs) {
  const uint32_t start = GetMsClock();
  while (f->boundPort.load() == 0 && !f->stopped.load() && GetMsClock() - start < waitMs) SleepMs(10);
  return f->boundPort.load();
}

std::vector<ProxyForwarder*> ListProxyForwarders() {
  std::lock_guard<std::mutex> lock(gListMutex);
  std::vector<ProxyForwarder*> list;
  for (ProxyForwarder* f = gForwarders; f != nullptr; f = f->next) list.push_back(f);
  return list;
}

void StopProxyForwarders() {
  ProxyForwarder* list = nullptr;
  {
    std::lock_guard<std::mutex> lock(gListMutex);
    list = gForwarders;
    gForwarders = nullptr;
  }
  for (ProxyForwarder* f = list; f != nullptr; f = f->next) f->stopRequest.store(1);
  for (ProxyForwarder* f = list; f != nullptr;) {
    // Bridges see the stop within their 1 s wait.
    for (int32_t i = 0; i < 500 && (f->running.load() || f->bridges.load() > 0); ++i) SleepMs(10);
    ProxyForwarder* next = f->next;
    if (!f->running.load() && f->bridges.load() == 0) delete f;  // else left: a thread still holds it
    f = next;
  }
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class PortForwarderFamily : public ServerFamily {
 public:
  ~PortForwarderFamily() override { Stop(); }
  const char* Name() const override { return "forward"; }
  const char* Usage() const override {
    return "  --forward HOST:PORT     forward that test server's ports from the listening address\n"
           "  --forward-http-port N   local port forwarded to the server's HTTP port (default 8080)\n"
           "  --forward-allow LIST    clients served, a.b.c.d[/n],... (default 127.0.0.0/8)\n"
           "  --forward-idle-ms N     idle time before a connection is closed (default 60000)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word == "--forward") {
      if (value == nullptr || *value == '\0') return -1;
      target_ = value;
      return 2;
    }
    if (word == "--forward-http-port") {
      int32_t port = 0;
      if (!ParseServerPort(value, &port)) return -1;
      settings_.httpPort = static_cast<uint16_t>(port);
      return 2;
    }
    if (word == "--forward-allow") return ParseProxyAllowList(value, &settings_.allowed) ? 2 : -1;
    if (word == "--forward-idle-ms") {
      int32_t ms = 0;
      if (value == nullptr || ParseIntInRange(value, &ms, 3600000, 100) != 1) return -1;
      settings_.idleMs = static_cast<uint32_t>(ms);
      return 2;
    }
    return 0;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    if (target_.empty()) return true;
    uint32_t address = 0;
    if (ParseIPv4(&address, context.address.c_str()) != 1) {
      *error = "bad listening address";
      return false;
    }
    settings_.bindAddress = address;
    SetProxySettings(settings_);
    if (StartProxyAudit(target_.c_str()) == 0) {
      *error = "no configuration from " + target_;
      return false;
    }
    for (ProxyForwarder* f : ListProxyForwarders()) {
      const uint16_t port = WaitForwarderActive(f, 3000);
      if (port != 0) opened->push_back({f->role, f->udp ? "udp" : "tcp", port});
    }
    return true;
  }
  void Stop() override { StopProxyForwarders(); }

 private:
  std::string target_;
  ProxySettings settings_;
};

}  // namespace

std::unique_ptr<ServerFamily> MakePortForwarderFamily() {
  return std::make_unique<PortForwarderFamily>();
}
