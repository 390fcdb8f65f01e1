// Walks a query text pair by pair: every name and value stays inside the text, and the cursor
// always moves on until the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/runtime/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char* const begin = text.data();
  char* const end = begin + strlen(begin);
  static const char* const kNames[] = {"port", "prot", "ip", "url", "threadtimeout", "", nullptr};
  char* cur = begin;
  for (size_t guard = 0; *cur; ++guard) {
    if (guard > size) abort();  // no progress
    char* const before = cur;
    char* value = nullptr;
    const int32_t index = NextQueryParam(&cur, kNames, &value);
    if (index < -1 || index > 5) abort();
    if (!value || value < begin || value > end || cur <= before || cur > end) abort();
    if (strchr(value, '&')) abort();
    if (strlen(value) > static_cast<size_t>(end - value)) abort();
  }
  return 0;
}
