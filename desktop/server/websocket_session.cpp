#include "desktop/server/websocket_session.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "desktop/support/debug_log.h"
#include "desktop/support/codec.h"
#include "desktop/support/sockets.h"
#include "desktop/support/support.h"

namespace {

const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string Lower(std::string text) {
  ToLowerInPlace(text);
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return text.substr(b, e - b);
}

// Origins compare lower-cased, blanks trimmed, one trailing '/' ignored.
std::string NormalOrigin(const std::string& origin) {
  std::string o = Lower(Trim(origin));
  if (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

bool IsPortText(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

std::mutex g_originsLock;
std::optional<std::vector<std::string>> g_originsSetting;

std::vector<std::string> SplitOrigins(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& piece : SplitString(list, ",")) {
    std::string o = NormalOrigin(piece);
    if (!o.empty()) out.push_back(o);
  }
  return out;
}

std::vector<std::string> ExtraOrigins() {
  {
    std::lock_guard<std::mutex> guard(g_originsLock);
    if (g_originsSetting) return *g_originsSetting;
  }
  const char* env = std::getenv("LPA_ALLOWED_ORIGINS");
  return env != nullptr ? SplitOrigins(env) : std::vector<std::string>{};
}

}  // namespace

// ---- PageSinkGate ----

bool PageSinkGate::Enter(PageMessageSink** sink) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sink_ == nullptr) return false;
  ++active_;
  *sink = sink_;
  return true;
}

void PageSinkGate::Leave() {
  std::lock_guard<std::mutex> guard(lock_);
  if (--active_ == 0) idle_.notify_all();
}

void PageSinkGate::Deliver(const std::string& envelope) {
  PageMessageSink* sink = nullptr;
  if (!Enter(&sink)) return;
  try {
    sink->OnPageText(envelope);
  } catch (...) {
    DebugLog("Page message handler failed\n");
  }
  Leave();
}

void PageSinkGate::Closed(uint32_t connectionId) {
  PageMessageSink* sink = nullptr;
  if (!Enter(&sink)) return;
  try {
    sink->OnPageClosed(connectionId);
  } catch (...) {
  }
  Leave();
}

bool PageSinkGate::Detach(int waitMs) {
  std::unique_lock<std::mutex> guard(lock_);
  sink_ = nullptr;
  return idle_.wait_for(guard, std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs),
                        [this] { return active_ == 0; });
}

void PageSinkGate::ThreadBegins() {
  std::lock_guard<std::mutex> guard(lock_);
  ++threads_;
}

void PageSinkGate::ThreadEnds() {
  std::lock_guard<std::mutex> guard(lock_);
  if (--threads_ == 0) idle_.notify_all();
}

bool PageSinkGate::WaitThreadsEnded(int waitMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return idle_.wait_for(guard, std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs),
                        [this] { return threads_ == 0; });
}

uint32_t NextConnectionId() {
  static std::atomic<uint32_t> next{0};
  for (;;) {
    // Kept below 2^31 so that every reader of the envelope's number can hold it in an int.
    uint32_t id = (next.fetch_add(1) + 1) & 0x7FFFFFFFu;
    if (id != 0) return id;
  }
}

// ---- Upgrade checks ----

bool IsLoopbackOrigin(const std::string& origin) {
  const std::string o = NormalOrigin(origin);
  std::string_view rest(o);
  if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (std::string_view name : kLoopbackNames) {
    if (rest.substr(0, name.size()) != name) continue;
    std::string_view tail = rest.substr(name.size());
    if (tail.empty()) return true;
    if (tail[0] == ':' && IsPortText(tail.substr(1))) return true;
  }
  return false;
}

void SetAllowedOriginsSetting(const std::string& commaSeparated) {
  std::lock_guard<std::mutex> guard(g_originsLock);
  g_originsSetting = SplitOrigins(commaSeparated);
}

void ClearAllowedOriginsSetting() {
  std::lock_guard<std::mutex> guard(g_originsLock);
  g_originsSetting.reset();
}

bool OriginAllowed(const std::string& origin) {
  if (IsLoopbackOrigin(origin)) return true;
  const std::string o = NormalOrigin(origin);
  if (o.empty()) return false;
  for (const std::string& allowed : ExtraOrigins())
    if (allowed == o) return true;
  return false;
}

bool HostAllowed(const std::string& host, int port) {
  const std::string h = Lower(Trim(host));
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  for (std::string_view name : kLoopbackNames)
    if (h.size() == name.size() + suffix.size() && h.compare(0, name.size(), name) == 0 &&
        h.compare(name.size(), std::string::npos, suffix) == 0)
      return true;
  return false;
}

bool UpgradeAllowed(const std::vector<std::string>& lines, int port, std::string* why) {
  // Header names are matched case-insensitively here, so that no spelling slips past.
  std::vector<std::string> origins, hosts;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(Trim(lines[i].substr(0, colon)));
    if (name == "origin") origins.push_back(lines[i].substr(colon + 1));
    else if (name == "host") hosts.push_back(lines[i].substr(colon + 1));
  }
  auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (hosts.size() > 1) return refuse("more than one Host");
  if (hosts.size() == 1 && !HostAllowed(hosts[0], port))
    return refuse("Host " + Trim(hosts[0]) + " is not this agent");
  for (const std::string& origin : origins)
    if (!OriginAllowed(origin)) return refuse("Origin " + Trim(origin) + " is not allowed");
  if (!origins.empty() && hosts.empty()) return refuse("Origin without Host");
  return true;
}

// ---- Frames ----

std::string BuildFrame(unsigned opcode, const char* data, size_t length) {
  if (data == nullptr) length = 0;
  uint64_t payload = length;
  const bool widen = opcode == kOpText;
  if (widen)
    for (size_t i = 0; i < length; ++i)
      if (static_cast<unsigned char>(data[i]) >= 0x80) ++payload;
  std::string frame;
  frame.reserve(static_cast<size_t>(payload) + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 15)));
  if (payload <= 125) {
    frame.push_back(static_cast<char>(payload));
  } else if (payload <= 65535) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload >> 8));
    frame.push_back(static_cast<char>(payload & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((payload >> shift) & 0xFF));
  }
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    if (widen && b >= 0x80) {
      frame.push_back(static_cast<char>(0xC0 | (b >> 6)));
      frame.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else {
      frame.push_back(static_cast<char>(b));
    }
  }
  return frame;
}

void MaskInPlace(char* data, int64_t length, const unsigned char* key) {
  if (data == nullptr || key == nullptr || length < 1) return;
  for (int64_t i = 0; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

FrameReadResult ReadFrames(char* data, size_t length, FragmentState& fragment, size_t maxFrame,
                           size_t maxMessage, const FrameHandler& onFrame) {
  FrameReadResult result;
  size_t pos = 0;
  while (length - pos >= 2) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data + pos);
    const size_t avail = length - pos;
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t payload = p[1] & 0x7F;
    const size_t extra = payload == 126 ? 2 : payload == 127 ? 8 : 0;
    const size_t header = 2 + extra + (masked ? 4 : 0);
    if (avail < header) break;
    if (payload == 126) {
      payload = (static_cast<uint64_t>(p[2]) << 8) | p[3];
    } else if (payload == 127) {
      payload = 0;
      for (int i = 0; i < 8; ++i) payload = (payload << 8) | p[2 + i];
    }
    // A frame that cannot fit the buffer never completes; compared without adding, so a
    // 64-bit length cannot wrap around.
    if (header > maxFrame || payload > maxFrame - header) {
      result.closeCode = kCloseMessageTooBig;
      break;
    }
    if (payload > avail - header) break;
    char* body = data + pos + header;
    const size_t n = static_cast<size_t>(payload);
    if (masked) MaskInPlace(body, static_cast<int64_t>(n), p + header - 4);
    pos += header + n;
    result.consumed = pos;

    bool keepGoing = true;
    if (!fin && (opcode == kOpText || opcode == kOpBinary)) {
      if (n > maxMessage) {
        result.closeCode = kCloseMessageTooBig;
        break;
      }
      fragment.active = true;
      fragment.opcode = opcode;
      fragment.bytes.assign(body, n);
    } else {
      if (opcode == kOpContinuation && fragment.active) {
        if (n > maxMessage || fragment.bytes.size() > maxMessage - n) {
          fragment = FragmentState{};
          result.closeCode = kCloseMessageTooBig;
          break;
        }
        fragment.bytes.append(body, n);
      }
      if (fin) {
        if (opcode == kOpContinuation) {
          if (fragment.active) {
            FragmentState whole = std::move(fragment);
            fragment = FragmentState{};
            keepGoing = onFrame(whole.opcode, whole.bytes.data(), whole.bytes.size());
          }
        } else {
          keepGoing = onFrame(opcode, body, n);
        }
      }
    }
    if (!keepGoing) {
      result.stopped = true;
      break;
    }
  }
  return result;
}

// ---- HTTP head ----

HttpSessionState ParseRequestHead(const char* data, size_t length,
                                  std::vector<std::string>* lines) {
  const std::string_view text(data, length);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return SESSION_READING_HEAD;
  std::vector<std::string> pieces = SplitString(std::string(text.substr(0, end + 4)), "\r\n");
  if (pieces.empty()) return SESSION_READING_HEAD;
  HttpSessionState state = SESSION_CLOSING;
  const std::vector<std::string> parts = SplitString(pieces[0], " ");
  if (parts.size() == 3) {
    if (parts[0] == "GET") state = SESSION_GET_RECEIVED;
    else if (parts[0] == "POST") state = SESSION_POST_RECEIVED;
  }
  if (lines != nullptr) *lines = std::move(pieces);
  return state;
}

std::string GetHeaderValue(const std::vector<std::string>& lines, const std::string& name,
                           bool lower) {
  std::string value = FindHeaderLine(lines, name, ": ");
  if (lower) ToLowerInPlace(value);
  return value;
}

std::string WebSocketAcceptValue(const std::string& key) {
  return HexToBase64(Sha1Hex(key + kWebSocketGuid));
}

std::string WebSocketUpgradeAnswer(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAcceptValue(key) + "\r\n\r\n";
}

const char kForbiddenAnswer[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// ---- TLS ----

void TlsAccept(TlsConnection& tls, int socket, SSL_CTX* context, int deadlineMs,
               const std::atomic<bool>* stop) {
  tls.handshakeOk = 1;
  {
    std::lock_guard<std::mutex> guard(tls.lock);
    if (tls.ssl == nullptr) {
      tls.ssl = context != nullptr ? SSL_new(context) : nullptr;
      if (tls.ssl == nullptr || SSL_set_fd(tls.ssl, socket) != 1) {
        ERR_print_errors_fp(stderr);
        tls.fatal = true;
        tls.handshakeOk = 0;
        return;
      }
    }
  }
  // The descriptor is non-blocking, so no call below can outlive the deadline.
  SetNonBlockingMode(socket, 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  for (;;) {
    int r, error;
    {
      std::lock_guard<std::mutex> guard(tls.lock);
      ERR_clear_error();
      r = SSL_accept(tls.ssl);
      error = SSL_get_error(tls.ssl, r);
      if (r != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_print_errors_fp(stderr);
        tls.fatal = true;
      }
    }
    if (r == 1) return;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    const int left = MsLeft(deadline);
    if (left <= 0 || (stop != nullptr && stop->load())) {
      DebugLog("TLS handshake not completed on socket %d\n", socket);
      break;
    }
    const int step = left < 100 ? left : 100;
    const int ready = error == SSL_ERROR_WANT_READ ? WaitReadable(socket, 0, step * 1000)
                                                   : WaitWritable(socket, 0, step * 1000);
    if (ready < 0) break;
  }
  tls.handshakeOk = 0;
}

int TlsRead(TlsConnection& tls, int socket, char* buffer, int room) {
  if (room < 1) return 0;
  int pending;
  {
    std::lock_guard<std::mutex> guard(tls.lock);
    if (tls.ssl == nullptr || tls.fatal) return -1;
    pending = SSL_pending(tls.ssl);
  }
  if (pending <= 0) {
    const int ready = WaitReadable(socket, 0, 100000);
    if (ready < 0) return -1;
    // An idle pass is the 100 ms wait alone: a further sleep here would hold back a message
    // that arrives during it.
    if (ready == 0) return 0;
  }
  int n, error;
  {
    std::lock_guard<std::mutex> guard(tls.lock);
    ERR_clear_error();
    n = SSL_read(tls.ssl, buffer, room);
    error = SSL_get_error(tls.ssl, n);
    if (n <= 0 && (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL)) tls.fatal = true;
  }
  if (n > 0) return n;
  if (error == SSL_ERROR_WANT_READ) return 0;
  if (error == SSL_ERROR_WANT_WRITE) {
    WaitWritable(socket, 0, 100000);
    return 0;
  }
  return -1;
}

bool TlsWrite(TlsConnection& tls, int socket, const char* bytes, int length, int deadlineMs) {
  if (length <= 0) return true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  for (;;) {
    int n, error;
    {
      std::lock_guard<std::mutex> guard(tls.lock);
      if (tls.ssl == nullptr || tls.fatal) return false;
      ERR_clear_error();
      n = SSL_write(tls.ssl, bytes, length);
      error = SSL_get_error(tls.ssl, n);
      if (n <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        tls.fatal = true;
    }
    if (n > 0) return true;  // no partial writes: the whole buffer went out
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const int left = MsLeft(deadline);
    if (left <= 0) {
      // The record is half written; the connection cannot carry another frame.
      std::lock_guard<std::mutex> guard(tls.lock);
      tls.fatal = true;
      return false;
    }
    const int step = left < 100 ? left : 100;
    const int ready = error == SSL_ERROR_WANT_WRITE ? WaitWritable(socket, 0, step * 1000)
                                                    : WaitReadable(socket, 0, step * 1000);
    if (ready < 0) {
      std::lock_guard<std::mutex> guard(tls.lock);
      tls.fatal = true;
      return false;
    }
  }
}

void TlsRelease(TlsConnection& tls) {
  std::lock_guard<std::mutex> guard(tls.lock);
  if (tls.ssl == nullptr) return;
  // One attempt at close_notify on the non-blocking socket; after a fatal error OpenSSL
  // must not be asked to shut down.
  if (!tls.fatal && tls.handshakeOk && SSL_is_init_finished(tls.ssl)) {
    ERR_clear_error();
    SSL_shutdown(tls.ssl);
  }
  SSL_free(tls.ssl);
  tls.ssl = nullptr;
  ERR_clear_error();
}

void ShowPeerCertificates(TlsConnection& tls) {
  std::lock_guard<std::mutex> guard(tls.lock);
  X509* cert = tls.ssl != nullptr ? SSL_get1_peer_certificate(tls.ssl) : nullptr;
  if (cert == nullptr) {
    std::printf("No peer certificates.\n");
    return;
  }
  std::printf("Peer certificates:\n");
  char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
  std::printf("Subject: %s\n", subject != nullptr ? subject : "");
  std::printf("Issuer: %s\n", issuer != nullptr ? issuer : "");
  OPENSSL_free(subject);
  OPENSSL_free(issuer);
  X509_free(cert);
}

// ---- HttpServerSession ----

HttpServerSession::HttpServerSession(int socket, SSL_CTX* context, int port,
                                     std::shared_ptr<PageSinkGate> gate)
    : socket_(socket),
      buffer_(new (std::nothrow) char[kBufferCapacity]),
      connectionId_(NextConnectionId()),
      port_(port),
      gate_(std::move(gate)) {
  if (buffer_) buffer_[0] = '\0';
  if (context != nullptr) {
    tls_ = std::make_unique<TlsConnection>();
    // The SSL object is made here, on the listener thread, so that it holds its own reference
    // to the context; the handshake itself runs on the session thread.
    tls_->ssl = SSL_new(context);
    if (tls_->ssl == nullptr || SSL_set_fd(tls_->ssl, socket) != 1) {
      ERR_print_errors_fp(stderr);
      tls_->fatal = true;
      state_ = SESSION_FINISHED;
    }
  }
}

std::shared_ptr<HttpServerSession> HttpServerSession::Create(int socket, SSL_CTX* context,
                                                             int port,
                                                             std::shared_ptr<PageSinkGate> gate) {
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes without MSG_NOSIGNAL
  std::shared_ptr<HttpServerSession> session(
      new HttpServerSession(socket, context, port, std::move(gate)));
  DebugLog("New connection on socket %d\n", socket);
  DebugLog("Connection %u on socket %d\n", session->connectionId_, socket);
  auto* reference = new std::shared_ptr<HttpServerSession>(session);
  if (session->gate_) session->gate_->ThreadBegins();
  if (StartDetachedThread(&HttpServerSession::SessionThread, reference) != 1) {
    delete reference;
    session->state_ = SESSION_FINISHED;
    if (session->gate_) session->gate_->ThreadEnds();
  }
  return session;
}

HttpServerSession::~HttpServerSession() {
  DebugLog("Destroying HttpServerSession on socket %d\n", socket_);
  buffer_.reset();
  if (tls_) {
    TlsRelease(*tls_);
    tls_.reset();
  }
  ShutdownAndClose();
  closed_ = 1;
}

void* HttpServerSession::SessionThread(void* session) {
  std::unique_ptr<std::shared_ptr<HttpServerSession>> self(
      static_cast<std::shared_ptr<HttpServerSession>*>(session));
  const std::shared_ptr<PageSinkGate> gate = (*self)->gate_;
  try {
    (*self)->HttpSessionRun();
  } catch (...) {
    (*self)->state_ = SESSION_FINISHED;
  }
  DebugLog("HttpServerSession end thread\n");
  self.reset();  // the last reference may go here; the destructor closes the socket
  // The TLS library's state of this thread (random generators, error queue) goes before the
  // thread counts out: a stop waits for that, and the process may end right after it.
  OPENSSL_thread_stop();
  if (gate) gate->ThreadEnds();
  return nullptr;
}

int HttpServerSession::ReadSome(char* into, int room) {
  if (tls_) return TlsRead(*tls_, socket_, into, room);
  return RecvTimeout(socket_, 0, 100000, into, room);
}

int HttpServerSession::HttpSessionRun() {
  bool upgraded = false;
  auto finish = [&](bool failed) {
    if (failed) state_ = SESSION_FAILED;
    if (upgraded) gate_->Closed(connectionId_);
    state_ = SESSION_FINISHED;
  };
  if (!buffer_) {
    DebugLog("HttpSessionRun no memory for socket %u\n", static_cast<unsigned>(socket_));
    finish(false);
    return -1;
  }
  if (tls_ && state_.load() != SESSION_FINISHED) {
    TlsAccept(*tls_, socket_, nullptr, kTlsHandshakeMs, &stop_);
    if (!tls_->handshakeOk) state_ = SESSION_FINISHED;
  }
  DebugLog("Starting %s HTTP session thread for socket %u\n", tls_ ? "secure" : "unsecured",
           static_cast<unsigned>(socket_));
  if (state_.load() == SESSION_FINISHED) return 0;

  char* buffer = buffer_.get();
  int buffered = 0;
  std::vector<std::string> lines;
  for (;;) {
    const int room = bufferCapacity_ - 1 - buffered;
    if (room < 1) {
      finish(true);
      return 0;
    }
    const int n = ReadSome(buffer + buffered, room);
    if (n < 0) {
      finish(true);
      return 0;
    }
    if (n > 0) {
      buffered += n;
      buffer[buffered] = '\0';
    }

    if (state_.load() == SESSION_READING_HEAD && n > 0) {
      const HttpSessionState next = ParseRequestHead(buffer, static_cast<size_t>(buffered), &lines);
      if (next != SESSION_READING_HEAD) state_ = next;
    }
    switch (state_.load()) {
      case SESSION_GET_RECEIVED:
        if (GetHeaderValue(lines, "Upgrade", true) == "websocket" && WebSocketHandshake(lines)) {
          upgraded = true;
          buffered = 0;  // bytes after the head are dropped
          buffer[0] = '\0';
          // A failed send from another thread may already have moved the state on.
          int32_t expected = SESSION_GET_RECEIVED;
          state_.compare_exchange_strong(expected, SESSION_WEBSOCKET);
        } else {
          state_ = SESSION_CLOSING;
        }
        break;
      case SESSION_POST_RECEIVED:
        state_ = SESSION_CLOSING;
        break;
      case SESSION_WEBSOCKET:
        if (n > 0) {
          const FrameReadResult r = ReadFrames(
              buffer, static_cast<size_t>(buffered), fragment_,
              static_cast<size_t>(bufferCapacity_ - 1), kMaxMessageBytes,
              [this](unsigned opcode, const char* data, size_t length) {
                OnFrame(opcode, data, static_cast<int>(length));
                return state_.load() == SESSION_WEBSOCKET;
              });
          const int rest = buffered - static_cast<int>(r.consumed);
          if (r.consumed > 0 && rest > 0) std::memmove(buffer, buffer + r.consumed, rest);
          buffered = rest;
          buffer[buffered] = '\0';
          if (r.closeCode != 0) {
            DebugLog("Message too big on socket %d\n", socket_);
            const char status[2] = {static_cast<char>(r.closeCode >> 8),
                                    static_cast<char>(r.closeCode & 0xFF)};
            SendFrame(kOpClose, status, 2);
            fragment_ = FragmentState{};
            state_ = SESSION_CLOSING;
          }
        }
        break;
      case SESSION_CLOSING:
      case SESSION_FAILED:
        finish(false);
        return 0;
      default:
        break;
    }
  }
}

bool HttpServerSession::WebSocketHandshake(const std::vector<std::string>& lines) {
  std::string why;
  if (!UpgradeAllowed(lines, port_, &why)) {
    DebugLog("Upgrade refused: %s\n", why.c_str());
    std::lock_guard<std::mutex> guard(sendLock_);
    SendRaw(kForbiddenAnswer, static_cast<int>(sizeof kForbiddenAnswer - 1), kHandshakeSendMs);
    return false;
  }
  const std::string key = GetHeaderValue(lines, "Sec-WebSocket-Key", false);
  DebugLog("Upgrade to websocket\n");
  const std::string answer = WebSocketUpgradeAnswer(key);
  std::lock_guard<std::mutex> guard(sendLock_);
  if (tls_) {
    const int ready = WaitWritable(socket_, kHandshakeSendMs / 1000, 0);
    DebugLog("R %i\n ", ready);
    if (ready <= 0) return false;
    DebugLog("%s\n ", answer.c_str());
  }
  return SendRaw(answer.data(), static_cast<int>(answer.size()), kHandshakeSendMs);
}

bool HttpServerSession::SendRaw(const char* bytes, int length, int limitMs) {
  if (tls_) return TlsWrite(*tls_, socket_, bytes, length, limitMs);
  return SendTimeout(socket_, limitMs / 1000, (limitMs % 1000) * 1000, bytes, length) == length;
}

void HttpServerSession::SendText(const std::string& text) {
  if (state_.load() != SESSION_WEBSOCKET) return;
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return;
  SendFrame(kOpText, text.data(), static_cast<int>(text.size()));
}

bool HttpServerSession::SendFrame(unsigned opcode, const char* data, int length) {
  const std::string frame = BuildFrame(opcode, data, length < 0 ? 0 : static_cast<size_t>(length));
  if (frame.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::lock_guard<std::mutex> guard(sendLock_);
  if (closed_ || stop_) return false;
  if (SendRaw(frame.data(), static_cast<int>(frame.size()), kSendLimitMs)) return true;
  if (!tls_) DebugLog("Send failed\n");
  Fail();
  return false;
}

void HttpServerSession::OnFrame(unsigned opcode, const char* data, int length) {
  switch (opcode) {
    case kOpText: {
      std::string envelope = "Skt=" + std::to_string(connectionId_) + ">";
      if (length > 0) envelope.append(data, static_cast<size_t>(length));
      gate_->Deliver(envelope);
      break;
    }
    case kOpClose:
      DebugLog("Connection closed by remote\n");
      SendFrame(kOpClose, nullptr, 0);
      state_ = SESSION_CLOSING;
      break;
    case kOpContinuation:
    case kOpPing:
    case kOpPong:
      break;
    default:
      DebugLog("Unexpected opcode type %d", static_cast<int>(opcode));
      break;
  }
}

void HttpServerSession::Fail() {
  // No later frame may follow a partial one: the session ends. The socket is shut down,
  // not closed, so its number cannot be reused while this object still holds it.
  int32_t expected = SESSION_WEBSOCKET;
  state_.compare_exchange_strong(expected, SESSION_CLOSING);
  ::shutdown(socket_, SHUT_RDWR);
}

void HttpServerSession::Shutdown() {
  stop_ = true;
  ::shutdown(socket_, SHUT_RDWR);
}

void HttpServerSession::ShutdownAndClose() {
  if (socket_ < 0) return;
  ::shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
  socket_ = -1;
}
