// What the satellite takes from its parent and its clients: the file list, the vqs text whose
// client address it rewrites, query numbers, relay paths and cache keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/web/satellite.h"

namespace {

void CheckEntry(const SatelliteFileEntry& entry, void*) {
  // A name or path ends at NUL, CR, LF or ','; a size never overflows.
  for (const std::string* text : {&entry.name, &entry.getFrom})
    if (text->find_first_of(std::string("\r\n,\0", 4)) != std::string::npos) abort();
  if (entry.name.empty() || entry.size < 0 || entry.size > (int64_t{1} << 40)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, size);
  if (ParseSatelliteFileList(bytes, static_cast<int32_t>(size), CheckEntry, nullptr) > 4096) abort();

  // The rewrite changes at most the value of one line and keeps every other byte.
  const std::string rewritten = RewriteClientIp(text, "10.1.2.3");
  const size_t at = rewritten.find("vqs.clientip=10.1.2.3");
  if (rewritten != text && at == std::string::npos) abort();
  if (rewritten.size() > text.size() + 8) abort();
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (static_cast<size_t>(std::count(rewritten.begin(), rewritten.end(), '\n')) != lines) abort();

  const std::string c(text.c_str());  // up to the first NUL, as the router sees it
  const int64_t n = QueryNumber(c.c_str(), "testid=", -2);
  if (n != -2 && (n > 9999999999LL || n < -9999999999LL)) abort();

  if (IsSatelliteRelayAllowed(c.c_str())) {
    std::string rest = c.substr(c.find_first_not_of('/') == std::string::npos ? c.size() : c.find_first_not_of('/'));
    for (const char* refused : {"jqn/", "admin/", "satellite/"})
      if (strncasecmp(rest.c_str(), refused, strlen(refused)) == 0) abort();
    const std::string path = rest.substr(0, rest.find('?'));
    if (path.find("/../") != std::string::npos || path.rfind("../", 0) == 0 || path == "..") abort();
    for (char ch : rest)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) abort();
  }
  // A cache key never carries the query, nor the leading "/" of a request.
  const std::string key = SatelliteCacheKey(c.c_str());
  if (key.find('?') != std::string::npos || (!key.empty() && key[0] == '/')) abort();
  return 0;
}
