// The agent's diagnostics file "log.txt" in the working directory. Every layer of the desktop
// agent writes to it; nothing here depends on anything above it.
#pragma once

#include <atomic>
#include <cstdint>

constexpr const char* kDebugLogFileName = "log.txt";

extern std::atomic<int32_t> DebugLogEnabled;   // 1; DebugLog writes only while non-zero
extern std::atomic<const char*> DebugLogPath;  // "log.txt" once the first line is written

void SetDebugLogEnabled(int32_t enabled);

// printf-style text appended to "log.txt" in the working directory; the first line of the
// process empties the file. No line end is added.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
