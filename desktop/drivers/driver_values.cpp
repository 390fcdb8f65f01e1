#include "desktop/drivers/driver_values.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/runtime/error_codes.h"

int32_t ToInteger(const std::string& text, int32_t dflt) {
  const char* p = text.c_str();
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return dflt;
  errno = 0;
  const long long value = std::strtoll(p, nullptr, 10);
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) return dflt;
  return static_cast<int32_t>(value);
}

bool IsEndState(uint32_t state) {
  return state == TEST_STATE_COMPLETE || state == TEST_STATE_FAILED ||
         state == TEST_STATE_TERMINATED;
}
