// A request from a web client: the head scan, then the target's normalisation, with the
// properties every answer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/web/web_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * kWebHeadLimit) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  WebRequestHead head{};
  const int32_t scan = ScanWebRequestHead(text, static_cast<int32_t>(size), &head);
  if (scan != 0) return 0;
  if (head.headLength <= 0 || head.headLength > static_cast<int32_t>(size)) abort();
  if (head.pathStart < 0 || head.pathLength < 0 || head.pathStart + head.pathLength > head.headLength) abort();
  if (strlen(head.uid) > static_cast<size_t>(kUidCookieChars)) abort();
  if (head.hasContentLength && head.contentLength < 0) abort();
  char out[kWebHeadLimit + 1];
  if (NormalizeWebPath(text + head.pathStart, head.pathLength, out, sizeof out) == 0) {
    // A normalised path never climbs, never carries a control byte and never starts at the root.
    if (out[0] == '/') abort();
    for (const char* p = out; *p != '\0'; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) abort();
    const char* query = strchr(out, '?');
    const size_t pathLength = query != nullptr ? static_cast<size_t>(query - out) : strlen(out);
    for (size_t i = 0; i + 1 < pathLength; ++i)
      if (out[i] == '/' && out[i + 1] == '/') abort();
    const std::string path(out, pathLength);
    if (path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
      abort();
  }
  return 0;
}
