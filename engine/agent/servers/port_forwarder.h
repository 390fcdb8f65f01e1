// The port forwarder (proxy audit): listens on a test server's ports itself, on one configured
// local address, and forwards every TCP connection and UDP datagram that arrives there to the
// same port of the real server, and the answers back.
//
// Safe form: it binds only the configured address (127.0.0.1 by default), serves only clients
// in the allowed list (loopback by default), forwards only the server's eight test ports, holds
// at most kProxyMaxBridges connections per forwarder, and a bridge writes every byte it read or
// closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr int32_t kProxyMaxBridges = 64;
// One read of a bridge, also a whole UDP datagram: small copies cost most of the loopback rate.
constexpr int32_t kProxyCopyBytes = 65536;
constexpr uint32_t kProxyDefaultIdleMs = 60000;
constexpr uint16_t kProxyDefaultHttpPort = 8080;

struct ProxyAllowed {
  uint32_t address;  // host order
  uint32_t mask;
};

struct ProxySettings {
  uint32_t bindAddress = 0x7F000001;  // host order
  std::vector<ProxyAllowed> allowed = {{0x7F000000, 0xFF000000}};
  uint32_t idleMs = kProxyDefaultIdleMs;
  uint16_t httpPort = kProxyDefaultHttpPort;
};

void SetProxySettings(const ProxySettings& settings);
ProxySettings GetProxySettings();
// "a.b.c.d" or "a.b.c.d/n", ',' separated; false (nothing stored) for anything else.
bool ParseProxyAllowList(const char* text, std::vector<ProxyAllowed>* out);
bool IsProxyClientAllowed(uint32_t address);

constexpr int32_t PROXY_STATUS_RUNNING = 0;
constexpr int32_t PROXY_STATUS_NO_SOCKET = -2;
constexpr int32_t PROXY_STATUS_BIND_FAILED = -3;
constexpr int32_t PROXY_STATUS_LISTEN_FAILED = -4;

struct ProxyForwarder {
  ProxyForwarder* next = nullptr;
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  std::string targetHost;
  uint16_t targetPort = 0;
  uint8_t udp = 0;
  std::string role;  // "http", "download", ... (the audit's names)
  std::atomic<int32_t> status{0};
  std::atomic<uint8_t> stopRequest{0};
  std::atomic<uint8_t> stopped{0};
  std::atomic<uint8_t> running{0};
  std::atomic<const char*> statusText{"Binding"};
  std::atomic<uint16_t> boundPort{0};
  std::atomic<int32_t> bridges{0};
  std::atomic<uint32_t> upstreamSockets{0};  // UDP: upstream sockets made so far
  int32_t descriptor = -1;
  uint32_t idleMs = kProxyDefaultIdleMs;
};

// Makes a forwarder on the configured address (localPort 0: any port) and starts its thread;
// the forwarder (kept in the process-wide list), or null.
ProxyForwarder* StartForwarder(uint16_t localPort, const char* targetHost, uint16_t targetPort,
                               uint8_t udp);
// The server's configuration, then its forwarders (TCP http port to the server's own port, TCP
// download, TCP upload, UDP capacity, UDP VoIP upload, UDP VoIP, UDP SIP, TCP SIP; ports the
// server does not announce are left out). Restarts the shared log. The forwarders started; 0
// when the server or its configuration cannot be had.
int32_t StartProxyAudit(const char* server);
// Waits until the forwarder listens (its port) or waitMs pass (0).
uint16_t WaitForwarderActive(ProxyForwarder* forwarder, uint32_t waitMs);
// Stops every forwarder and its connections, and frees them.
void StopProxyForwarders();
// The forwarders of the list, newest first (valid until StopProxyForwarders).
std::vector<ProxyForwarder*> ListProxyForwarders();
