#include "engine/agent/web/server_web.h"

#include <cstdint>
#include <cstring>

#include "engine/agent/servers/firewall_responder.h"
#include "engine/agent/servers/route_server.h"
#include "engine/agent/web/admin_pages.h"
#include "engine/agent/web/satellite.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/socket.h"

namespace {

const char* QueryOf(const char* path) {
  const char* q = strchr(path, '?');
  return q != nullptr ? q + 1 : "";
}

// A worker of the responder answers a request that had to wait for a free listener.
void AnswerHeldOpenPort(void* slot, const char* reply, int32_t length) {
  const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(slot));
  SendWebResponseCopy(index, ".txt", reply, length);
  ResumeWebConnection(index);
}

int32_t OpenPortRequest(int32_t slot, const char* path) {
  SocketRecord* socket = GetWebSocket(slot);
  if (socket == nullptr) return 0;
  char reply[kFirewallReplySize];
  int32_t length = 0;
  // Held first: a worker may answer before the call returns.
  HoldWebConnection(slot);
  const int32_t waiting = HandleOpenPortRequest(reinterpret_cast<void*>(static_cast<intptr_t>(slot)), socket->descriptor,
                                                QueryOf(path), reply, &length, AnswerHeldOpenPort);
  if (waiting == 0) {
    SendWebResponseCopy(slot, ".txt", reply, length);
    ResumeWebConnection(slot);
  }
  return 1;
}

int32_t TraceRequest(int32_t slot, const char* path) {
  SocketRecord* socket = GetWebSocket(slot);
  if (socket == nullptr) return 0;
  if (HandleRouteServerRequest(socket, QueryOf(path), GetWebPeerAddress(slot)) == 0) return 0;
  ReleaseWebConnection(slot);  // the route server owns the connection now
  return 1;
}

}  // namespace

void InstallServerWebHandlers() {
  WebHandlers handlers;
  handlers.adminGet = AdminGet;
  handlers.adminPost = AdminPost;
  handlers.satelliteGet = SatelliteRouteGet;
  handlers.satellitePost = SatelliteRoutePost;
  handlers.refreshCache = RefreshSatelliteCache;
  handlers.serverMode = GetSatelliteServerMode;
  SetWebHandlers(handlers);
  AdminHooks hooks;
  hooks.markSatelliteLogin = MarkSatelliteLoggedIn;
  hooks.listCachedFiles = ListSatelliteCacheNames;
  SetAdminHooks(hooks);
  SetSatelliteOpenPortHandler(OpenPortRequest);
  SetSatelliteTraceHandler(TraceRequest);
}
