// The SIP server's request parser and answer builder: bodies stay within their cap, answers
// within the sum of their parts, and every call consumes within its input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/agent/servers/sip_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const int32_t chunk = 1 + data[0] % 200;
  SipMessage m;
  const uint8_t* bytes = data + 1;
  const int32_t n = static_cast<int32_t>(size - 1);
  for (int32_t at = 0; at < n;) {
    const int32_t span = chunk < n - at ? chunk : n - at;
    int32_t used = 0;
    while (used < span) {
      bool complete = false;
      const int32_t c = ParseSipBytes(&m, bytes + at + used, span - used, &complete);
      if (c < 0) return 0;  // refused
      if (c == 0 || c > span - used) abort();
      used += c;
      if (m.body.size() > kSipServerMaxContentLength) abort();
      if (!complete) continue;
      for (const std::string& answer : AnswerSipRequest(&m)) {
        // Six echoed lines of at most 512 characters, fixed lines and the body.
        if (answer.size() > 6 * (kSipServerLineMax + 2) + 1024 + kSipServerMaxContentLength) abort();
      }
    }
    at += span;
  }
  return 0;
}
