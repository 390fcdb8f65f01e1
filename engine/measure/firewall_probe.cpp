#include "engine/measure/firewall_probe.h"

#include <cstdio>
#include <cstring>

namespace {

// A decimal number with an optional '-' at *cursor up to the next ',' or the end, within
// [min, max]; the cursor moves past it.
bool ReadNumber(const char** cursor, int64_t min, int64_t max, int64_t* out) {
  const char* p = *cursor;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 11) return false;
    value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value < min || value > max) return false;
  *out = value;
  *cursor = p;
  return true;
}

// Copies the datagram into a terminated buffer; false when it is too long to be a probe.
bool Terminated(const uint8_t* bytes, int32_t length, char (&text)[kProbeMaxText + 1]) {
  if (bytes == nullptr || length < 4 || length > kProbeMaxText) return false;
  memcpy(text, bytes, static_cast<size_t>(length));
  text[length] = 0;
  // A NUL inside would end the text early and let bytes after it pass unseen.
  return strlen(text) == static_cast<size_t>(length) && memcmp(text, "test,", 5) == 0;
}

}  // namespace

int32_t ParseTimedProbe(const uint8_t* bytes, int32_t length, TimedProbe* out) {
  char text[kProbeMaxText + 1];
  if (length < 10 || !Terminated(bytes, length, text)) return 0;
  const char* p = text + 5;
  int64_t a = 0, b = 0, delay = 0;
  if (!ReadNumber(&p, INT32_MIN, INT32_MAX, &a) || *p++ != ',') return 0;
  if (!ReadNumber(&p, INT32_MIN, INT32_MAX, &b) || *p++ != ',') return 0;
  if (!ReadNumber(&p, 0, INT32_MAX, &delay) || *p != 0) return 0;
  if (out != nullptr) {
    out->a = static_cast<int32_t>(a);
    out->b = static_cast<int32_t>(b);
    out->delayMs = static_cast<uint32_t>(delay);
  }
  return 1;
}

int32_t IsDelayedProbeAnswer(const uint8_t* bytes, int32_t length, uint32_t token, int32_t probes) {
  char text[kProbeMaxText + 1];
  if (!Terminated(bytes, length, text)) return 0;
  const char* p = text + 5;
  int64_t index = 0, tok = 0;
  if (!ReadNumber(&p, 0, INT32_MAX, &index) || *p++ != ',') return 0;
  if (!ReadNumber(&p, 0, UINT32_MAX, &tok) || *p != 0) return 0;
  return index < probes && static_cast<uint32_t>(tok) == token ? 1 : 0;
}

int32_t FormatProbe(char* out, int32_t room, uint8_t timed, int32_t index, uint32_t token,
                    uint32_t timeoutMs) {
  if (out == nullptr || room <= 0) return 0;
  int n = timed ? snprintf(out, static_cast<size_t>(room), "test,%d,%u,%d", index, token,
                           static_cast<int32_t>(timeoutMs))
                : snprintf(out, static_cast<size_t>(room), "test");
  if (n < 0) return 0;
  return n < room ? n : room - 1;
}
