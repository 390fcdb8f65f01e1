#include "desktop/support/version.h"

#include <cstdio>

std::string PageVersionText() {
  return std::to_string(kAgentMajorVersion) + "." + std::to_string(kAgentMinorVersion);
}

std::string VersionText() {
  return PageVersionText() + " (" + std::to_string(kAgentBuildNumber) + ")";
}

int32_t MakeVersionNumber(int32_t major, int32_t minor) {
  if (major < 0 || minor < 0) return -1;
  const std::string digits = std::to_string(major) + std::to_string(minor);
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(value);
}

static_assert(kAgentVersionNumber == 560);
