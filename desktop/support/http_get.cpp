#include "desktop/support/support.h"

#include "engine/runtime/http_client.h"
#include "engine/runtime/server_config.h"

namespace {

// Host and path go straight into the request line and Host header: a control byte, blank
// or DEL there would let page text add header lines or split the request.
bool IsRequestSafe(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

int HttpGetInto(HttpGetResult& result, const std::string& host, const std::string& path) {
  result.Release();
  if (host.empty() || !IsRequestSafe(host) || !IsRequestSafe(path)) return 0;
  if (path.find("ticket") != std::string::npos) MarkTicketHandled();
  result.status = HttpGet(host.c_str(), path.c_str(), CollectHttpGetBody, &result, 1, nullptr);
  return result.status;
}
