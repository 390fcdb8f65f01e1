// The agent's own version, compiled in. The window header, the usage text, the start log, the
// page's version replies, the update check and every driver's audit header read it from here.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kAgentMajorVersion = 5;
constexpr int32_t kAgentMinorVersion = 60;
constexpr int32_t kAgentBuildNumber = 56001;

// The number the update check compares: the decimal digits of the major version followed by
// those of the minor version, read as one number (5 and 60 give 560).
constexpr int32_t kAgentVersionNumber = 560;

// Major, a point, minor, each in decimal: "5.60". The page sees the version as this text.
std::string PageVersionText();

// "5.60 (56001)": the page version text, " (", the build number, ")".
std::string VersionText();

// Digits of major followed by digits of minor as one number; -1 when either is negative or
// the result does not fit in 32 bits.
int32_t MakeVersionNumber(int32_t major, int32_t minor);
