// Reply bytes through the client's own parser, in the pieces a socket might deliver them,
// then the Location a redirect would follow.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"

namespace {

int32_t Sink(const char* data, int32_t length, void* argument, HttpRequest*) {
  // Touch every byte so that an overread shows.
  uint32_t* sum = static_cast<uint32_t*>(argument);
  for (int32_t i = 0; i < length; ++i) *sum += static_cast<uint8_t>(data[i]);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);  // no configuration file for the fuzzer
    SetHttpResultLogging(0);
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  // Byte 0: bit 0 whole-body mode, bit 1 a tiny body cap; byte 1: piece size.
  uint8_t mode = data[0];
  size_t piece = static_cast<size_t>(data[1] % 64) + 1;
  data += 2;
  size -= 2;
  uint32_t sum = 0;
  HttpRequest* request = CreateHttpRequest("fuzz.example", Sink, &sum, nullptr);
  if (request == nullptr) return 0;
  if (mode & 1) request->flags |= kHttpWholeBody;
  request->maxBodyBytes = (mode & 2) ? 64 : 1024 * 1024;
  for (size_t i = 0; i < size; i += piece) {
    size_t n = size - i < piece ? size - i : piece;
    ParseHttpReply(request, reinterpret_cast<const char*>(data) + i, static_cast<int32_t>(n));
  }
  if (request->location != nullptr) {
    char* host = nullptr;
    char* path = nullptr;
    uint16_t port = 80;
    if (ParseHttpLocation(request->location, (mode & 4) ? 0 : 1, &host, &port, &path) == 0) {
      if (path == nullptr || path[0] != '/') abort();
      char* text = BuildHttpGet(host ? host : "fuzz.example", port, path);
      free(text);
    }
    free(host);
    free(path);
  }
  FreeHttpRequest(request);
  ClearCookieStore();
  return 0;
}
