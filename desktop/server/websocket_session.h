// One accepted connection of a local server: reads an HTTP/1.1 request head, answers a
// WebSocket upgrade (RFC 6455), then reads frames from the page and writes text frames to it.
// Plain or over TLS; one thread per connection.
//
// A text message from the page is handed on as "Skt=<connection id>>" + message. The
// connection id is a process-wide counter (never reused), not the socket number, so a page
// that connects after another one closed can never be mistaken for it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- Where page text goes ----

// Implemented by the dispatcher side. Both calls come from a session's own thread.
class PageMessageSink {
 public:
  virtual ~PageMessageSink() = default;
  // envelope: "Skt=" + connection id in decimal + ">" + the message bytes as the page sent them.
  virtual void OnPageText(const std::string& envelope) = 0;
  // The connection ended (its session thread is done); state kept for that id can go.
  virtual void OnPageClosed(uint32_t connectionId) { (void)connectionId; }
};

// Shared by a server and its sessions: lets the server cut the sink off at Stop and wait,
// for a bounded time, for calls that are under way.
class PageSinkGate {
 public:
  explicit PageSinkGate(PageMessageSink* sink) : sink_(sink) {}
  void Deliver(const std::string& envelope);
  void Closed(uint32_t connectionId);
  // No new calls reach the sink afterwards. Waits up to waitMs for the calls under way;
  // true when none remains.
  bool Detach(int waitMs);

  // Session threads count themselves in before they start and out as their very last step
  // (after their TLS-library state is freed), so that a stop can wait until none is left.
  void ThreadBegins();
  void ThreadEnds();
  // Waits up to waitMs; true when no session thread of this gate runs.
  bool WaitThreadsEnded(int waitMs);

 private:
  bool Enter(PageMessageSink** sink);
  void Leave();
  std::mutex lock_;
  std::condition_variable idle_;
  PageMessageSink* sink_;
  int active_ = 0;
  int threads_ = 0;
};

// Next connection id (1, 2, 3, ...; skips 0 after a wrap). Unique across both servers.
uint32_t NextConnectionId();

// ---- States ----

enum HttpSessionState : int32_t {
  SESSION_READING_HEAD = 0,
  SESSION_GET_RECEIVED = 1,
  SESSION_POST_RECEIVED = 2,
  SESSION_WEBSOCKET = 3,
  SESSION_CLOSING = 4,
  SESSION_FAILED = 5,
  SESSION_FINISHED = 6,
};

// ---- Who may upgrade ----

// Loopback origins are always allowed: scheme http or https, host 127.0.0.1, localhost or
// [::1], any port. More come from SetAllowedOriginsSetting or, when that was never called,
// from the environment variable LPA_ALLOWED_ORIGINS (comma-separated origins, matched
// exactly, case-insensitively, a trailing '/' ignored).
bool IsLoopbackOrigin(const std::string& origin);
void SetAllowedOriginsSetting(const std::string& commaSeparated);
void ClearAllowedOriginsSetting();  // back to the environment variable
bool OriginAllowed(const std::string& origin);
// Host header: 127.0.0.1, localhost or [::1] followed by ":" and exactly this port.
bool HostAllowed(const std::string& host, int port);
// The whole upgrade check on the request lines: Host (when present) must be a loopback
// name with the port; an Origin (when present) must be allowed, and then Host is required.
// A request without Origin and Host (a local program) passes.
bool UpgradeAllowed(const std::vector<std::string>& lines, int port, std::string* why);

// ---- Frames ----

// Opcodes.
constexpr unsigned kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8,
                   kOpPing = 9, kOpPong = 10;
// Close status for a message above the joined-size cap.
constexpr uint16_t kCloseMessageTooBig = 1009;

// One unmasked FIN frame. For opcode 1 every byte of 0x80 and above (a Latin-1 character)
// becomes two UTF-8 bytes; other opcodes carry the bytes as they are.
std::string BuildFrame(unsigned opcode, const char* data, size_t length);

// XOR of data with a 4-byte key (byte i with key[i % 4]); nothing without a key or data.
void MaskInPlace(char* data, int64_t length, const unsigned char* key);

// Partial fragmented message carried between passes of the frame reader.
struct FragmentState {
  bool active = false;
  unsigned opcode = 0;  // opcode of the first frame
  std::string bytes;
};

// Result of one run of the frame reader over the front of a buffer.
struct FrameReadResult {
  size_t consumed = 0;    // bytes of complete frames taken from the front
  uint16_t closeCode = 0; // non-zero: end the session with a close frame of this status
  bool stopped = false;   // the handler asked to stop (after a close frame, a failed send)
};

// Handler of one complete message or control frame; false stops the reader.
using FrameHandler = std::function<bool(unsigned opcode, const char* data, size_t length)>;

// Reads every complete frame at the front of data[0, length) (unmasking in place), joins
// fragments, and calls onFrame for each complete message and every other FIN frame. A frame
// whose header plus payload exceeds maxFrame, or a joined message above maxMessage, gives
// closeCode 1009 and stops. Lengths are compared without adding, so 64-bit values cannot wrap.
FrameReadResult ReadFrames(char* data, size_t length, FragmentState& fragment,
                           size_t maxFrame, size_t maxMessage, const FrameHandler& onFrame);

// ---- HTTP head ----

// Looks for a complete request head ("\r\n\r\n") at the front of data. Incomplete, or a head
// without any line: SESSION_READING_HEAD. Otherwise lines gets the head's lines (split at
// "\r\n", empty pieces dropped) and the result is SESSION_GET_RECEIVED or
// SESSION_POST_RECEIVED for a three-part request line with that exact method, else
// SESSION_CLOSING.
HttpSessionState ParseRequestHead(const char* data, size_t length,
                                  std::vector<std::string>* lines);

// Value of the first line that contains name + ": " (case-sensitive), the line without its
// first (length of name + 2) characters; "" when none. Lower-cased when lower is set.
std::string GetHeaderValue(const std::vector<std::string>& lines, const std::string& name,
                           bool lower);
// Sec-WebSocket-Accept for a key: Base64 of SHA-1(key + RFC 6455 GUID).
std::string WebSocketAcceptValue(const std::string& key);
// The whole 101 answer for a key.
std::string WebSocketUpgradeAnswer(const std::string& key);
// The answer to a refused upgrade.
extern const char kForbiddenAnswer[];

// ---- TLS of one connection ----

// Every SSL_* call of the connection is made under lock, on a non-blocking descriptor, so
// the session thread's reads and other threads' writes never use the SSL object at once.
struct TlsConnection {
  std::atomic<uint8_t> handshakeOk{0};
  SSL* ssl = nullptr;
  std::mutex lock;
  bool fatal = false;  // under lock: a fatal TLS error was seen (no close_notify then)
};

constexpr int kTlsHandshakeMs = 10000;  // a client that sends nothing is dropped after this

// Server handshake within deadlineMs (WANT_READ / WANT_WRITE waited for with poll); sets
// handshakeOk on success. stop, when given, is checked between waits.
void TlsAccept(TlsConnection& tls, int socket, SSL_CTX* context, int deadlineMs = kTlsHandshakeMs,
               const std::atomic<bool>* stop = nullptr);
// Waits up to 100 ms for data (bytes already decrypted count), then one SSL_read: the byte
// count; 0 when nothing arrived (after a further 100 ms sleep); -1 when closed or failed.
int TlsRead(TlsConnection& tls, int socket, char* buffer, int room);
// Writes all bytes within deadlineMs (10 s): true when all went out.
bool TlsWrite(TlsConnection& tls, int socket, const char* bytes, int length,
              int deadlineMs = 10000);
// SSL_shutdown (one attempt, no wait) and SSL_free.
void TlsRelease(TlsConnection& tls);
// Prints the peer's certificate names to standard output (kept for diagnosis).
void ShowPeerCertificates(TlsConnection& tls);

// ---- The session ----

class HttpServerSession : public std::enable_shared_from_this<HttpServerSession> {
 public:
  static constexpr int kBufferCapacity = 10000;
  // Cap on a message joined from fragments; above it the session closes with 1009.
  static constexpr size_t kMaxMessageBytes = 10000;
  static constexpr int kSendLimitMs = 10000;      // one frame must go out within this
  static constexpr int kHandshakeSendMs = 2000;   // the 101 / 403 answer

  // Creates the session for an accepted socket (ownership passes to the session) and starts
  // its thread. context: the TLS server context, null for plain. port: the server's port,
  // for the Host check. Never null; when the thread cannot start the session is finished.
  static std::shared_ptr<HttpServerSession> Create(int socket, SSL_CTX* context,
                                                   int port,
                                                   std::shared_ptr<PageSinkGate> gate);
  ~HttpServerSession();
  HttpServerSession(const HttpServerSession&) = delete;
  HttpServerSession& operator=(const HttpServerSession&) = delete;

  static void* SessionThread(void* session);  // argument: a heap shared_ptr, taken over
  int HttpSessionRun();

  bool SessionIsFinished() const { return state_.load() == SESSION_FINISHED; }
  HttpSessionState State() const { return static_cast<HttpSessionState>(state_.load()); }
  uint32_t ConnectionId() const { return connectionId_; }
  int Socket() const { return socket_; }
  bool IsSecure() const { return tls_ != nullptr; }

  // In SESSION_WEBSOCKET only: one text frame (Latin-1 widened to UTF-8).
  void SendText(const std::string& text);
  // One unmasked FIN frame under the send lock. A frame that does not go out whole ends
  // the session (half a frame on the wire would garble every later one). true when sent.
  bool SendFrame(unsigned opcode, const char* data, int length);
  // Acts on one complete message or control frame.
  void OnFrame(unsigned opcode, const char* data, int length);
  // Sends the 101 answer (or the 403 answer when the upgrade is not allowed); true: upgraded.
  bool WebSocketHandshake(const std::vector<std::string>& lines);
  // Makes the session thread end soon (Stop): the socket is shut down, not closed.
  void Shutdown();

 private:
  HttpServerSession(int socket, SSL_CTX* context, int port,
                    std::shared_ptr<PageSinkGate> gate);
  int ReadSome(char* into, int room);
  bool SendRaw(const char* bytes, int length, int limitMs);
  void Fail();
  void ShutdownAndClose();

  std::atomic<int32_t> state_{SESSION_READING_HEAD};
  std::atomic<uint8_t> closed_{0};
  int socket_;
  std::unique_ptr<TlsConnection> tls_;
  int bufferCapacity_ = kBufferCapacity;
  std::unique_ptr<char[]> buffer_;
  const uint32_t connectionId_;
  const int port_;
  std::shared_ptr<PageSinkGate> gate_;
  std::mutex sendLock_;
  std::atomic<bool> stop_{false};
  FragmentState fragment_;  // session thread only
};
