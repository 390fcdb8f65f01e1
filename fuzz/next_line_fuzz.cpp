// Splits an unterminated receive buffer into lines: NextLine must stay inside the counted bytes
// and account for every one of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/runtime/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Exactly the input's size and no NUL after it: any read past the counted bytes is caught.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  memcpy(buf.get(), data, size);
  char* const begin = buf.get();
  char* cur = begin;
  uint32_t remaining = static_cast<uint32_t>(size);
  for (size_t guard = 0; guard <= size + 1; ++guard) {
    char* const before = cur;
    const uint32_t had = remaining;
    char* line = NextLine(&cur, &remaining);
    if (!line) {
      if (cur != nullptr || remaining != 0) abort();
      return 0;
    }
    if (line != before || remaining >= had) abort();
    const size_t used = had - remaining;
    if (static_cast<size_t>(cur - before) != used || cur > begin + size) abort();
    if (remaining > 0) {
      // A cut line: its NUL lies inside the bytes consumed, and it holds no line ending.
      const size_t n = strnlen(line, used);
      if (n >= used) abort();
      for (size_t i = 0; i < n; ++i)
        if (line[i] == '\r' || line[i] == '\n') abort();
    }
  }
  abort();  // no progress
}
