// A request head from a connection: head parsing, header look-up, the upgrade checks and the
// accept value, as the session runs them before a WebSocket exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/server/websocket_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > HttpServerSession::kBufferCapacity - 1) return 0;  // the buffer's bound
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<std::string> lines;
  const HttpSessionState state = ParseRequestHead(text, size, &lines);
  if (state != SESSION_READING_HEAD && lines.empty()) abort();
  if (state == SESSION_GET_RECEIVED) {
    const std::string upgrade = GetHeaderValue(lines, "Upgrade", true);
    std::string why;
    const bool allowed = UpgradeAllowed(lines, 32658, &why);
    if (!allowed && why.empty()) abort();
    if (upgrade == "websocket" && allowed) {
      const std::string accept =
          WebSocketAcceptValue(GetHeaderValue(lines, "Sec-WebSocket-Key", false));
      if (accept.size() != 28) abort();
    }
  }
  const std::string whole(text, size);
  OriginAllowed(whole);
  HostAllowed(whole, 32660);
  IsLoopbackOrigin(whole);
  return 0;
}
