// The engine's web server: one thread serves a fixed table of connection slots by polling. It
// reads one request per turn, hands GET paths to the administration pages and the satellite
// router, POSTs to their handlers, serves its own built-in files and sends every answer in
// non-blocking pieces, so that a slow or silent client never stalls the others.
//
// Handlers run on the web thread and must not wait on the network; a handler that needs to
// (a relay, a fetch) holds its slot, works on a thread of its own and resumes the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

struct SocketRecord;

constexpr int32_t kWebSlotCount = 512;
constexpr int32_t kWebReadBytes = 2047;           // one receive of a request turn
constexpr int32_t kWebHeadLimit = 8192;           // a longer head is answered 431
constexpr int32_t kWebBodyLimit = 16384;          // a longer buffered body is answered 413
constexpr uint32_t kWebIdleTimeoutMs = 10000;     // keep-alive wait, and the no-progress limit
constexpr uint32_t kWebHeadTimeoutMs = 10000;     // from the first byte of a head to its end
constexpr uint32_t kWebBodyWaitMs = 500;          // a buffered body still short after this: 400
constexpr uint32_t kWebPollMs = 10;
constexpr int32_t kWebListenBacklog = 64;
constexpr uint32_t kWebCacheRefreshMs = 60000;
constexpr uint32_t kWebDeleteWaitMs = 120000;
constexpr int32_t kUidCookieChars = 32;
constexpr int32_t kSatelliteHeaderLimit = 2048;

// Web server results.
constexpr int32_t WEB_RESULT_OK = 0;
constexpr int32_t WEB_RESULT_SOCKET = -2;
constexpr int32_t WEB_RESULT_BIND = -3;
constexpr int32_t WEB_RESULT_LISTEN = -4;

// Slot states.
constexpr uint32_t WEB_SLOT_READING = 0;
constexpr uint32_t WEB_SLOT_SENDING = 1;
constexpr uint32_t WEB_SLOT_CLOSE = 2;
constexpr uint32_t WEB_SLOT_CLOSE_SHUTDOWN = 3;

// Slot flags.
constexpr uint8_t WEB_FLAG_IN_USE = 1u << 0;
constexpr uint8_t WEB_FLAG_HELD = 1u << 1;
constexpr uint8_t WEB_FLAG_PROXY = 1u << 2;     // an x-forwarded-for header was seen
constexpr uint8_t WEB_FLAG_MOZILLA4 = 1u << 3;  // "user-agent: mozilla/4.0"

constexpr uint32_t WEB_METHOD_GET = 0;
constexpr uint32_t WEB_METHOD_POST = 1;

struct WebServerInstance {
  uint16_t port;
  uint32_t bindAddress;  // host order; 0 any
  std::atomic<int32_t> result;
  std::atomic<uint8_t> stopRequest;
  std::atomic<uint8_t> exited;
  std::atomic<uint8_t> running;
  std::atomic<const char*> status;  // "Initialising", "Binding", "Bind failed", ... "Stopped"
  std::atomic<uint16_t> boundPort;  // the port listened on once "Active" (port 0 asks for any)
  sockaddr_in socketAddress;
  sockaddr_in peerAddress;
  int32_t listenDescriptor;
  int32_t acceptedDescriptor;
};

// ---- Server ----

// Starts the server thread on port (0: any free port) and the bind address (dotted; null or not
// dotted: any). Null when the record cannot be had; status "Thread failed" when its thread
// cannot start (the record is then returned, not running).
WebServerInstance* CreateWebServer(uint16_t port, const char* bindText);
// Stops the server and frees it; waits at most 120 s, then leaves it marked not running.
void DeleteWebServer(WebServerInstance* server);
// -1: the configured port; another negative port only when none is configured. A running server
// on the configured port is kept; otherwise the slot's server is stopped and, for a port above
// 0, a new one started there. A new port is stored in the configuration.
void SetConfigWebPort(WebServerInstance** slot, int32_t port, const char* bindText);
// Waits up to timeoutMs for the server to listen: its port, or 0.
uint16_t WaitWebServerActive(WebServerInstance* server, uint32_t timeoutMs);

// ---- Handlers ----
// Each returns 1 when it answered (or took) the slot, 0 to let the next one try. They run on the
// web thread. body points at the body bytes read so far (held of contentLength).
using WebGetHandler = int32_t (*)(int32_t slot, const char* path);
using WebPostHandler = int32_t (*)(const char* path, int32_t slot, const uint8_t* body, int64_t held,
                                   int64_t contentLength);
struct WebHandlers {
  WebGetHandler adminGet = nullptr;
  WebGetHandler satelliteGet = nullptr;
  WebPostHandler adminPost = nullptr;
  WebPostHandler satellitePost = nullptr;
  void (*refreshCache)() = nullptr;     // every 60 s and when the server mode changes
  uint32_t (*serverMode)() = nullptr;   // null reads 0
};
void SetWebHandlers(const WebHandlers& handlers);

// ---- Responses (for handlers on the web thread) ----

// Builds the head (with a name: FormatResponseHead; without one no head is sent), takes the
// slot's cookie to set and sends length bytes of body, which must stay valid until sent.
void SendWebResponse(const char* statusLine, int32_t slot, const char* name, const void* body, int64_t length);
void SendWebResponseOk(int32_t slot, const char* name, const void* body, int64_t length);
// The bytes are copied; 200 OK with the name or ".txt".
void SendWebResponseCopy(int32_t slot, const char* name, const void* bytes, int64_t count);
// The same with another status line.
void SendWebResponseCopyStatus(const char* statusLine, int32_t slot, const char* name, const void* bytes,
                               int64_t count);
// A complete answer (head and body) the caller wrote itself; copied.
void SendWebRawCopy(int32_t slot, const void* bytes, int64_t count);
void SendNotFound(const char* name, int32_t slot);
void SendNotFoundQuiet(int32_t slot);
void SendForbidden(int32_t slot);
void SendOkText(int32_t slot);
void SendRedirect(int32_t slot, const char* host, const char* path, const char* file);
// A complete answer with a status line and a short text body, then the slot closes (bad input).
void SendWebError(int32_t slot, int32_t status);
// A malloc'd head: status line, Server, Cache-control, Content-Type of name, the satellite
// headers, Set-Cookie (when cookie), Content-Length. Null when out of memory.
char* FormatResponseHead(const char* statusLine, const char* cookie, const char* name, int64_t length);
// The content type of a name (by the text after its first '.').
const char* WebContentType(const char* name);
// A new uid cookie (128 random bits as 32 hex digits) for the slot's next response.
void MakeUidCookie(int32_t slot);

// ---- Slots ----
void HoldWebConnection(int32_t slot);
void ResumeWebConnection(int32_t slot);
// Another part now owns the socket: the slot forgets it (without closing it) and is free.
void ReleaseWebConnection(int32_t slot);
// From the web thread: the slot closes without an answer once this turn ends.
void CloseWebConnection(int32_t slot);
// From the thread holding the slot: the slot is given back to be closed (a relay that wrote
// its own answer on the socket).
void CloseHeldWebConnection(int32_t slot);
void CloseWebConnections(SocketRecord* socket, uint8_t shutdownFirst);
void ReleaseAllWebConnections();
// The client's address (host order): the forwarded one only from a trusted proxy.
uint32_t GetWebPeerAddress(int32_t slot);
SocketRecord* GetWebSocket(int32_t slot);
uint8_t GetWebFlags(int32_t slot);
// The request's uid cookie value ("" when none).
const char* GetWebUid(int32_t slot);
// The cookie the slot's next answer sets ("" when none).
const char* GetWebCookieToSet(int32_t slot);
// The request text (request line and headers) of the slot's current request.
const char* GetWebRequestText(int32_t slot);
int32_t CountWebConnections();
// Answers of 404 so far ("Bad requests").
int32_t GetWebNotFoundCount();

// ---- Request parsing (pure; also fuzzed) ----

// What the head scan found.
struct WebRequestHead {
  uint32_t method;            // WEB_METHOD_GET or WEB_METHOD_POST
  bool keepAlive;
  bool hasContentLength;
  int64_t contentLength;      // -1 when absent
  bool mozilla4;
  bool forwarded;
  uint32_t forwardedAddress;  // host order; 0 none
  char uid[kUidCookieChars + 1];
  int32_t headLength;         // bytes up to and including the blank line
  int32_t pathStart, pathLength;  // the raw target in the text
};
// 0: a whole head was parsed; 1: more bytes are needed; otherwise the HTTP status to answer
// (400 bad, 405 another method, 431 too long).
int32_t ScanWebRequestHead(const char* text, int32_t length, WebRequestHead* out);
// The target made safe: ends at SP; CR, LF, NUL, control or DEL refused; an absolute form's
// scheme and host dropped; percent-decoded once (an encoded '/', '\' or control byte refused);
// "//" collapsed; a "." or ".." segment refused. The result has no leading '/' and keeps its
// query. 0, or 400. out must hold length + 1 bytes.
int32_t NormalizeWebPath(const char* target, int32_t length, char* out, int32_t outSize);

// ---- Satellite headers from the parent ----
void RefreshSatelliteHeaders();
// A body of at least 10 bytes beginning "headers=" becomes the header block when every line is
// a printable "Name: value" of a name that does not frame the answer; 1 stored, 0 refused.
int32_t ParseSatelliteHeaders(const char* body, int32_t length);
void SetHeaderHash(const char* text);
bool SatelliteHeadersNeeded();

// ---- Named buffers ----
struct NamedBuffer {
  NamedBuffer* next;
  char* name;
  uint8_t* data;
  int64_t capacity;
  int64_t fill;
  uint32_t lastWrite;
  std::atomic<int32_t> references;  // the list's own, plus one per slot sending it
  uint32_t stamp;                   // free for the owner (the satellite cache keeps a stamp)
};
NamedBuffer* AddNamedBuffer(NamedBuffer** list, const char* name, int64_t capacity);
// The node whose name equals the text cut at '?' (case ignored); null when none.
NamedBuffer* FindNamedBuffer(NamedBuffer** list, const char* text);
int64_t AppendNamedBuffer(NamedBuffer* node, const void* bytes, int64_t count);
// Unlinks and drops the list's reference: the node is freed once no slot sends it.
void RemoveNamedBuffer(NamedBuffer** list, NamedBuffer* node);
void FreeNamedBuffers(NamedBuffer** list);
void RetainNamedBuffer(NamedBuffer* node);
void ReleaseNamedBuffer(NamedBuffer* node);
// Sends the node's bytes on the slot (200 OK with its name), holding a reference until sent.
void SendNamedBuffer(int32_t slot, NamedBuffer* node);

// ---- Built-in files ----
int32_t CountBuiltinFiles();
const char* BuiltinFileName(int32_t index);
// The index of the file named by the path's last component (the first file for an empty one);
// -1 when none.
int32_t FindBuiltinFile(const char* path);
