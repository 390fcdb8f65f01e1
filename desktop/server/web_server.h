// The agent's local servers: a plain and a TLS instance of one class listen on the loopback
// address for the browser page, wrap every accepted connection in an HttpServerSession and
// route outgoing page messages ("Skt=<connection id>>" + message) to the right session.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/server/websocket_session.h"

class LocalWebServer {
 public:
  // Sets the fields; for TLS builds the context from the certificate and key settings;
  // starts the listener thread unless the TLS set-up failed. address: dotted IPv4 text.
  // sink: where the sessions hand page text (null: nowhere); it must outlive Stop.
  LocalWebServer(int port, bool tls, const char* address, PageMessageSink* sink = nullptr);
  ~LocalWebServer();  // stops first when Stop was not called
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;

  static void* ListenThread(void* server);
  // The listener loop; an override above 0 replaces the port first. Returns 0.
  int Listen(int portOverride);
  // Ends the listener and every session, frees the TLS context. Bounded in time: sessions
  // that do not end within a few seconds (a page command still running) are let go and
  // free themselves when their thread returns; nothing reaches the sink after Stop. Safe to
  // call twice.
  void Stop();
  // Sends the message part of an envelope to the session of its connection id:
  // 1 handled (this server's connection), 0 not this server's.
  int RouteFrame(const std::string& envelope);

  const char* StatusText() const { return status_.load(); }  // "", "Bind failed", ...
  int Result() const { return result_.load(); }
  int Port() const { return port_; }
  int BoundPort() const { return boundPort_.load(); }  // the port bound (port 0: the chosen one)
  bool IsTls() const { return tls_; }
  bool HasListener() const { return listenerStarted_; }
  size_t SessionCount();
  // After Stop: true when every session and page command had ended within the bounds.
  bool DrainedAtStop() const { return drained_; }
  // Waits up to timeoutMs for status "Active"; true when reached.
  bool WaitActive(int timeoutMs);

  static constexpr int kAcceptWaitMs = 10;
  static constexpr int kBacklog = 64;
  // How long Stop waits in all for page commands under way and session threads to end.
  static constexpr int kStopWaitMs = 4000;

 private:
  std::shared_ptr<HttpServerSession> FindByConnection(uint32_t id);
  void Reap();
  void ListenerDone();

  std::atomic<int> listenSocket_{-1};
  int port_;
  bool bound_ = false;
  bool tls_;
  std::string address_;
  std::atomic<const char*> status_{""};
  std::atomic<int> result_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> boundPort_{0};
  std::mutex sessionsLock_;
  std::list<std::shared_ptr<HttpServerSession>> sessions_;  // newest at the front
  SSL_CTX* context_ = nullptr;
  std::shared_ptr<PageSinkGate> gate_;
  bool listenerStarted_ = false;
  bool stopped_ = false;
  bool drained_ = false;
  std::mutex doneLock_;
  std::condition_variable doneSignal_;
  bool listenerDone_ = false;
};

// Initialises the TLS library and makes a server context (any TLS version); null on failure.
SSL_CTX* InitServerCTX();
// Loads the certificate and key settings (LoadTlsSettings) into the context: 1 or 0.
int LoadServerCertificate(SSL_CTX* context);
// The same with the two one-line Base64 DER texts given.
int LoadServerCertificate(SSL_CTX* context, const std::string& certificateBase64,
                          const std::string& privateKeyBase64);
// Logs "%s failed\n" with name and prints the TLS error queue to standard error.
void LogTlsFailure(const char* name);

// Kept with the server (no caller): sums n bytes into an unsigned 32-bit value, and closes
// a descriptor field, setting it to -1.
uint32_t SumBytes(const void* bytes, int n);
void CloseDescriptor(int& fd);
