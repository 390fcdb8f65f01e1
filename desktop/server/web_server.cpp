#include "desktop/server/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/server/tls_settings.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/codec.h"
#include "desktop/support/sockets.h"
#include "desktop/support/support.h"

namespace {

void SleepMsLocal(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int MsLeftUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

constexpr int kMaxAcceptsPerPass = 64;  // a flood of connects cannot starve reaping and stop

std::string ErrorText(int error) {
  char text[128];
  text[0] = '\0';
  // GNU strerror_r returns the text (maybe not in the buffer).
  const char* s = strerror_r(error, text, sizeof text);
  return s != nullptr ? s : text;
}

}  // namespace

// ---- TLS context ----

void LogTlsFailure(const char* name) {
  DebugLog("%s failed\n", name);
  ERR_print_errors_fp(stderr);
}

SSL_CTX* InitServerCTX() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) LogTlsFailure("InitServerCTX");
  return context;
}

int LoadServerCertificate(SSL_CTX* context, const std::string& certificateBase64,
                          const std::string& privateKeyBase64) {
  if (context == nullptr) return 0;
  int result = 0;
  std::vector<unsigned char> certificate(
      static_cast<size_t>(Base64DecodedLength(certificateBase64.c_str())) + 100);
  const int certificateLength = Base64Decode(certificate.data(), certificateBase64.c_str());
  if (SSL_CTX_use_certificate_ASN1(context, certificateLength, certificate.data()) < 1) {
    LogTlsFailure("SSL_CTX_use_certificate");
  } else {
    std::vector<unsigned char> key(
        static_cast<size_t>(Base64DecodedLength(privateKeyBase64.c_str())) + 10);
    const int keyLength = Base64Decode(key.data(), privateKeyBase64.c_str());
    if (SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, context, key.data(), keyLength) < 1) {
      LogTlsFailure("SSL_CTX_use_PrivateKey_ASN1");
    } else {
      result = 1;
    }
    OPENSSL_cleanse(key.data(), key.size());
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    LogTlsFailure("SSL_CTX_check_private_key");
    return 0;
  }
  return result;
}

int LoadServerCertificate(SSL_CTX* context) {
  TlsKeyPair pair;
  std::string why;
  if (!LoadTlsSettings(pair, &why)) {
    DebugLog("TLS certificate and key not available: %s\n", why.c_str());
    return 0;
  }
  const int result = LoadServerCertificate(context, pair.certificateBase64, pair.privateKeyBase64);
  OPENSSL_cleanse(pair.privateKeyBase64.data(), pair.privateKeyBase64.size());
  return result;
}

uint32_t SumBytes(const void* bytes, int n) {
  uint32_t sum = 0;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (int i = 0; p != nullptr && i < n; ++i) sum += p[i];
  return sum;
}

void CloseDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- LocalWebServer ----

LocalWebServer::LocalWebServer(int port, bool tls, const char* address, PageMessageSink* sink)
    : port_(port),
      tls_(tls),
      address_(address != nullptr ? address : ""),
      gate_(std::make_shared<PageSinkGate>(sink)) {
  if (tls_) {
    DebugLog("IP Address to listen on is %s\n", address_.c_str());
    DebugLog("Initialize SSL\n");
    context_ = InitServerCTX();
    if (context_ != nullptr && LoadServerCertificate(context_) == 1) {
      DebugLog("SSL Success\n");
    } else {
      DebugLog("SSL Failed to init\n");
      return;
    }
  }
  listenerStarted_ = StartDetachedThread(&LocalWebServer::ListenThread, this) == 1;
}

LocalWebServer::~LocalWebServer() { Stop(); }

void* LocalWebServer::ListenThread(void* server) {
  LocalWebServer* self = static_cast<LocalWebServer*>(server);
  try {
    self->Listen(0);
  } catch (...) {
    DebugLog("WebServer: listener failed\n");
  }
  OPENSSL_thread_stop();  // its TLS-library state (SSL_new runs here), before Stop returns
  self->ListenerDone();  // the thread's last use of the server
  return nullptr;
}

void LocalWebServer::ListenerDone() {
  std::lock_guard<std::mutex> guard(doneLock_);
  listenerDone_ = true;
  doneSignal_.notify_all();
}

int LocalWebServer::Listen(int portOverride) {
  int fd = listenSocket_.exchange(-1);
  CloseDescriptor(fd);
  if (portOverride > 0) port_ = portOverride;

  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DebugLog("Failed to create socket");
    return 0;
  }
  listenSocket_ = fd;
  bound_ = false;  // a fresh socket is never bound
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (InetPton(AF_INET, address_.c_str(), &address.sin_addr) != 1) {
    // Never fall back to the any-address: the agent is reachable on loopback only.
    DebugLog("Webserver: bad listen address %s\n", address_.c_str());
    status_ = "Bind failed";
    result_ = -3;
    fd = listenSocket_.exchange(-1);
    CloseDescriptor(fd);
    return 0;
  }

  while (!bound_) {
    if (stop_) {
      status_ = "Bind failed";
      result_ = -3;
      fd = listenSocket_.exchange(-1);
      CloseDescriptor(fd);
      return 0;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      DebugLog("WebServer active on port %d\n", port_);
      bound_ = true;
    } else {
      DebugLog("Webserver: bind failed on port %d [%s]\n", port_, ErrorText(errno).c_str());
      for (int i = 0; i < 10 && !stop_; ++i) SleepMsLocal(100);  // 1 s, stop seen within 100 ms
    }
  }
  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
    boundPort_ = ntohs(local.sin_port);

  if (::listen(fd, kBacklog) != 0) {
    status_ = "Listen failed";
    result_ = -4;
    DebugLog("WebServer: listen failed\n");
    fd = listenSocket_.exchange(-1);
    CloseDescriptor(fd);
    return 0;
  }
  DebugLog("HTTP server running OK\n");
  std::signal(SIGPIPE, SIG_IGN);
  status_ = "Active";
  SetNonBlockingMode(fd, 1);

  while (listenSocket_.load() >= 0) {
    if (result_ != 0 || stop_) {
      fd = listenSocket_.exchange(-1);
      CloseDescriptor(fd);
      return 0;
    }
    if (WaitReadable(fd, 0, kAcceptWaitMs * 1000) > 0) {
      for (int i = 0; i < kMaxAcceptsPerPass; ++i) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int client =
            ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR) continue;
          // Out of descriptors leaves the listener readable: back off instead of spinning.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            SleepMsLocal(100);
          break;
        }
        sockaddr_in local2{};
        socklen_t local2Length = sizeof local2;
        getsockname(client, reinterpret_cast<sockaddr*>(&local2), &local2Length);
        std::shared_ptr<HttpServerSession> session =
            HttpServerSession::Create(client, context_, boundPort_.load(), gate_);
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions_.push_front(std::move(session));
      }
    }
    Reap();
  }
  return 0;
}

void LocalWebServer::Reap() {
  std::list<std::shared_ptr<HttpServerSession>> finished;
  {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->SessionIsFinished()) {
        auto next = std::next(it);
        finished.splice(finished.end(), sessions_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the lock; a sender still holding one frees it when done.
  finished.clear();
}

void LocalWebServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_ = true;
  SleepMsLocal(10);
  // The listener closes its own socket when it sees the flag, so its descriptor number is
  // never closed under a poll or accept of that thread.
  if (listenerStarted_) {
    std::unique_lock<std::mutex> guard(doneLock_);
    while (!listenerDone_) doneSignal_.wait_for(guard, std::chrono::milliseconds(100));
  } else {
    int fd = listenSocket_.exchange(-1);
    CloseDescriptor(fd);
  }

  std::list<std::shared_ptr<HttpServerSession>> sessions;
  {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    sessions.swap(sessions_);
  }
  for (auto& session : sessions) session->Shutdown();
  // Page commands under way (they run on session threads) get a bounded time to return;
  // after that nothing more reaches the sink.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  bool drained = gate_->Detach(kStopWaitMs);
  for (;;) {
    bool all = true;
    for (auto& session : sessions)
      if (!session->SessionIsFinished()) all = false;
    if (all) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      drained = false;
      DebugLog("WebServer: sessions still running at stop\n");
      break;
    }
    SleepMsLocal(10);
  }
  // Session threads that have finished may still be on their way out; the process may end
  // right after Stop, so wait (within the same bound) until none uses the TLS library.
  if (drained && !gate_->WaitThreadsEnded(MsLeftUntil(deadline))) {
    drained = false;
    DebugLog("WebServer: session threads still running at stop\n");
  }
  drained_ = drained;
  // A session whose thread still runs keeps itself alive and closes its socket at its end.
  sessions.clear();

  if (context_ != nullptr) {
    SSL_CTX_free(context_);  // sessions' SSL objects hold references of their own
    context_ = nullptr;
  }
}

std::shared_ptr<HttpServerSession> LocalWebServer::FindByConnection(uint32_t id) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  for (const auto& session : sessions_)
    if (session->ConnectionId() == id) return session;
  return nullptr;
}

int LocalWebServer::RouteFrame(const std::string& envelope) {
  if (envelope.size() < 4 || envelope.compare(0, 4, "Skt=") != 0) return 0;
  uint64_t id = 0;
  size_t i = 4;
  for (; i < envelope.size() && i < 4 + 10; ++i) {
    const char c = envelope[i];
    if (c < '0' || c > '9') break;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  if (i == 4 || id == 0 || id > UINT32_MAX) return 0;
  if (i < envelope.size() && envelope[i] >= '0' && envelope[i] <= '9') return 0;  // too long
  std::shared_ptr<HttpServerSession> session = FindByConnection(static_cast<uint32_t>(id));
  if (!session) return 0;
  const size_t gt = envelope.find('>');
  if (gt != std::string::npos) session->SendText(envelope.substr(gt + 1));
  return 1;
}

size_t LocalWebServer::SessionCount() {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  return sessions_.size();
}

bool LocalWebServer::WaitActive(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::strcmp(StatusText(), "Active") != 0) {
    if (std::chrono::steady_clock::now() >= deadline || result_ != 0 || !listenerStarted_)
      return false;
    SleepMsLocal(5);
  }
  return true;
}
