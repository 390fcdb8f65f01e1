// GET relay: fetches one file from the page's test server and streams it to the page.
#include "desktop/server/get_relay.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/setting.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "engine/runtime/server_config.h"

namespace {

// A host as command 10 stores it: name or address with an optional port, nothing that could
// end the request line or a header.
bool IsRelayHostSafe(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A redirect the client may follow (it already keeps to the same host and port).
int32_t RelayRedirectAllowed(const HttpRequest*, const char*, uint16_t, const char* path) {
  return path != nullptr && IsRelayPathSafe(path) ? 1 : 0;
}

}  // namespace

const std::string& RelayForbiddenHelpLink() {
  static const std::string link = EnvironmentOr(
      "LPA_RELAY_FORBIDDEN_HELP", "http://www.lpa.invalid/lpa/support/webtestsnotpermitted.html");
  return link;
}

const std::string& RelayFailureHelpLink() {
  static const std::string link = EnvironmentOr(
      "LPA_RELAY_FAILURE_HELP", "http://www.lpa.invalid/lpa/support/relayfailure.html?rv=");
  return link;
}

std::string PathFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HasActionText(const std::string& text) { return text.find("actiontext") != std::string::npos; }

std::string RelayPath(const std::string& url) {
  static const std::string kMark = "tallyrun/";
  size_t at = url.find(kMark);
  return "/tallyrun/" + (at == std::string::npos ? url : url.substr(at + kMark.size()));
}

int RelayHttpGet(HttpGetResult& result, const std::string& hostPort, const std::string& path,
                 uint32_t maxBody) {
  result.Release();
  if (!IsRelayHostSafe(hostPort) || !IsRelayPathSafe(path)) return 0;
  std::string hostText = hostPort;
  uint16_t port = 80;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
    int32_t value = 0;
    std::string digits = hostPort.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 5 || !ParseIntInRange(digits.c_str(), &value, 65535, 1))
      return 0;
    port = static_cast<uint16_t>(value);
    hostText = hostPort.substr(0, colon);
  }
  if (hostText.empty()) return 0;
  if (path.find("ticket") != std::string::npos) MarkTicketHandled();
  HttpRequest* request =
      CreateHttpRequest(hostText.c_str(), CollectHttpGetBody, &result, nullptr);
  if (request == nullptr) return 0;
  request->flags |= kHttpWholeBody | kHttpSameHostOnly;
  request->timeoutMs = kRelayTimeoutMs;
  request->maxBodyBytes = maxBody;
  request->redirectFn = RelayRedirectAllowed;
  int status = HttpGetWithRequest(request, port, path.c_str());
  if (request->hasContentLength && static_cast<uint32_t>(request->contentLength) > maxBody) {
    // The client stopped at the header; say why instead of answering with an empty body.
    result.Release();
    status = kRelayTooLargeStatus;
  } else if (status >= 300 && status <= 399 && request->location != nullptr) {
    // Another host (or port), another scheme or too many hops: the 3xx stands as the answer.
    DebugLog("Relay redirect to %.300s refused\n", request->location);
  }
  FreeHttpRequest(request);
  result.status = status;
  return status;
}

std::string RelayChunkMessage(const std::string& path, bool binary, uint64_t total,
                              uint64_t offset, const char* data, size_t size) {
  std::string payload = "msgtype=filedata&filename=" + path + "&format=" +
                        (binary ? "binary" : "string") + "&length=" + std::to_string(total) +
                        "&chunkstart=" + std::to_string(offset) +
                        "&chunksize=" + std::to_string(size) +
                        "&eof=" + (offset + size >= total ? "yes" : "no") + "&data=";
  std::string message = kHeadFileDataPrefix;
  message += PadNumber(static_cast<int>(payload.size() + 20), 3);
  message += payload;
  if (binary) {
    message += BytesToHexText(data, size);
  } else {
    message.append(data, size);
  }
  return message;
}

std::string RelayFailureMessage(const std::string& path, int status) {
  std::string name = PathFileName(path);
  std::string text = name + " failed to resolve (" + std::to_string(status) +
                     "). Click for further help.";
  return kHeadRelayFailurePrefix + PadNumber(static_cast<int>(text.size() + 20), 3) + text +
         RelayFailureHelpLink() + std::to_string(status) + ";" + name;
}

std::string RelayForbiddenMessage() {
  return std::string(kHeadRelayForbidden) + kTextRelayForbidden + RelayForbiddenHelpLink();
}

std::string RelayActionTextMessage() {
  return std::string(kHeadError) +
         "An error occurred when trying to initiate the requested end of test action.";
}

bool RelayPathFitsHeads(const std::string& path) {
  // The longest payload: binary, the largest length and offset, a full chunk, eof "yes".
  std::string worst = "msgtype=filedata&filename=" + path + "&format=binary&length=" +
                      std::to_string(kRelayMaxBodyBytes) + "&chunkstart=" +
                      std::to_string(kRelayMaxBodyBytes) + "&chunksize=" +
                      std::to_string(kRelayChunkBytes) + "&eof=yes&data=";
  // The 510 text is shorter than the payload for the same path, but check it too.
  std::string failure = PathFileName(path) + " failed to resolve (999). Click for further help.";
  return worst.size() + 20 <= kRelayMaxHeadOffset && failure.size() + 20 <= kRelayMaxHeadOffset;
}

void ApplyTicketProxyFlag(const std::string& reply, CWebSocketSession* session) {
  if (session == nullptr) return;
  // Empty inner items count ("a,,n" has "n" third).
  std::vector<std::string> items = SplitByChar(reply, ',');
  session->SetProxy(items.size() >= 3 && items[2] != "n");
}

void* GetRelayThread(void* argument) {
  CGetParams* params = static_cast<CGetParams*>(argument);
  if (params == nullptr) return nullptr;
  try {
    if (params->owner != nullptr) params->owner->RelayGet(*params);
  } catch (...) {
    // Nothing may leave a detached thread; the page simply gets no (further) answer.
  }
  delete params;
  return nullptr;
}

void LPBTestInstance::StartGetRelay(CWebSocketSession* session, const std::string& url) {
  if (session == nullptr) return;
  CGetParams* params = new (std::nothrow) CGetParams(this, session->Peer(), url, session->Socket());
  if (params == nullptr) return;
  if (!StartDetachedThread(GetRelayThread, params)) delete params;
}

void LPBTestInstance::RelayGet(CGetParams& params) {
  // A page that has gone has no session any more: nothing to fetch for.
  PageSessionPtr session = FindSession(params.socket);
  if (!session) return;
  std::string host = HostPart(params.host);
  DebugLog("Server: %s\n", host.c_str());
  std::string path = RelayPath(params.url);
  // Only a plain relative path under "/tallyrun/" of the chosen server, short enough for the
  // three-digit offsets of every answer.
  if (!IsRelayPathSafe(path) || !RelayPathFitsHeads(path)) {
    DebugLog("Relay path refused\n");
    SendToSession(session.get(), RelayActionTextMessage());
    return;
  }
  if (path.find("bin") != std::string::npos) SetTestStatusCodes("00", "11");
  if (path.find("vqs") != std::string::npos) SetTestStatusCodes("00", "12");

  std::string current = HostPart(session->Peer());
  HttpGetResult result;
  int status = RelayHttpGet(result, current.empty() ? host : current, path, kRelayMaxBodyBytes);
  DebugLog("Server URL for GET was %s\n", host.c_str());
  DebugLog("RV for %s is %i\n", path.c_str(), status);

  if (status == 200) {
    if (result.body == nullptr || result.bodyLength == 0) return;
    const char* body = result.body;
    const uint64_t total = result.bodyLength;
    bool binary = false;
    for (uint64_t i = 0; i < total && !binary; ++i) {
      unsigned char c = static_cast<unsigned char>(body[i]);
      binary = c == 0 || c >= 0x80;
    }
    const bool ticket = path.find("ticket") != std::string::npos;
    for (uint64_t offset = 0; offset < total; offset += kRelayChunkBytes) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(total - offset, kRelayChunkBytes));
      std::string message = RelayChunkMessage(path, binary, total, offset, body + offset, size);
      if (ticket) {
        // The reply as the page sees it: field 2 of the message.
        std::string data =
            binary ? BytesToHexText(body + offset, size) : std::string(body + offset, size);
        ApplyTicketProxyFlag(data, session.get());
      }
      SendToSession(session.get(), message);
      if (offset + size < total) SleepMs(kRelayChunkPauseMs);
    }
    return;
  }
  if (status == 403) {
    if (PathFileName(path) == "initiate.js") SendToSession(session.get(), RelayForbiddenMessage());
    return;
  }
  if (HasActionText(path)) {
    SendToSession(session.get(), RelayActionTextMessage());
  } else {
    SendToSession(session.get(), RelayFailureMessage(path, status));
  }
}
