// The engine's one HTTP client: plain HTTP/1.1, one request per connection, GET with
// redirects, POST with a body written twice (count, then send), an optional proxy with
// Basic credentials, and one "uid" cookie per host.
#pragma once

#include <cstdint>

struct SocketRecord;  // engine/runtime/socket.h
struct LineBuffer;    // engine/runtime/stream.h
struct HttpRequest;

// Reply body bytes. Streaming mode: once per received piece, whatever the status.
// Whole-body mode: once with the whole body, only for a non-zero Content-Length that
// arrived completely with a 2xx status. The result is ignored.
typedef int32_t (*HttpBodyFn)(const char* data, int32_t length, void* argument,
                              HttpRequest* request);

// POST body writer: with a null connection it returns the body's byte count; with the
// open connection it sends the body and returns the bytes sent. Both passes must agree.
typedef int32_t (*HttpContentFn)(SocketRecord* connection, void* argument);

// Asked before a GET follows a redirect, with where it leads (host as the request will name
// it, port, path); 0 refuses the redirect, and its 3xx reply is then the answer.
typedef int32_t (*HttpRedirectFn)(const HttpRequest* request, const char* host, uint16_t port,
                                  const char* path);

// Bits of HttpRequest::flags.
constexpr uint8_t kHttpHeaderEnded = 0x01;  // blank line seen
constexpr uint8_t kHttpComplete = 0x02;     // reply complete
constexpr uint8_t kHttpWholeBody = 0x04;    // whole-body mode
// A GET follows a redirect only to the same host (any case) and port, within
// kHttpMaxRedirects; any other redirect ends it with the 3xx reply as the answer (its
// Location kept in the record), and nothing is logged for the refusal.
constexpr uint8_t kHttpSameHostOnly = 0x08;

constexpr uint32_t kHttpDefaultTimeoutMs = 60000;
constexpr uint32_t kHttpConnectTimeoutMs = 10000;
constexpr uint32_t kHttpIdleTimeoutMs = 30000;     // GET: no data for this long ends the read
constexpr uint32_t kHttpPostReplyTimeoutMs = 60000;
constexpr int32_t kHttpHeaderLineSize = 513;
constexpr int32_t kHttpGetReadSize = 10000;
constexpr int32_t kHttpPostReadSize = 199;
constexpr uint32_t kHttpReadWaitMs = 30;
constexpr uint32_t kHttpMaxRedirects = 5;
constexpr uint32_t kCookieMaxIdleMs = 86400000;     // 24 hours
// Largest whole body kept in memory unless the caller asks for another cap.
constexpr uint32_t kHttpDefaultMaxBody = 16u * 1024u * 1024u;

// The state of one exchange (a GET with its redirects, or one POST). Zero-filled on
// creation. Owned texts and buffers are freed by FreeHttpRequest.
struct HttpRequest {
  char* host;              // host of the current attempt; cookies received are stored under it
  HttpBodyFn bodyFn;       // or null
  void* argument;          // for bodyFn (and a POST's content fn)
  uint8_t flags;           // kHttpHeaderEnded | kHttpComplete | kHttpWholeBody
  uint8_t octetStream;     // 1 when the last Content-Type held "octet-stream"
  int32_t status;          // status of the last status line; 0 until one arrives
  uint32_t redirectCount;  // redirects followed so far
  char* location;          // value of the last Location header of a 3xx reply, or null
  int32_t contentLength;   // value of Content-Length; 0 when none (or an invalid one) was given
  int64_t bodyBytes;       // body bytes received in the current attempt (64-bit: streamed
                           // downloads pass 2 GB at loopback speed)
  uint64_t bytesReceived;  // all bytes received, header included
  uint32_t firstDataTick;  // GetMsClock at the first bytes of the attempt (0 = none yet)
  uint32_t lastDataTick;   // GetMsClock at the latest bytes
  uint32_t contentSentTick;  // POST: when the body had been sent
  uint32_t createdTick;    // when the request was created; never reset by a redirect
  uint32_t connectMs;      // duration of the last TCP connect, from createdTick
  uint32_t timeoutMs;      // total time allowed to a GET, from createdTick
  void* extra;             // the poster's extra argument
  LineBuffer* bodyBuffer;  // whole-body mode: the body, Content-Length + 1 bytes
  LineBuffer* lineBuffer;  // the header line being assembled
  // Whole-body cap: a larger Content-Length is not buffered and the body fn is not called.
  uint32_t maxBodyBytes;
  uint8_t hasContentLength;  // a valid Content-Length header was seen in this attempt
  HttpRedirectFn redirectFn;  // or null: every redirect the other rules allow is followed
};

// GET with redirects. Result: HTTP status of the final reply, 0 for no reply (no
// connection, nothing parsed, redirect limit exceeded). When statsOut is given the final
// record is copied there with its pointers cleared (host, location, buffers are null).
// timeoutMs 0 = 60000; maxBodyBytes 0 = kHttpDefaultMaxBody.
int32_t HttpGetEx(const char* host, uint16_t port, const char* path, HttpBodyFn bodyFn,
                  void* argument, uint8_t wholeBody, HttpRequest* statsOut,
                  uint32_t timeoutMs, uint32_t maxBodyBytes = 0);
int32_t HttpGetWhole(const char* host, uint16_t port, const char* path, HttpBodyFn bodyFn,
                     void* argument);
// hostPort is "host" or "host:port" (port 80 unless a digit follows the ':').
int32_t HttpGet(const char* hostPort, const char* path, HttpBodyFn bodyFn, void* argument,
                uint8_t wholeBody, HttpRequest* statsOut);
int32_t HttpGetWholeAddr(const char* hostPort, const char* path, HttpBodyFn bodyFn,
                         void* argument);
// GET with a record the caller made with CreateHttpRequest and set up (flags such as
// kHttpWholeBody and kHttpSameHostOnly, timeoutMs, maxBodyBytes, redirectFn); redirects as
// HttpGetEx. The record keeps the final reply's state (status, location, Content-Length) for
// the caller, who frees it. Result as HttpGetEx.
int32_t HttpGetWithRequest(HttpRequest* request, uint16_t port, const char* path);
// Uses *connection when it is open, else connects. After a final non-redirect reply the
// connection goes back through *connection (closed when connection is null).
int32_t HttpGetKeepAlive(SocketRecord** connection, const char* host, uint16_t port,
                         const char* path, HttpBodyFn bodyFn, void* argument,
                         uint8_t wholeBody, HttpRequest* statsOut, uint32_t timeoutMs,
                         uint32_t maxBodyBytes = 0);

// One POST, no redirects; the reply is read whole and handed to replyFn.
int32_t HttpPost(const char* host, uint16_t port, const char* path, HttpContentFn contentFn,
                 HttpBodyFn replyFn, void* argument, void* extra,
                 uint32_t maxBodyBytes = 0);
int32_t HttpPostAddr(const char* hostPort, const char* path, HttpContentFn contentFn,
                     HttpBodyFn replyFn, void* argument, void* extra);

// While one lives on a thread, every exchange the thread starts ends within ms of its start:
// connect, GET timeout and POST reply wait alike (a stalled peer cannot hold the caller
// longer). Scopes nest; the tighter cap holds. Other threads are not affected.
class HttpTimeCapScope {
 public:
  explicit HttpTimeCapScope(uint32_t ms);
  ~HttpTimeCapScope();
  HttpTimeCapScope(const HttpTimeCapScope&) = delete;
  HttpTimeCapScope& operator=(const HttpTimeCapScope&) = delete;

 private:
  uint32_t previous_;
};
// The calling thread's cap in ms (0: none).
uint32_t GetHttpTimeCapMs();

// TCP connect (10000 ms) to host:port, or to the configured proxy when one is set.
SocketRecord* HttpConnect(HttpRequest* request, const char* host, uint16_t port,
                          int32_t* rttOut, int32_t receiveBuffer, int32_t sendBuffer);
SocketRecord* HttpOpen(HttpRequest* request, const char* host, uint16_t port);

// Request texts (malloc'd, NUL-terminated; the caller frees them). Null on failure.
char* BuildHttpGet(const char* host, uint16_t port, const char* path);
char* BuildHttpPost(const char* host, uint16_t port, const char* path, int32_t contentLength);

void LogHttpResult(const char* label, int32_t status);

// The Proxy-Authorization line (malloc'd) for requests that go to the configured proxy,
// or null when no proxy host or no proxy user is configured.
char* BuildAuthLines();
int32_t RecordAuthChallenge(int32_t status);

// Cookie store (one uid value per host, exact host match).
void PutCookie(const char* host, const char* value);
// Same with an explicit clock reading as "now" (lets a caller age the store).
void PutCookieAt(const char* host, const char* value, uint32_t nowMs);
// Call with the store locked: the pointer is valid only until it is unlocked.
const char* FindCookie(const char* host);
// Appends "Cookie: uid=<value>\r\n" to the malloc'd text when the host has a value;
// returns the (possibly moved) text, or the unchanged text when nothing was appended.
char* AppendCookieLine(const char* host, char* requestText);
void LockCookieStore();
void UnlockCookieStore();
void ClearCookieStore();

void SetHttpResultLogging(uint8_t on);
uint8_t IsHttpResultLogged();

HttpRequest* CreateHttpRequest(const char* host, HttpBodyFn bodyFn, void* argument, void* extra);
void ResetHttpRequest(HttpRequest* request);
void FreeHttpRequest(HttpRequest* request);
// Where a redirect Location leads: "http://host[:port]/path", "//host/path" or a path (a
// bare path keeps the host). 0: follow to *host (malloc'd; null = same host), *port
// (changed only when the location names one) and *path (malloc'd, begins with '/').
// 1: an "https" location while refuseHttps is set. -1: a location that cannot be followed
// (another scheme, a bad port). The caller frees *host and *path.
int32_t ParseHttpLocation(const char* location, uint8_t refuseHttps, char** host, uint16_t* port,
                          char** path);
// Feeds received bytes to the reply parser.
void ParseHttpReply(HttpRequest* request, const char* bytes, int32_t length);

// An empty routine that the agent start calls once.
void EngineNoOp(const char* text);
