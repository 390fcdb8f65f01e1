#include "engine/agent/web/satellite.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/relay_path.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/thread.h"

namespace {

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

// ---- State ----------------------------------------------------------------------------------------

std::atomic<uint32_t> gMode{SERVER_MODE_OFF};
std::atomic<SatelliteRequestHandler> gOpenPortHandler{nullptr};
std::atomic<SatelliteRequestHandler> gTraceHandler{nullptr};
std::atomic<bool (*)(const char*)> gProtectedCheck{nullptr};
std::atomic<bool> gLoginRequired{false};

// The file cache and the vqs pages. The lists are swapped or emptied under the lock; a slot that
// sends an entry holds its own reference, so an entry outlives the list that dropped it.
std::mutex gCacheMutex;
NamedBuffer* gCache = nullptr;
NamedBuffer* gVqs = nullptr;
bool gCacheValid = false;
int64_t gCachedSize = 0;
std::atomic<uint8_t> gFetchRunning{0};
uint32_t gLastFetch = 0;
bool gFetchedOnce = false;
uint32_t gLastMode = 0;
bool gModeSeen = false;
std::string gMark;
uint32_t gMarkChanged = 0;
std::string gParentAddress;
std::string gSatList;
std::string gJqnPass;  // the parent's JQN password text (a secret: never logged)

// The ports this satellite's own servers listen on, by configuration key.
std::mutex gOwnPortMutex;
std::vector<std::pair<std::string, uint16_t>> gOwnPorts;

// Tickets.
std::mutex gTicketMutex;
uint32_t gTestDelay = 0;
uint32_t gMaxTestDelay = 0;
bool gHaveGrant = false;
uint32_t gLastGrant = 0;
uint32_t gNextStart = 0;  // tick at which the last granted test may start
std::atomic<uint32_t> gIdCounter{0};

// Log-ins: checked on the web thread, marked by the log-in page's check thread.
std::mutex gLoginMutex;
struct LoginRecord {
  uint32_t peer;
  std::string cookie;
  std::string pendingPage;
  bool loggedIn;
  uint32_t lastUse;
};
std::vector<LoginRecord> gLogins;

std::string Dotted(uint32_t hostOrder) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", (hostOrder >> 24) & 255u, (hostOrder >> 16) & 255u,
           (hostOrder >> 8) & 255u, hostOrder & 255u);
  return text;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The parent as host text and port; false when none.
bool ParentHost(std::string* host, uint16_t* port, uint32_t* stamp = nullptr) {
  ServerRecord* parent = CopyParentServer();
  if (parent == nullptr) return false;
  bool ok = parent->host != nullptr && parent->host[0] != '\0';
  if (ok) {
    *host = parent->host;
    *port = parent->port != 0 ? parent->port : kServerDefaultPort;
  } else if (parent->address != 0) {
    *host = Dotted(parent->address);
    *port = parent->port != 0 ? parent->port : kServerDefaultPort;
    ok = true;
  }
  if (stamp != nullptr) *stamp = parent->stamp;
  DeleteServerRecord(parent);
  return ok;
}

// ---- Log-ins ------------------------------------------------------------------------------------

void ExpireLogins() {
  for (size_t i = 0; i < gLogins.size();) {
    if (Elapsed(gLogins[i].lastUse) >= kSatelliteLoginIdleMs) gLogins.erase(gLogins.begin() + static_cast<long>(i));
    else ++i;
  }
}

LoginRecord* FindLogin(uint32_t peer, const char* cookie) {
  ExpireLogins();
  for (LoginRecord& r : gLogins)
    if (r.peer == peer && cookie != nullptr && *cookie != '\0' && r.cookie == cookie) return &r;
  return nullptr;
}

// 1 when the client was sent to the log-in page.
int32_t CheckLoginGate(int32_t slot, const char* path) {
  bool (*isProtected)(const char*) = gProtectedCheck.load();
  if (!gLoginRequired.load() || isProtected == nullptr || !isProtected(path)) return 0;
  std::lock_guard<std::mutex> lock(gLoginMutex);
  const uint32_t peer = GetWebPeerAddress(slot);
  LoginRecord* record = FindLogin(peer, GetWebUid(slot));
  if (record != nullptr && record->loggedIn) {
    record->lastUse = GetMsClock();
    return 0;
  }
  MakeUidCookie(slot);
  // The page waits in the client's record until the log-in is done.
  LoginRecord fresh{peer, GetWebCookieToSet(slot), path, false, GetMsClock()};
  gLogins.push_back(fresh);
  SendRedirect(slot, nullptr, "tallyrun", "login");
  return 1;
}

// ---- Answers --------------------------------------------------------------------------------------

void SendText(int32_t slot, const std::string& text) {
  SendWebResponseCopy(slot, ".txt", text.data(), static_cast<int64_t>(text.size()));
}

void AnswerIpEcho(int32_t slot) {
  char built[128];
  if (FormatVersionBuilt(built, sizeof built) < 0) built[0] = '\0';
  const char* date = strstr(built, "Built: ");
  std::string text = Dotted(GetWebPeerAddress(slot)) + " Lumoprobe " + GetVersionText() + " (" +
                     (date != nullptr ? date + 7 : "") + ")";
  SendText(slot, text);
}

void AnswerTicket(int32_t slot, const char* path) {
  const std::string client = Dotted(GetWebPeerAddress(slot));
  const char* query = strchr(path, '?');
  const int32_t holdoff = GrantTestTicket(query != nullptr ? query + 1 : "");
  char text[64];
  if (holdoff < 0) {
    LogPrintf("Ticket request from %s denied\n", client.c_str());
    snprintf(text, sizeof text, "%08X,MAX", GetMsClock());
  } else {
    LogPrintf("Ticket request from %s [Holdoff=%d]\n", client.c_str(), holdoff);
    ServerRecord* parent = CopyParentServer();
    const bool permission = parent != nullptr && (parent->flags & SERVER_FLAG_TICKET_PERMISSION) != 0;
    DeleteServerRecord(parent);
    const uint32_t id = GetMsClock() * 128u + (gIdCounter.fetch_add(1) & 127u);
    snprintf(text, sizeof text, "%08X,%d,%c", id, holdoff, permission ? 'y' : 'n');
  }
  SendText(slot, text);
}

// The speed server takes the socket: the slot lets go of it first.
struct Handover {
  SocketRecord* socket;
  std::string request;
};
Handover ReleaseToServer(int32_t slot) {
  Handover h{GetWebSocket(slot), GetWebRequestText(slot)};
  ReleaseWebConnection(slot);
  return h;
}

int32_t AnswerSpeed(int32_t slot, const char* rest) {
  if (StartsWithNoCase(rest, "createupload") || StartsWithNoCase(rest, "createdownload")) {
    char text[32];
    snprintf(text, sizeof text, "resultset=%08x", GetMsClock() * 256u + (gIdCounter.fetch_add(1) & 255u));
    SendText(slot, text);
    return 1;
  }
  const bool upload = StartsWithNoCase(rest, "getupload");
  if (!upload && !StartsWithNoCase(rest, "getdownload")) return 0;
  // Without a session the slot keeps its socket and answers at once.
  const std::string request = GetWebRequestText(slot);
  const char* key = upload ? "uploadid=" : "downloadid=";
  if (ReadTransferId(request.c_str(), key) == 0 && ReadTransferId(rest, key) == 0) {
    if (!upload) LogPrintf(" Bad results request from %s\n", Dotted(GetWebPeerAddress(slot)).c_str());
    SendNotFound(rest, slot);
    return 1;
  }
  SocketRecord* socket = GetWebSocket(slot);
  const int32_t taken = upload ? HandleUploadReportRequest(socket, request.c_str())
                               : HandleDownloadReportRequest(socket, request.c_str());
  if (taken) {
    // The server owns the socket now.
    ReleaseWebConnection(slot);
    return 1;
  }
  if (!upload) LogPrintf(" Bad results request from %s\n", Dotted(GetWebPeerAddress(slot)).c_str());
  SendNotFound(rest, slot);
  return 1;
}

int32_t AnswerDataBin(int32_t slot) {
  Handover h = ReleaseToServer(slot);
  StartHttpDownload(h.socket, h.request.c_str());
  return 1;
}

int32_t AnswerHook(std::atomic<SatelliteRequestHandler>& hook, int32_t slot, const char* path) {
  SatelliteRequestHandler handler = hook.load();
  if (handler != nullptr && handler(slot, path)) return 1;
  SendNotFound(path, slot);
  return 1;
}

// ---- Relays -----------------------------------------------------------------------------------------

// Sends everything or gives up after timeoutMs without progress.
bool SendAll(SocketRecord* socket, const void* bytes, int64_t length, uint32_t timeoutMs) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t last = GetMsClock();
  while (length > 0) {
    pollfd w{socket->descriptor, POLLOUT, 0};
    if (poll(&w, 1, 10) < 0) return false;
    ssize_t n = send(socket->descriptor, p, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= n;
      last = GetMsClock();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Elapsed(last) >= timeoutMs) return false;
  }
  return true;
}

// A plain request to the parent that closes after its answer.
std::string CloseAfterAnswer(char* requestText) {
  std::string text = requestText != nullptr ? requestText : "";
  free(requestText);
  if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
    text.insert(text.size() - 2, "Connection: close\r\n");
  return text;
}

SocketRecord* ConnectParent(const std::string& host, uint16_t port) { return TcpConnectHost(host.c_str(), port); }

struct FileRelay {
  int32_t slot;
  SocketRecord* client;
  std::string path;
  std::string host;
  uint16_t port;
};

void* FileRelayThread(void* argument) {
  FileRelay* relay = static_cast<FileRelay*>(argument);
  SocketRecord* server = ConnectParent(relay->host, relay->port);
  if (server == nullptr) {
    LogString("FileRelayThread: Failed to connect to server\n");
    static const char kBody[] = "Not Found\r\n";
    std::string head = "HTTP/1.1 502 Bad Gateway\r\nServer: Lumoprobe\r\nContent-Type: text/plain\r\nConnection: "
                       "close\r\nContent-Length: " + std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
    SendAll(relay->client, head.data(), static_cast<int64_t>(head.size()), 2000);
  } else {
    const std::string request = CloseAfterAnswer(BuildHttpGet(relay->host.c_str(), relay->port, relay->path.c_str()));
    if (!request.empty() && SendAll(server, request.data(), static_cast<int64_t>(request.size()), kFileRelayIdleMs)) {
      char piece[kFileRelayPieceBytes];
      uint32_t last = GetMsClock();
      for (;;) {
        const int32_t n = SocketRecvSome(server, piece, sizeof piece, 50);
        if (n > 0) {
          if (!SendAll(relay->client, piece, n, kFileRelayIdleMs)) break;
          last = GetMsClock();
          continue;
        }
        if (n < 0 || server->closed.load()) break;  // the parent is done
        if (Elapsed(last) >= kFileRelayIdleMs) break;
      }
    }
    SocketClose(server);
  }
  const int32_t slot = relay->slot;
  delete relay;
  CloseHeldWebConnection(slot);
  UnregisterThreadLog();
  return nullptr;
}

int32_t RelayFile(int32_t slot, const char* path) {
  const char* rest = path + strlen("tallyrun/");
  if (!IsSatelliteRelayAllowed(rest)) {
    SendForbidden(slot);
    return 1;
  }
  auto* relay = new FileRelay{slot, GetWebSocket(slot), path, "", 0};
  if (!ParentHost(&relay->host, &relay->port)) {
    delete relay;
    SendNotFound(path, slot);
    return 1;
  }
  HoldWebConnection(slot);
  if (!StartEngineThread(FileRelayThread, relay, 0, nullptr)) {
    delete relay;
    ResumeWebConnection(slot);
    SendNotFound(path, slot);
  }
  return 1;
}

struct ReportRelay {
  int32_t slot;
  SocketRecord* client;
  std::string head;    // request head and the "&ip=" prefix
  std::string held;    // body bytes already read
  int64_t contentLength;
  std::string host;
  uint16_t port;
};

void* ReportRelayThread(void* argument) {
  ReportRelay* relay = static_cast<ReportRelay*>(argument);
  const uint32_t start = GetMsClock();
  int64_t relayed = 0;
  SocketRecord* server = ConnectParent(relay->host, relay->port);
  if (server == nullptr) {
    LogString("ReportRelayThread: failed to connect to server\n");
  } else {
    bool ok = SendAll(server, relay->head.data(), static_cast<int64_t>(relay->head.size()), kReportRelayIdleMs) &&
              SendAll(server, relay->held.data(), static_cast<int64_t>(relay->held.size()), kReportRelayIdleMs);
    relayed = ok ? static_cast<int64_t>(relay->held.size()) : 0;
    // The rest of the body comes from the client.
    std::vector<char> buffer(16384);
    uint32_t last = GetMsClock();
    while (ok && relayed < relay->contentLength) {
      const int64_t want = relay->contentLength - relayed;
      const int32_t n = SocketRecvSome(relay->client, buffer.data(),
                                       static_cast<int32_t>(want < static_cast<int64_t>(buffer.size()) ? want : buffer.size()), 10);
      if (n > 0) {
        ok = SendAll(server, buffer.data(), n, kReportRelayIdleMs);
        relayed += n;
        last = GetMsClock();
      } else if (n < 0) {
        ok = false;
      } else if (Elapsed(last) >= kReportRelayIdleMs) {
        LogString("ReportRelay Timed out\n");
        ok = false;
      }
    }
    // Then the parent's answer back to the client.
    std::string answer;
    last = GetMsClock();
    while (ok) {
      const int32_t n = SocketRecvSome(server, buffer.data(), static_cast<int32_t>(buffer.size()), 10);
      if (n > 0) {
        if (answer.size() < 4096) answer.append(buffer.data(), static_cast<size_t>(n));
        if (!SendAll(relay->client, buffer.data(), n, kReportRelayIdleMs)) break;
        last = GetMsClock();
      } else if (n < 0 || server->closed.load()) {
        break;
      } else if (Elapsed(last) >= kReportRelayIdleMs) {
        LogString("ReportRelay Timed out\n");
        break;
      }
    }
    if (!answer.empty()) LogPrintf("%.*s\n", static_cast<int>(answer.size()), answer.c_str());
    SocketClose(server);
  }
  LogPrintf("Ending report relay\n%lld of %lld bytes relayed in %ums from socket %d\n", static_cast<long long>(relayed),
            static_cast<long long>(relay->contentLength), Elapsed(start), relay->client->descriptor);
  const int32_t slot = relay->slot;
  delete relay;
  CloseHeldWebConnection(slot);
  UnregisterThreadLog();
  return nullptr;
}

int32_t RelayReport(const char* path, int32_t slot, const uint8_t* body, int64_t held, int64_t contentLength) {
  if (contentLength < 0 || contentLength > kReportRelayBodyLimit) {
    SendWebError(slot, 413);
    return 1;
  }
  auto* relay = new ReportRelay{slot, GetWebSocket(slot), "", "", contentLength, "", 0};
  if (!ParentHost(&relay->host, &relay->port)) {
    delete relay;
    SendNotFound(path, slot);
    return 1;
  }
  const std::string client = Dotted(GetWebPeerAddress(slot));
  const std::string hostText = relay->port == 80 ? relay->host : relay->host + ":" + std::to_string(relay->port);
  relay->head = BuildReportRelayHead(path, hostText.c_str(), client.c_str(), contentLength);
  if (body != nullptr && held > 0) relay->held.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(held));
  LogPrintf("\nRelaying report len = %lld\n", static_cast<long long>(contentLength));
  HoldWebConnection(slot);
  if (!StartEngineThread(ReportRelayThread, relay, 0, nullptr)) {
    delete relay;
    ResumeWebConnection(slot);
    SendWebError(slot, 503);
  }
  return 1;
}

// ---- Server configuration -------------------------------------------------------------------

struct VqsFetch {
  int32_t slot;
  std::string key;
  std::string path;
  std::string host;
  uint16_t port;
  uint32_t stamp;
  uint32_t client;
};

int32_t KeepBody(const char* data, int32_t length, void* argument, HttpRequest*) {
  if (data != nullptr && length > 0) static_cast<std::string*>(argument)->assign(data, static_cast<size_t>(length));
  return 0;
}

void AnswerVqs(int32_t slot, const std::string& text, uint32_t client) {
  // The parent names the ports of its own configuration; a client must reach this satellite's.
  SendText(slot, RewriteClientIp(RewriteOwnPorts(text), Dotted(client).c_str()));
}

void* VqsFetchThread(void* argument) {
  VqsFetch* fetch = static_cast<VqsFetch*>(argument);
  std::string body;
  const int32_t status = HttpGetEx(fetch->host.c_str(), fetch->port, fetch->path.c_str(), KeepBody, &body, 1, nullptr,
                                   20000, kServerConfigReplyMax);
  if (status == 200) {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    NamedBuffer* old = FindNamedBuffer(&gVqs, fetch->key.c_str());
    if (old != nullptr) RemoveNamedBuffer(&gVqs, old);
    NamedBuffer* node = AddNamedBuffer(&gVqs, fetch->key.c_str(), static_cast<int64_t>(body.size()));
    if (node != nullptr) {
      AppendNamedBuffer(node, body.data(), static_cast<int64_t>(body.size()));
      node->stamp = fetch->stamp;
    }
    AnswerVqs(fetch->slot, body, fetch->client);
  } else {
    LogPrintf("Failed to cache '%s'. Result = %d\n", fetch->key.c_str(), status);
    SendNotFound(fetch->key.c_str(), fetch->slot);
  }
  const int32_t slot = fetch->slot;
  delete fetch;
  ResumeWebConnection(slot);
  UnregisterThreadLog();
  return nullptr;
}

int32_t ServeServerConfig(int32_t slot, const char* path) {
  const char* query = strchr(path, '?');
  const int64_t id = QueryNumber(query != nullptr ? query + 1 : "", "testid=", -2);
  const std::string key = "vqs" + std::to_string(id);
  uint32_t stamp = 0;
  std::string host;
  uint16_t port = 0;
  const bool haveParent = ParentHost(&host, &port, &stamp);
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    NamedBuffer* node = FindNamedBuffer(&gVqs, key.c_str());
    if (node != nullptr) {
      const uint32_t age = id < 0 ? kSatelliteVqsNoIdAgeMs : kSatelliteVqsAgeMs;
      const bool fresh = stamp == 0 ? Elapsed(node->lastWrite) < age : node->stamp == stamp;
      if (fresh) {
        AnswerVqs(slot, std::string(reinterpret_cast<const char*>(node->data), static_cast<size_t>(node->fill)),
                  GetWebPeerAddress(slot));
        return 1;
      }
      RemoveNamedBuffer(&gVqs, node);
    }
  }
  if (!haveParent) {
    SendNotFound(path, slot);
    return 1;
  }
  char fetchPath[200];
  snprintf(fetchPath, sizeof fetchPath, "tallyrun/TallyrunServer/vqs?satelliteid=%s&testid=%lld", GetSerialNumber(),
           static_cast<long long>(id));
  auto* fetch = new VqsFetch{slot, key, fetchPath, host, port, stamp, GetWebPeerAddress(slot)};
  HoldWebConnection(slot);
  if (!StartEngineThread(VqsFetchThread, fetch, 0, nullptr)) {
    delete fetch;
    ResumeWebConnection(slot);
    SendNotFound(path, slot);
  }
  return 1;
}

// ---- Cache fetch ------------------------------------------------------------------------------------

struct ListFetch {
  NamedBuffer* list = nullptr;
  int64_t size = 0;
  std::string host;
  uint16_t port = 0;
  uint32_t stamp = 0;
};

void CacheListed(const SatelliteFileEntry& entry, void* argument) {
  ListFetch* fetch = static_cast<ListFetch*>(argument);
  if (entry.name.find(' ') != std::string::npos) {
    LogPrintf("Ignoring %s - bad file name\n", entry.name.c_str());
    return;
  }
  const bool exempt = EndsWithNoCase(entry.name, "jar") || EndsWithNoCase(entry.name, "bin") ||
                      EndsWithNoCase(entry.name, "html");
  if (!exempt && fetch->size + entry.size > kSatelliteCacheLimit) {
    LogPrintf("Ignoring %s - cache is full\n", entry.name.c_str());
    return;
  }
  const std::string from = "/" + (entry.getFrom.empty() ? entry.name : entry.getFrom);
  if (CacheFile(&fetch->list, entry.name.c_str(), from.c_str(), fetch->host.c_str(), fetch->port, fetch->stamp)) {
    NamedBuffer* node = FindNamedBuffer(&fetch->list, SatelliteCacheKey(entry.name.c_str()).c_str());
    if (node != nullptr) fetch->size += node->fill;
  }
}

void* CacheFetchThread(void* argument) {
  const uint32_t mode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
  ListFetch fetch;
  // The JQN password text the satellite hands its clients comes from the parent (fetched into
  // a copy: the parent record is read by other threads).
  if (ServerRecord* copy = CopyParentServer()) {
    if (FetchJqnPass(copy) == 200) {
      std::lock_guard<std::mutex> lock(gCacheMutex);
      gJqnPass = copy->jqnPassword;
    }
    DeleteServerRecord(copy);
  }
  if (ParentHost(&fetch.host, &fetch.port, &fetch.stamp)) {
    if (mode == SERVER_MODE_ON) {
      std::string list;
      const std::string path = std::string("/tallyrun/satellite/qvsslist?boarduid=") + GetSerialNumber() +
                               "&type=lpb&plugins=speed;voip;route;capacity;video";
      const int32_t status =
          HttpGetEx(fetch.host.c_str(), fetch.port, path.c_str(), KeepBody, &list, 1, nullptr, 20000, 1u << 20);
      if (status == 200) {
        ParseSatelliteFileList(list.data(), static_cast<int32_t>(list.size()), CacheListed, &fetch);
        LogPrintf("ServerCacheSize = %lld\n\n", static_cast<long long>(fetch.size));
      } else {
        LogPrintf("Failed to get server file list. Result = %d\n", status);
      }
    }
    if (CacheFile(&fetch.list, "examples.css", "/tallyrun/examples.css", fetch.host.c_str(), fetch.port, fetch.stamp)) {
      NamedBuffer* node = FindNamedBuffer(&fetch.list, "examples.css");
      if (node != nullptr) fetch.size += node->fill;
    }
  }
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    FreeNamedBuffers(&gCache);
    gCache = fetch.list;
    gCachedSize = fetch.size;
    gCacheValid = gCache != nullptr;
  }
  gFetchRunning.store(0);
  UnregisterThreadLog();
  return nullptr;
}

}  // namespace

// ---- Settings and hooks ------------------------------------------------------------------------

void SetSatelliteOpenPortHandler(SatelliteRequestHandler handler) { gOpenPortHandler.store(handler); }
void SetSatelliteTraceHandler(SatelliteRequestHandler handler) { gTraceHandler.store(handler); }
void SetSatelliteProtectedPathCheck(bool (*isProtected)(const char* path)) { gProtectedCheck.store(isProtected); }
void SetSatelliteServerMode(uint32_t mode) { gMode.store(mode <= SERVER_MODE_ON ? mode : SERVER_MODE_OFF); }
uint32_t GetSatelliteServerMode() { return gMode.load(); }
void SetSatelliteLoginRequired(bool on) { gLoginRequired.store(on); }

void MarkSatelliteLoggedIn(uint32_t peer, const char* cookie) {
  if (cookie == nullptr || *cookie == '\0') return;
  std::lock_guard<std::mutex> lock(gLoginMutex);
  LoginRecord* record = FindLogin(peer, cookie);
  if (record == nullptr) {
    gLogins.push_back(LoginRecord{peer, cookie, "", true, GetMsClock()});
    return;
  }
  record->loggedIn = true;
  record->lastUse = GetMsClock();
}

namespace {
bool ParseMs(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0' || strlen(text) > 9) return false;
  uint32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  *out = v;
  return true;
}
}  // namespace

void SetTestDelay(const char* text) {
  std::lock_guard<std::mutex> lock(gTicketMutex);
  ParseMs(text, &gTestDelay);
}

void SetMaxTestDelay(const char* text) {
  std::lock_guard<std::mutex> lock(gTicketMutex);
  ParseMs(text, &gMaxTestDelay);
}

// ---- Tickets ------------------------------------------------------------------------------------

int32_t GrantTestTicket(const char* query) {
  std::lock_guard<std::mutex> lock(gTicketMutex);
  const uint32_t now = GetMsClock();
  const uint32_t maxDelay = gMaxTestDelay;  // 0: no maximum
  if (gHaveGrant && maxDelay != 0 && now - gLastGrant > maxDelay) gHaveGrant = false;
  int64_t holdoff = 0;
  if (gHaveGrant) {
    const int32_t left = static_cast<int32_t>(gNextStart - now);
    holdoff = left > 0 ? left : 0;
  }
  int64_t limit = maxDelay != 0 ? maxDelay : INT32_MAX;
  const int64_t asked = QueryNumber(query, "delaymax=", -1);
  if (asked >= 0 && asked < limit) limit = asked;
  // A client may ask for less than the server's own delay, never for more.
  int64_t own = QueryNumber(query, "delaynext=", -1);
  if (own < 0 || own > gTestDelay) own = gTestDelay;
  if (holdoff > limit || (maxDelay != 0 && holdoff + own > maxDelay)) return -1;
  gHaveGrant = true;
  gLastGrant = now;
  gNextStart = now + static_cast<uint32_t>(holdoff + own);
  AddTicketGranted();
  return static_cast<int32_t>(holdoff);
}

void ResetTestTickets() {
  std::lock_guard<std::mutex> lock(gTicketMutex);
  gHaveGrant = false;
}

// ---- Routing ------------------------------------------------------------------------------------

int32_t SatelliteRouteGet(int32_t slot, const char* path) {
  if (path == nullptr) return 0;
  const char* p = path;
  if (StartsWithNoCase(p, "http://")) {
    p += 7;
    while (*p != '\0' && *p != '/') ++p;
    while (*p == '/') ++p;
  }
  if (!StartsWithNoCase(p, "tallyrun/")) {
    // The web server's own files live outside "tallyrun/"; anything else there is no client's.
    if (FindBuiltinFile(p) >= 0) return 0;
    LogPrintf("Hack attack: %s\n", p);
    CloseWebConnection(slot);
    return 1;
  }
  const char* full = p;
  p += 9;
  while (*p == '/') ++p;
  if (StartsWithNoCase(p, "ipecho")) {
    AnswerIpEcho(slot);
    return 1;
  }
  if (gMode.load() == SERVER_MODE_OFF) return 0;

  {
    NamedBuffer* node = nullptr;
    {
      std::lock_guard<std::mutex> lock(gCacheMutex);
      if (gCacheValid) node = FindNamedBuffer(&gCache, p);
      if (node != nullptr && node->fill > 0) RetainNamedBuffer(node);
      else node = nullptr;
    }
    if (node != nullptr) {
      if (!CheckLoginGate(slot, p)) SendNamedBuffer(slot, node);
      ReleaseNamedBuffer(node);
      return 1;
    }
  }

  if (StartsWithNoCase(p, "TallyrunServer/")) {
    const char* q = p + 15;
    if (StartsWithNoCase(q, "qmvcaps")) return 0;
    if (StartsWithNoCase(q, "vqs")) return ServeServerConfig(slot, q);
    const bool mozilla = (GetWebFlags(slot) & WEB_FLAG_MOZILLA4) != 0;
    if (StartsWithNoCase(q, "jqnpass")) {
      if (!mozilla) return 0;
      std::string text;
      {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        text = gJqnPass;
      }
      SendText(slot, text);
      return 1;
    }
    if (StartsWithNoCase(q, "ticket")) {
      if (!mozilla) return 0;
      AnswerTicket(slot, q);
      return 1;
    }
    return 0;
  }
  if (StartsWithNoCase(p, "data.bin")) return AnswerDataBin(slot);
  if (StartsWithNoCase(p, "plugin/speed/")) {
    if (AnswerSpeed(slot, p + 13)) return 1;
    return 0;
  }
  if (StartsWithNoCase(p, "plugin/firewall/openport?")) return AnswerHook(gOpenPortHandler, slot, p);
  if (StartsWithNoCase(p, "db/report")) {
    std::string host;
    uint16_t port = 0;
    if (!ParentHost(&host, &port)) return 0;
    if (port != 80) host.append(":").append(std::to_string(port));
    SendRedirect(slot, host.c_str(), "tallyrun", p);
    return 1;
  }
  if (StartsWithNoCase(p, "plugin/route/applet/trace")) return AnswerHook(gTraceHandler, slot, p);
  if (StartsWithNoCase(p, "upload.bin")) {
    SendForbidden(slot);
    return 1;
  }
  if (StartsWithNoCase(p, "report.txt")) {
    SendNotFoundQuiet(slot);
    return 1;
  }
  {
    const std::string cut(p, strcspn(p, "?"));
    if (cut.find("data.bin") != std::string::npos) return AnswerDataBin(slot);
    if (strcasecmp(cut.c_str(), "report") == 0) {
      SendOkText(slot);
      return 1;
    }
  }
  return RelayFile(slot, full);
}

int32_t SatelliteRoutePost(const char* path, int32_t slot, const uint8_t* body, int64_t held, int64_t contentLength) {
  if (path == nullptr || gMode.load() == SERVER_MODE_OFF) return 0;
  const char* p = path;
  if (!StartsWithNoCase(p, "tallyrun/")) return 0;
  p += 9;
  while (*p == '/') ++p;
  if (StartsWithNoCase(p, "llplugin/speed/uploadtest")) {
    std::string initial;
    if (body != nullptr && held > 0) initial.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(held));
    Handover h = ReleaseToServer(slot);
    StartHttpUploadWithBytes(h.socket, h.request.c_str(), reinterpret_cast<const uint8_t*>(initial.data()),
                             static_cast<int32_t>(initial.size()));
    return 1;
  }
  if (StartsWithNoCase(p, "iforward")) return 0;
  if (!IsSatelliteRelayAllowed(p)) {
    SendForbidden(slot);
    return 1;
  }
  return RelayReport(path, slot, body, held, contentLength);
}

void InstallSatelliteWebHandlers() {
  WebHandlers handlers;
  handlers.satelliteGet = SatelliteRouteGet;
  handlers.satellitePost = SatelliteRoutePost;
  handlers.refreshCache = RefreshSatelliteCache;
  handlers.serverMode = GetSatelliteServerMode;
  SetWebHandlers(handlers);
}

// ---- Cache ---------------------------------------------------------------------------------------

void SetSatelliteList(const char* text) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  gSatList = text != nullptr ? text : "";
}

void SetSatelliteMark(const char* mark, const char* address) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  const std::string m = mark != nullptr ? mark : "";
  if (m != gMark) {
    gMark = m;
    gMarkChanged = GetMsClock();
    gCacheValid = false;
    gFetchedOnce = false;
  }
  gParentAddress = address != nullptr ? address : "";
}

void InvalidateSatelliteCache() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  gCacheValid = false;
  gFetchedOnce = false;
}

void RefreshSatelliteCache() {
  if (gFetchRunning.load()) return;
  const uint32_t mode = gMode.load();
  bool startFetch = false;
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (mode == SERVER_MODE_OFF || (gModeSeen && mode != gLastMode)) {
      gCacheValid = false;
      gFetchedOnce = false;
    }
    gModeSeen = true;
    gLastMode = mode;
    if (!gCacheValid && gCache != nullptr && Elapsed(gMarkChanged) >= kSatelliteEmptyAfterMs) {
      FreeNamedBuffers(&gCache);
      gCachedSize = 0;
    }
    if (mode != SERVER_MODE_OFF && !gMark.empty() && gCache == nullptr &&
        (!gFetchedOnce || Elapsed(gLastFetch) >= kSatelliteFetchIntervalMs)) {
      startFetch = true;
      gFetchedOnce = true;
      gLastFetch = GetMsClock();
    }
  }
  if (!startFetch || gFetchRunning.exchange(1) != 0) return;
  if (!StartEngineThread(CacheFetchThread, reinterpret_cast<void*>(static_cast<uintptr_t>(mode)), 0, nullptr))
    gFetchRunning.store(0);
}

int32_t CacheFile(NamedBuffer** list, const char* name, const char* requestPath, const char* host, uint16_t port,
                  uint32_t stamp) {
  if (list == nullptr || name == nullptr || requestPath == nullptr || host == nullptr) return 0;
  const std::string key = SatelliteCacheKey(name);
  if (key.empty()) return 0;
  std::string body;
  const int32_t status = HttpGetEx(host, port, requestPath, KeepBody, &body, 1, nullptr, 30000,
                                   static_cast<uint32_t>(kSatelliteCacheLimit) * 4u);
  if (status != 200) {
    LogPrintf("Failed to cache '%s'. Result = %d\n", name, status);
    return 0;
  }
  NamedBuffer* old = FindNamedBuffer(list, key.c_str());
  if (old != nullptr) RemoveNamedBuffer(list, old);
  NamedBuffer* node = AddNamedBuffer(list, key.c_str(), static_cast<int64_t>(body.size()));
  if (node == nullptr) return 0;
  AppendNamedBuffer(node, body.data(), static_cast<int64_t>(body.size()));
  node->stamp = stamp;
  return 1;
}

bool IsSatelliteCacheValid() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  return gCacheValid;
}
bool IsSatelliteFetchRunning() { return gFetchRunning.load() != 0; }
int64_t GetSatelliteCacheSize() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  return gCachedSize;
}
int32_t CountSatelliteCacheEntries() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  int32_t n = 0;
  for (NamedBuffer* node = gCache; node != nullptr; node = node->next) ++n;
  return n;
}

void ListSatelliteCacheNames(std::vector<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> lock(gCacheMutex);
  if (!gCacheValid) return;
  for (NamedBuffer* node = gCache; node != nullptr; node = node->next)
    if (node->name != nullptr) names->push_back(node->name);
}

void ResetSatelliteCache() {
  for (int i = 0; i < 3000 && gFetchRunning.load(); ++i) SleepMs(10);
  std::lock_guard<std::mutex> lock(gCacheMutex);
  FreeNamedBuffers(&gCache);
  FreeNamedBuffers(&gVqs);
  gCachedSize = 0;
  gCacheValid = false;
  gFetchedOnce = false;
  gModeSeen = false;
  gMark.clear();
}

// ---- Parsers ------------------------------------------------------------------------------------------

int32_t ParseSatelliteFileList(const char* text, int32_t length,
                               void (*fn)(const SatelliteFileEntry& entry, void* argument), void* argument) {
  if (text == nullptr || length <= 0) return 0;
  const std::string all(text, static_cast<size_t>(length));
  auto valueAt = [&all](size_t at) {
    size_t end = at;
    while (end < all.size() && all[end] != '\0' && all[end] != '\n' && all[end] != '\r' && all[end] != ',') ++end;
    return all.substr(at, end - at);
  };
  int32_t count = 0;
  size_t at = 0;
  while (count < 4096 && (at = all.find("file=/", at)) != std::string::npos) {
    SatelliteFileEntry entry;
    entry.name = valueAt(at + 6);
    size_t lineEnd = all.find_first_of("\r\n", at);
    if (lineEnd == std::string::npos) lineEnd = all.size();
    const std::string line = all.substr(at, lineEnd - at);
    const size_t size = line.find("size=");
    if (size != std::string::npos) {
      int64_t v = 0;
      for (size_t k = size + 5; k < line.size() && isdigit(static_cast<unsigned char>(line[k])); ++k) {
        v = v * 10 + (line[k] - '0');
        if (v > (int64_t{1} << 40)) {
          v = int64_t{1} << 40;  // larger than any cache: bounded, never overflowing
          break;
        }
      }
      entry.size = v;
    }
    const size_t from = line.find("getfrom=/");
    if (from != std::string::npos) entry.getFrom = valueAt(at + from + 9);
    at += 6;
    if (entry.name.empty()) continue;
    ++count;
    if (fn != nullptr) fn(entry, argument);
  }
  return count;
}

std::string SatelliteCacheKey(const char* name) {
  if (name == nullptr) return "";
  const char* p = name;
  while (*p == '/') ++p;
  if (StartsWithNoCase(p, "tallyrun/")) p += 9;
  while (*p == '/') ++p;  // the router looks paths up after the same skip
  return std::string(p, strcspn(p, "?"));
}

std::string RewriteConfigValue(const std::string& text, const char* key, const char* value) {
  const std::string head = std::string(key != nullptr ? key : "") + "=";
  size_t at = 0;
  for (;;) {
    at = text.find(head, at);
    if (at == std::string::npos) return text;
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') break;
    at += 1;
  }
  const size_t start = at + head.size();
  size_t end = text.find_first_of("\r\n", start);
  if (end == std::string::npos) end = text.size();
  return text.substr(0, start) + (value != nullptr ? value : "") + text.substr(end);
}

std::string RewriteClientIp(const std::string& text, const char* address) {
  return RewriteConfigValue(text, "vqs.clientip", address);
}

void SetSatelliteOwnPort(const char* key, uint16_t port) {
  if (key == nullptr || *key == '\0') return;
  std::lock_guard<std::mutex> lock(gOwnPortMutex);
  for (auto& entry : gOwnPorts)
    if (entry.first == key) {
      entry.second = port;
      return;
    }
  gOwnPorts.emplace_back(key, port);
}

void ClearSatelliteOwnPorts() {
  std::lock_guard<std::mutex> lock(gOwnPortMutex);
  gOwnPorts.clear();
}

std::string RewriteOwnPorts(const std::string& text) {
  std::lock_guard<std::mutex> lock(gOwnPortMutex);
  std::string out = text;
  for (const auto& entry : gOwnPorts) out = RewriteConfigValue(out, entry.first.c_str(), std::to_string(entry.second).c_str());
  return out;
}

int64_t QueryNumber(const char* query, const char* key, int64_t fallback) {
  if (query == nullptr || key == nullptr) return fallback;
  const size_t n = strlen(key);
  for (const char* p = query; (p = strstr(p, key)) != nullptr; p += n) {
    if (p != query && p[-1] != '&' && p[-1] != '?') continue;
    const char* v = p + n;
    bool negative = false;
    if (*v == '-') {
      negative = true;
      ++v;
    }
    if (!isdigit(static_cast<unsigned char>(*v))) return fallback;
    int64_t value = 0;
    for (int digits = 0; isdigit(static_cast<unsigned char>(*v)); ++v, ++digits) {
      if (digits >= 10) return fallback;
      value = value * 10 + (*v - '0');
    }
    if (*v != '\0' && *v != '&') return fallback;
    return negative ? -value : value;
  }
  return fallback;
}

bool IsSatelliteRelayAllowed(const char* rest) {
  if (rest == nullptr) return false;
  while (*rest == '/') ++rest;
  static const char* const kRefused[] = {"jqn/", "admin/", "satellite/"};
  for (const char* prefix : kRefused)
    if (StartsWithNoCase(rest, prefix)) return false;
  // No control byte, blank, backslash, nor a "." or ".." segment, also not percent-encoded.
  // A request target holds no fragment: a '#' would hide the rest from the segment check.
  const std::string path(rest, strcspn(rest, "?"));
  if (path.find('\\') != std::string::npos || strchr(rest, '#') != nullptr) return false;
  return IsRelayPathSafe(rest);
}

std::string BuildReportRelayHead(const char* path, const char* host, const char* clientAddress, int64_t contentLength) {
  const std::string prefix = std::string("&ip=") + clientAddress + "&";
  char length[24];
  snprintf(length, sizeof length, "%lld", static_cast<long long>(contentLength + static_cast<int64_t>(prefix.size())));
  const char* p = path;
  while (*p == '/') ++p;
  return std::string("POST /") + p +
         " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Lumoprobe)\r\nHost: " + host +
         "\r\nX-Forwarded-For: " + clientAddress + "\r\nContent-type: text/plain\r\nContent-length: " + length +
         "\r\nConnection: close\r\n\r\n" + prefix;
}
