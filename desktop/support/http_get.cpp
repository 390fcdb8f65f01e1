#include "desktop/support/support.h"

#if __has_include("engine/runtime/http_client.h")
#include "engine/runtime/http_client.h"
#define LPA_HAVE_HTTP_CLIENT 1
#endif
// The ticket flag lives with the server records of the engine.
#if __has_include("engine/runtime/server_config.h")
#include "engine/runtime/server_config.h"
#define LPA_HAVE_TICKET_FLAG 1
#elif __has_include("engine/runtime/server_record.h")
#include "engine/runtime/server_record.h"
#define LPA_HAVE_TICKET_FLAG 1
#endif

namespace {

// Host and path go straight into the request line and Host header: a control byte, blank
// or DEL there would let page text add header lines or split the request.
bool IsRequestSafe(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

#ifdef LPA_HAVE_HTTP_CLIENT
int32_t BodyToRecord(const char* data, int32_t length, void* argument, HttpRequest*) {
  return CollectHttpBody(data, length > 0 ? static_cast<uint32_t>(length) : 0u,
                         static_cast<HttpGetResult*>(argument));
}
#endif

}  // namespace

int HttpGetInto(HttpGetResult& result, const std::string& host, const std::string& path) {
  result.Release();
  if (host.empty() || !IsRequestSafe(host) || !IsRequestSafe(path)) return 0;
#ifdef LPA_HAVE_HTTP_CLIENT
#ifdef LPA_HAVE_TICKET_FLAG
  if (path.find("ticket") != std::string::npos) MarkTicketHandled();
#endif
  result.status = HttpGet(host.c_str(), path.c_str(), BodyToRecord, &result, 1, nullptr);
  return result.status;
#else
  return 0;  // built without the engine's HTTP client: never an answer
#endif
}
