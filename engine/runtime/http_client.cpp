// Plain HTTP/1.1 client of the engine with its cookie store.
#include "engine/runtime/http_client.h"
#include "engine/runtime/report.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/stream.h"
#include "engine/runtime/text.h"

namespace {

std::atomic<int32_t> gAuthChallenge{0};
std::atomic<uint8_t> gResultLogging{1};

struct CookieNode {
  CookieNode* next;
  char* host;
  char* value;
  uint32_t lastUse;
};

std::mutex gCookieMutex;
CookieNode* gCookies = nullptr;

// A Content-Length this large would not fit the body buffer arithmetic.
constexpr uint32_t kBodyCapCeiling = INT32_MAX - 16;

uint32_t EffectiveBodyCap(uint32_t asked) {
  if (asked == 0) return kHttpDefaultMaxBody;
  return asked > kBodyCapCeiling ? kBodyCapCeiling : asked;
}

uint32_t TickNow() {
  uint32_t now = GetMsClock();
  return now ? now : 1;  // 0 means "no reading yet" in the request record
}

bool ProxyConfigured() {
  const char* proxy = GetConfigProxyHost();
  return proxy != nullptr && proxy[0] != '\0';
}

// Texts that go into a request line or header must not end it early.
bool HasLineBreak(const char* text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

void FreeCookieNode(CookieNode* node) {
  free(node->host);
  free(node->value);
  free(node);
}

// The Proxy-Authorization line, only for a request that travels to the proxy.
char* BuildAuthLinesFor(bool viaProxy) {
  if (!viaProxy) return nullptr;
  const char* user = GetConfigProxyUser();
  if (user == nullptr || user[0] == '\0') return nullptr;
  // A recorded 401 asks for origin credentials, which the proxy settings never are.
  if (gAuthChallenge.load() == 401) return nullptr;
  const char* password = GetConfigProxyPassword();
  char plain[80];
  int n = snprintf(plain, sizeof plain, "%.31s:%.31s", user, password ? password : "");
  if (n < 0) n = 0;
  char code[128];
  int32_t ok = Base64EncodeChecked(code, sizeof code, plain, n);
  memset(plain, 0, sizeof plain);
  if (!ok) return nullptr;
  const char* prefix = "Proxy-Authorization: Basic ";
  size_t size = strlen(prefix) + strlen(code) + 3;
  char* line = static_cast<char*>(malloc(size));
  if (line != nullptr) snprintf(line, size, "%s%s\r\n", prefix, code);
  memset(code, 0, sizeof code);
  return line;
}

// GET or POST head. post: contentLength is written; viaProxy: absolute target and credentials.
char* BuildRequestText(bool post, const char* host, uint16_t port, const char* path,
                       int32_t contentLength, bool viaProxy) {
  if (host == nullptr || HasLineBreak(host) || HasLineBreak(path)) return nullptr;
  char target[300];
  target[0] = '\0';
  if (viaProxy) {
    if (!post) {
      snprintf(target, sizeof target, "http://%.255s:%d", host, port == 0 ? 80 : port);
    } else if (port != 0) {
      snprintf(target, sizeof target, "http://%.255s:%d", host, port);
    } else {
      snprintf(target, sizeof target, "http://%.255s", host);
    }
  }
  const char* slash = "";
  if (path == nullptr || path[0] == '\0') {
    path = "/";
  } else if (path[0] != '/') {
    slash = "/";
  }
  char* auth = BuildAuthLinesFor(viaProxy);
  char tail[64];
  if (post) {
    snprintf(tail, sizeof tail, "Content-type: text/plain\r\nContent-Length: %d\r\n\r\n",
             contentLength);
  }
  static const char kFixed[] =
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
      "User-Agent: Mozilla/4.0 (Lumoprobe)\r\nHost: ";
  size_t size = 6 + strlen(target) + strlen(slash) + strlen(path) + sizeof kFixed +
                strlen(host) + 2 + (auth ? strlen(auth) : 0) + 1;
  char* text = static_cast<char*>(malloc(size));
  if (text == nullptr) {
    free(auth);
    return nullptr;
  }
  snprintf(text, size, "%s%s%s%s%s%s\r\n%s", post ? "POST " : "GET ", target, slash, path,
           kFixed, host, auth ? auth : "");
  if (auth != nullptr) {
    memset(auth, 0, strlen(auth));
    free(auth);
  }
  text = AppendCookieLine(host, text);
  const char* end = post ? tail : "\r\n";
  size_t used = strlen(text);
  char* grown = static_cast<char*>(realloc(text, used + strlen(end) + 1));
  if (grown == nullptr) {
    free(text);
    return nullptr;
  }
  memcpy(grown + used, end, strlen(end) + 1);
  return grown;
}

thread_local uint32_t t_timeCapMs = 0;

// Time left to an exchange under the thread's cap (cap 0: none, UINT32_MAX).
uint32_t CapLeftMs(const HttpRequest* request) {
  if (t_timeCapMs == 0) return UINT32_MAX;
  uint32_t spent = request != nullptr ? GetMsClock() - request->createdTick : 0;
  return spent >= t_timeCapMs ? 0 : t_timeCapMs - spent;
}

int32_t ConnectLimitMs(const HttpRequest* request) {
  uint32_t left = CapLeftMs(request);
  if (left < 1) left = 1;
  return static_cast<int32_t>(left < kHttpConnectTimeoutMs ? left : kHttpConnectTimeoutMs);
}

// Connects to the proxy when one is configured, else to host:port; tells which.
SocketRecord* ConnectVia(HttpRequest* request, const char* host, uint16_t port, int32_t* rttOut,
                         int32_t receiveBuffer, int32_t sendBuffer, bool* viaProxy) {
  const char* target = host;
  uint16_t targetPort = port;
  bool proxy = ProxyConfigured();
  if (proxy) {
    target = GetConfigProxyHost();
    targetPort = GetConfigProxyPort();
  }
  if (viaProxy != nullptr) *viaProxy = proxy;
  SocketRecord* connection = TcpConnectHostTimed(target, targetPort, rttOut, receiveBuffer,
                                                 sendBuffer, ConnectLimitMs(request));
  if (connection != nullptr && request != nullptr) {
    request->connectMs = GetMsClock() - request->createdTick;
  }
  return connection;
}

bool IsRedirect(const HttpRequest* request) {
  return request->status >= 300 && request->status <= 399 && request->location != nullptr;
}

void CompleteBody(HttpRequest* request) {
  request->flags |= kHttpComplete;
  if ((request->flags & kHttpWholeBody) && request->bodyBuffer != nullptr) {
    if (request->status >= 200 && request->status <= 299 && request->bodyFn != nullptr) {
      TerminateLineBuffer(request->bodyBuffer);
      request->bodyFn(request->bodyBuffer->data, request->bodyBuffer->length, request->argument,
                      request);
    }
    FreeLineBuffer(&request->bodyBuffer);
  }
}

void HandleBody(HttpRequest* request, const char* bytes, int32_t length) {
  if (request->flags & kHttpComplete) return;
  int64_t take = length;
  if (request->hasContentLength) {
    int64_t left = static_cast<int64_t>(request->contentLength) - request->bodyBytes;
    if (take > left) take = left;
  }
  if (take <= 0) return;
  if (request->flags & kHttpWholeBody) {
    if (request->bodyBuffer != nullptr) {
      AppendLineBuffer(request->bodyBuffer, bytes, static_cast<int32_t>(take));
    }
  } else if (request->bodyFn != nullptr) {
    request->bodyFn(bytes, static_cast<int32_t>(take), request->argument, request);
  }
  request->bodyBytes += take;
  if (request->hasContentLength && request->bodyBytes >= request->contentLength) {
    CompleteBody(request);
  }
}

// Content-Length must be a plain non-negative decimal that fits 32 bits.
bool ParseContentLength(const char* text, int32_t* out) {
  const char* p = SkipWhite(text);
  if (p == nullptr || *p < '0' || *p > '9') return false;
  const char* q = p;
  while (*q >= '0' && *q <= '9') ++q;
  if (*SkipWhite(q) != '\0') return false;
  if (q - p > 10) return false;
  return ParseIntInRange(p, out, INT32_MAX, 0) == 1;
}

void HandleContentLength(HttpRequest* request, const char* value) {
  int32_t length = 0;
  FreeLineBuffer(&request->bodyBuffer);
  if (!ParseContentLength(value, &length)) {
    LogPrintf("Invalid Content-Length '%.40s' ignored\n", value);
    request->contentLength = 0;
    request->hasContentLength = 0;
    return;
  }
  request->contentLength = length;
  request->hasContentLength = 1;
  if (length == 0) {
    request->flags |= kHttpComplete;
    return;
  }
  if (!(request->flags & kHttpWholeBody)) return;
  uint32_t cap = EffectiveBodyCap(request->maxBodyBytes);
  if (static_cast<uint32_t>(length) > cap) {
    // Nothing will be handed over, so stop reading rather than take the body.
    LogPrintf("Content-Length %d above the %u byte limit\n", length, cap);
    request->flags |= kHttpComplete;
    return;
  }
  request->bodyBuffer = CreateLineBuffer(length + 1);
  if (request->bodyBuffer == nullptr) LogString("Failed to create body buffer\n");
}

void HandleHeaderLine(HttpRequest* request, char* line) {
  if (StartsWithNoCase(line, "HTTP/")) {
    int32_t status = 0;
    if (!ParseIntInRange(SkipWord(line), &status, 999, 0)) status = 0;
    request->status = status;
    if (gResultLogging.load()) LogPrintf("Result Code = %d\n", status);
    return;
  }
  if (StartsWithNoCase(line, "Set-Cookie: ")) {
    char* uid = strstr(line, "uid=");
    if (uid != nullptr) {
      uid += 4;
      size_t n = strcspn(uid, " \t;");
      uid[n] = '\0';
      PutCookie(request->host, uid);
    }
    return;
  }
  if (StartsWithNoCase(line, "Content-Type: ")) {
    request->octetStream = strstr(line, "octet-stream") != nullptr ? 1 : 0;
    return;
  }
  if (request->status >= 300 && request->status <= 399 &&
      StartsWithNoCase(line, "Location:")) {
    char* value = SkipWhite(line + 9);
    TrimRight(value);
    SetStringField(&request->location, value);
    return;
  }
  if (StartsWithNoCase(line, "Content-Length:")) {
    HandleContentLength(request, line + 15);
  }
}

// One GET attempt on an open connection: send the head, read the reply into the request.
void ExchangeGet(HttpRequest* request, SocketRecord* connection, const char* host, uint16_t port,
                 const char* path, bool viaProxy) {
  char* text = BuildRequestText(false, host, port, path, 0, viaProxy);
  if (text == nullptr) return;
  char* buffer = static_cast<char*>(malloc(kHttpGetReadSize));
  if (buffer == nullptr) {
    free(text);
    return;
  }
  SocketSetNonBlocking(connection, 1);
  SocketSend(connection, text, static_cast<int32_t>(strlen(text)));
  free(text);
  uint32_t lastData = GetMsClock();
  for (;;) {
    if (request->flags & kHttpComplete) break;
    uint32_t now = GetMsClock();
    if (now - request->createdTick >= request->timeoutMs) break;
    if (CapLeftMs(request) == 0) break;
    if (now - lastData >= kHttpIdleTimeoutMs) break;
    int32_t n = SocketRecv(connection, 0, kHttpReadWaitMs * 1000, buffer, kHttpGetReadSize);
    if (n < 0) break;
    if (n > 0) {
      ParseHttpReply(request, buffer, n);
      lastData = GetMsClock();
    }
  }
  free(buffer);
}

HttpRequest* NewGetRequest(const char* host, HttpBodyFn bodyFn, void* argument, uint8_t wholeBody,
                           uint32_t timeoutMs, uint32_t maxBodyBytes) {
  HttpRequest* request = CreateHttpRequest(host, bodyFn, argument, nullptr);
  if (request == nullptr) return nullptr;
  if (wholeBody) request->flags |= kHttpWholeBody;
  if (timeoutMs != 0) request->timeoutMs = timeoutMs;
  request->maxBodyBytes = EffectiveBodyCap(maxBodyBytes);
  return request;
}

void CopyStats(const HttpRequest* request, HttpRequest* statsOut) {
  if (statsOut == nullptr) return;
  *statsOut = *request;
  statsOut->host = nullptr;
  statsOut->location = nullptr;
  statsOut->bodyBuffer = nullptr;
  statsOut->lineBuffer = nullptr;
}

// Splits "host[:port]"; the port is 80 unless a digit follows the ':'. False for a bad text.
bool SplitHostPort(const char* hostPort, char** host, uint16_t* port) {
  *host = nullptr;
  *port = 80;
  if (hostPort == nullptr) return false;
  const char* colon = strchr(hostPort, ':');
  if (colon != nullptr && colon[1] >= '0' && colon[1] <= '9') {
    int32_t value = 0;
    if (!ParseIntInRange(colon + 1, &value, 65535, 1)) {
      LogPrintf("Bad port in '%.300s'\n", hostPort);
      return false;
    }
    *port = static_cast<uint16_t>(value);
  }
  *host = DupUntilChar(hostPort, ':');
  return *host != nullptr;
}

// Where a redirect may lead under kHttpSameHostOnly (and the caller's redirectFn).
bool SameHostRedirect(const HttpRequest* request, uint32_t attempt, int32_t parsed,
                      const char* newHost, uint16_t newPort, uint16_t port, const char* newPath) {
  if (parsed != 0 || attempt >= kHttpMaxRedirects || newPort != port) return false;
  if (newHost != nullptr && (request->host == nullptr || strcasecmp(newHost, request->host) != 0))
    return false;
  return request->redirectFn == nullptr ||
         request->redirectFn(request, request->host, newPort, newPath) != 0;
}

// The redirect loop shared by every GET, on the caller's request record.
int32_t RunGetOn(SocketRecord** keepAlive, bool keepAliveMode, HttpRequest* request,
                 uint16_t port, const char* path) {
  SocketRecord* connection = nullptr;
  if (keepAliveMode && keepAlive != nullptr) {
    connection = *keepAlive;
    *keepAlive = nullptr;
    if (connection != nullptr && SocketIsClosed(connection)) {
      SocketClose(connection);
      connection = nullptr;
    }
  }
  char* currentPath = nullptr;
  if (path != nullptr && path[0] != '\0') currentPath = strdup(path);
  uint16_t currentPort = port;
  int32_t result = 0;
  for (uint32_t attempt = 0;; ++attempt) {
    bool viaProxy = ProxyConfigured();
    if (connection == nullptr) {
      connection = ConnectVia(request, request->host, currentPort, nullptr, 0, 0, &viaProxy);
    }
    if (connection != nullptr) {
      ExchangeGet(request, connection, request->host, currentPort, currentPath, viaProxy);
    }
    result = request->status;
    if (!IsRedirect(request)) {
      // Only a reply read to its end leaves the connection fit for another request.
      bool reusable = keepAliveMode && connection != nullptr && !SocketIsClosed(connection) &&
                      (request->flags & kHttpComplete) && (request->flags & kHttpHeaderEnded) &&
                      request->hasContentLength && request->bodyBytes >= request->contentLength;
      if (reusable && keepAlive != nullptr) {
        *keepAlive = connection;
      } else {
        SocketClose(connection);
      }
      connection = nullptr;
      break;
    }
    SocketClose(connection);
    connection = nullptr;
    char* newHost = nullptr;
    char* newPath = nullptr;
    uint16_t newPort = currentPort;
    int32_t parsed =
        ParseHttpLocation(request->location, keepAliveMode ? 0 : 1, &newHost, &newPort, &newPath);
    if (request->flags & kHttpSameHostOnly) {
      bool follow =
          SameHostRedirect(request, attempt, parsed, newHost, newPort, currentPort, newPath);
      // The same host: the request keeps naming it as it was asked.
      free(newHost);
      newHost = nullptr;
      if (!follow) {
        free(newPath);
        break;  // the 3xx is the answer
      }
    } else {
      if (parsed == 1) {
        LogPrintf("Cannot redirect to %s. HTTPS not supported\n", request->location);
        break;
      }
      if (parsed < 0) {
        LogPrintf("Cannot redirect to %s\n", request->location);
        break;
      }
      if (attempt >= kHttpMaxRedirects) {
        free(newHost);
        free(newPath);
        ResetHttpRequest(request);
        result = 0;
        break;
      }
      if (request->redirectFn != nullptr &&
          request->redirectFn(request, newHost != nullptr ? newHost : request->host, newPort,
                              newPath) == 0) {
        free(newHost);
        free(newPath);
        break;  // the 3xx is the answer
      }
    }
    LogPrintf("Redirecting to %s\n", request->location);
    if (newHost != nullptr) {
      SetStringField(&request->host, newHost);
      free(newHost);
    }
    free(currentPath);
    currentPath = newPath;
    currentPort = newPort;
    ResetHttpRequest(request);
    request->redirectCount++;
  }
  free(currentPath);
  return result;
}

int32_t RunGet(SocketRecord** keepAlive, bool keepAliveMode, const char* host, uint16_t port,
               const char* path, HttpBodyFn bodyFn, void* argument, uint8_t wholeBody,
               HttpRequest* statsOut, uint32_t timeoutMs, uint32_t maxBodyBytes) {
  HttpRequest* request = NewGetRequest(host, bodyFn, argument, wholeBody, timeoutMs, maxBodyBytes);
  if (request == nullptr) {
    if (keepAliveMode && keepAlive != nullptr) {
      SocketClose(*keepAlive);
      *keepAlive = nullptr;
    }
    return 0;
  }
  int32_t result = RunGetOn(keepAlive, keepAliveMode, request, port, path);
  CopyStats(request, statsOut);
  FreeHttpRequest(request);
  return result;
}

}  // namespace

// ---- GET -------------------------------------------------------------------------------

int32_t HttpGetEx(const char* host, uint16_t port, const char* path, HttpBodyFn bodyFn,
                  void* argument, uint8_t wholeBody, HttpRequest* statsOut, uint32_t timeoutMs,
                  uint32_t maxBodyBytes) {
  return RunGet(nullptr, false, host, port, path, bodyFn, argument, wholeBody, statsOut,
                timeoutMs, maxBodyBytes);
}

int32_t HttpGetWhole(const char* host, uint16_t port, const char* path, HttpBodyFn bodyFn,
                     void* argument) {
  return HttpGetEx(host, port, path, bodyFn, argument, 1, nullptr, 0);
}

int32_t HttpGet(const char* hostPort, const char* path, HttpBodyFn bodyFn, void* argument,
                uint8_t wholeBody, HttpRequest* statsOut) {
  char* host = nullptr;
  uint16_t port = 80;
  if (!SplitHostPort(hostPort, &host, &port)) return 0;
  int32_t status = HttpGetEx(host, port, path, bodyFn, argument, wholeBody, statsOut, 0);
  free(host);
  return status;
}

int32_t HttpGetWholeAddr(const char* hostPort, const char* path, HttpBodyFn bodyFn,
                         void* argument) {
  return HttpGet(hostPort, path, bodyFn, argument, 1, nullptr);
}

int32_t HttpGetWithRequest(HttpRequest* request, uint16_t port, const char* path) {
  if (request == nullptr) return 0;
  return RunGetOn(nullptr, false, request, port, path);
}

int32_t HttpGetKeepAlive(SocketRecord** connection, const char* host, uint16_t port,
                         const char* path, HttpBodyFn bodyFn, void* argument, uint8_t wholeBody,
                         HttpRequest* statsOut, uint32_t timeoutMs, uint32_t maxBodyBytes) {
  return RunGet(connection, true, host, port, path, bodyFn, argument, wholeBody, statsOut,
                timeoutMs, maxBodyBytes);
}

// ---- POST ------------------------------------------------------------------------------

HttpTimeCapScope::HttpTimeCapScope(uint32_t ms) : previous_(t_timeCapMs) {
  if (ms != 0 && (t_timeCapMs == 0 || ms < t_timeCapMs)) t_timeCapMs = ms;
}

HttpTimeCapScope::~HttpTimeCapScope() { t_timeCapMs = previous_; }

uint32_t GetHttpTimeCapMs() { return t_timeCapMs; }

int32_t HttpPost(const char* host, uint16_t port, const char* path, HttpContentFn contentFn,
                 HttpBodyFn replyFn, void* argument, void* extra, uint32_t maxBodyBytes) {
  HttpRequest* request = CreateHttpRequest(host, replyFn, argument, extra);
  if (request == nullptr) return 0;
  request->maxBodyBytes = EffectiveBodyCap(maxBodyBytes);
  RefreshWifiReading();
  int32_t counted = contentFn != nullptr ? contentFn(nullptr, argument) : 0;
  if (counted < 0) counted = 0;
  bool viaProxy = false;
  SocketRecord* connection = ConnectVia(request, host, port, nullptr, 0, 0, &viaProxy);
  if (connection == nullptr) {
    FreeHttpRequest(request);
    return 0;
  }
  char* head = BuildRequestText(true, host, port, path, counted, viaProxy);
  SocketSetNonBlocking(connection, 0);
  request->flags |= kHttpWholeBody;
  int32_t sent = 0;
  bool headSent = false;
  if (head != nullptr) {
    int32_t headLength = static_cast<int32_t>(strlen(head));
    headSent = SocketSendNoSigPipe(connection, head, headLength) == headLength;
  }
  if (headSent && contentFn != nullptr) sent = contentFn(connection, argument);
  request->contentSentTick = GetMsClock();
  if (headSent) {
    char buffer[kHttpPostReadSize];
    bool ended = false;
    while (!ended && !(request->flags & kHttpComplete) &&
           GetMsClock() - request->contentSentTick < kHttpPostReplyTimeoutMs &&
           CapLeftMs(request) > 0) {
      for (;;) {
        int32_t n = SocketRecv(connection, 0, kHttpReadWaitMs * 1000, buffer, sizeof buffer);
        if (n < 0) {
          ended = true;
          break;
        }
        if (n == 0) break;
        ParseHttpReply(request, buffer, n);
        if (request->flags & kHttpComplete) break;
      }
      if (!ended && !(request->flags & kHttpComplete)) SleepMs(2);
    }
  }
  SocketClose(connection);
  free(head);
  if (sent != counted) LogPrintf("Failed to send content [%d of %d]\n", sent, counted);
  int32_t status = request->status;
  FreeHttpRequest(request);
  return status;
}

int32_t HttpPostAddr(const char* hostPort, const char* path, HttpContentFn contentFn,
                     HttpBodyFn replyFn, void* argument, void* extra) {
  char* host = nullptr;
  uint16_t port = 80;
  if (!SplitHostPort(hostPort, &host, &port)) return 0;
  int32_t status = HttpPost(host, port, path, contentFn, replyFn, argument, extra);
  free(host);
  return status;
}

// ---- Connections and request texts -----------------------------------------------------

SocketRecord* HttpConnect(HttpRequest* request, const char* host, uint16_t port, int32_t* rttOut,
                          int32_t receiveBuffer, int32_t sendBuffer) {
  return ConnectVia(request, host, port, rttOut, receiveBuffer, sendBuffer, nullptr);
}

SocketRecord* HttpOpen(HttpRequest* request, const char* host, uint16_t port) {
  return HttpConnect(request, host, port, nullptr, 0, 0);
}

char* BuildHttpGet(const char* host, uint16_t port, const char* path) {
  return BuildRequestText(false, host, port, path, 0, ProxyConfigured());
}

char* BuildHttpPost(const char* host, uint16_t port, const char* path, int32_t contentLength) {
  return BuildRequestText(true, host, port, path, contentLength, ProxyConfigured());
}

void LogHttpResult(const char* label, int32_t status) {
  if (!gResultLogging.load()) return;
  LogPrintf("%s Result Code: %d.%s\n", label ? label : "", status,
            status == 0 ? " ** No response from server **" : "");
}

char* BuildAuthLines() { return BuildAuthLinesFor(ProxyConfigured()); }

int32_t RecordAuthChallenge(int32_t status) {
  if ((status == 401 || status == 407) && gAuthChallenge.load() != status) {
    gAuthChallenge.store(status);
    return 1;
  }
  return 0;
}

// ---- Cookie store ----------------------------------------------------------------------

void LockCookieStore() { gCookieMutex.lock(); }
void UnlockCookieStore() { gCookieMutex.unlock(); }

void PutCookieAt(const char* host, const char* value, uint32_t nowMs) {
  if (host == nullptr) return;
  std::lock_guard<std::mutex> lock(gCookieMutex);
  CookieNode** link = &gCookies;
  while (*link != nullptr) {
    CookieNode* node = *link;
    if (nowMs - node->lastUse >= kCookieMaxIdleMs) {
      *link = node->next;
      FreeCookieNode(node);
    } else {
      link = &node->next;
    }
  }
  for (CookieNode* node = gCookies; node != nullptr; node = node->next) {
    if (strcmp(node->host, host) == 0) {
      SetStringField(&node->value, value ? value : "");
      node->lastUse = nowMs;
      return;
    }
  }
  CookieNode* node = static_cast<CookieNode*>(calloc(1, sizeof(CookieNode)));
  if (node == nullptr) return;
  node->host = strdup(host);
  if (node->host == nullptr) {
    free(node);
    return;
  }
  SetStringField(&node->value, value ? value : "");
  node->lastUse = nowMs;
  node->next = gCookies;
  gCookies = node;
}

void PutCookie(const char* host, const char* value) { PutCookieAt(host, value, GetMsClock()); }

const char* FindCookie(const char* host) {
  if (host == nullptr) return nullptr;
  for (CookieNode* node = gCookies; node != nullptr; node = node->next) {
    if (strcmp(node->host, host) == 0) {
      node->lastUse = GetMsClock();
      return node->value;
    }
  }
  return nullptr;
}

char* AppendCookieLine(const char* host, char* requestText) {
  if (requestText == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gCookieMutex);
  const char* value = FindCookie(host);
  if (value == nullptr || value[0] == '\0') return requestText;
  size_t used = strlen(requestText);
  size_t add = strlen("Cookie: uid=") + strlen(value) + 2;
  char* grown = static_cast<char*>(realloc(requestText, used + add + 1));
  if (grown == nullptr) return requestText;
  snprintf(grown + used, add + 1, "Cookie: uid=%s\r\n", value);
  return grown;
}

void ClearCookieStore() {
  std::lock_guard<std::mutex> lock(gCookieMutex);
  while (gCookies != nullptr) {
    CookieNode* node = gCookies;
    gCookies = node->next;
    FreeCookieNode(node);
  }
}

// ---- Switches --------------------------------------------------------------------------

void SetHttpResultLogging(uint8_t on) { gResultLogging.store(on ? 1 : 0); }
uint8_t IsHttpResultLogged() { return gResultLogging.load(); }

// ---- Redirect locations ----------------------------------------------------------------

int32_t ParseHttpLocation(const char* location, uint8_t refuseHttps, char** host, uint16_t* port,
                          char** path) {
  *host = nullptr;
  *path = nullptr;
  if (location == nullptr) return -1;
  const char* p = SkipWhite(location);
  const char* authority = nullptr;
  if (refuseHttps && StartsWithNoCase(p, "https")) return 1;
  // A scheme is letters, digits, '+', '-' and '.' before the first ':', starting with a letter.
  size_t schemeLength = 0;
  if ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) {
    schemeLength = strspn(p, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (p[schemeLength] != ':') schemeLength = 0;
  }
  if (schemeLength > 0) {
    bool http = schemeLength == 4 && StartsWithNoCase(p, "http");
    bool https = schemeLength == 5 && StartsWithNoCase(p, "https");
    if (!http && !https) return -1;
    p += schemeLength + 1;
    while (*p == '/') ++p;
    authority = p;
  } else if (p[0] == '/' && p[1] == '/') {
    while (*p == '/') ++p;
    authority = p;
  }
  if (authority != nullptr) {
    size_t n = strcspn(authority, "/?#");
    const char* end = authority + n;
    const char* at = nullptr;
    for (const char* q = authority; q < end; ++q) {
      if (*q == '@') at = q;
    }
    if (at != nullptr) authority = at + 1;  // credentials in a location are never used
    const char* colon = static_cast<const char*>(memchr(authority, ':', end - authority));
    const char* hostEnd = colon ? colon : end;
    if (colon != nullptr && colon + 1 < end) {
      char digits[8];
      size_t dn = end - colon - 1;
      if (dn >= sizeof digits || strspn(colon + 1, "0123456789") < dn) return -1;
      memcpy(digits, colon + 1, dn);
      digits[dn] = '\0';
      int32_t value = 0;
      if (!ParseIntInRange(digits, &value, 65535, 1)) return -1;
      *port = static_cast<uint16_t>(value);
    }
    if (hostEnd > authority) {
      *host = static_cast<char*>(malloc(hostEnd - authority + 1));
      if (*host == nullptr) return -1;
      memcpy(*host, authority, hostEnd - authority);
      (*host)[hostEnd - authority] = '\0';
    }
    p = end;
  }
  const char* fragment = strchr(p, '#');
  size_t pathLength = fragment ? static_cast<size_t>(fragment - p) : strlen(p);
  bool needSlash = pathLength == 0 || p[0] != '/';
  *path = static_cast<char*>(malloc(pathLength + 2));
  if (*path == nullptr) {
    free(*host);
    *host = nullptr;
    return -1;
  }
  size_t at = 0;
  if (needSlash) (*path)[at++] = '/';
  memcpy(*path + at, p, pathLength);
  (*path)[at + pathLength] = '\0';
  return 0;
}

// ---- Request records and the reply parser ----------------------------------------------

HttpRequest* CreateHttpRequest(const char* host, HttpBodyFn bodyFn, void* argument, void* extra) {
  HttpRequest* request = static_cast<HttpRequest*>(calloc(1, sizeof(HttpRequest)));
  if (request == nullptr) return nullptr;
  if (host != nullptr) SetStringField(&request->host, host);
  request->bodyFn = bodyFn;
  request->argument = argument;
  request->extra = extra;
  request->createdTick = GetMsClock();
  request->timeoutMs = kHttpDefaultTimeoutMs;
  request->maxBodyBytes = kHttpDefaultMaxBody;
  return request;
}

void ResetHttpRequest(HttpRequest* request) {
  if (request == nullptr) return;
  request->status = 0;
  request->flags &= static_cast<uint8_t>(~(kHttpHeaderEnded | kHttpComplete));
  request->contentLength = 0;
  request->hasContentLength = 0;
  request->bodyBytes = 0;
  request->firstDataTick = 0;
  request->octetStream = 0;
  // A stale location would turn the next 3xx without one into a redirect.
  free(request->location);
  request->location = nullptr;
  FreeLineBuffer(&request->bodyBuffer);
  if (request->lineBuffer != nullptr) ResetLineBuffer(request->lineBuffer);
}

void FreeHttpRequest(HttpRequest* request) {
  if (request == nullptr) return;
  FreeLineBuffer(&request->bodyBuffer);
  FreeLineBuffer(&request->lineBuffer);
  free(request->location);
  free(request->host);
  free(request);
}

void ParseHttpReply(HttpRequest* request, const char* bytes, int32_t length) {
  if (request == nullptr || bytes == nullptr || length <= 0) return;
  uint32_t now = TickNow();
  if (request->firstDataTick == 0) request->firstDataTick = now;
  request->lastDataTick = now;
  request->bytesReceived += static_cast<uint32_t>(length);
  int32_t i = 0;
  while (!(request->flags & kHttpHeaderEnded) && i < length) {
    if (request->lineBuffer == nullptr) {
      request->lineBuffer = CreateLineBuffer(kHttpHeaderLineSize);
      if (request->lineBuffer == nullptr) {
        LogString("Failed to create line buffer\n");
        return;
      }
    }
    char c = bytes[i++];
    if (c == '\r') continue;
    if (c != '\n') {
      PutLineBufferByte(request->lineBuffer, static_cast<uint8_t>(c));
      continue;
    }
    if (request->lineBuffer->length == 0) {
      FreeLineBuffer(&request->lineBuffer);
      request->flags |= kHttpHeaderEnded;
      break;
    }
    TerminateLineBuffer(request->lineBuffer);
    HandleHeaderLine(request, request->lineBuffer->data);
    ResetLineBuffer(request->lineBuffer);
  }
  if ((request->flags & kHttpHeaderEnded) && i < length) {
    HandleBody(request, bytes + i, length - i);
  }
}

void EngineNoOp(const char* text) { (void)text; }
