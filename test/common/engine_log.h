// The engine side of a test's set-up: a fresh engine log to read back, and the settings the
// engine's clients start from (no configuration file, no proxy).
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"

namespace test_common {

// A new engine log buffer of bytes, emptied.
inline void FreshEngineLog(int32_t bytes = 256 * 1024) {
  InitLogBuffer(bytes);
  ResetLog(0, nullptr);
}

// What the engine log holds now.
inline std::string EngineLogText() {
  std::string s;
  CopyTestLogText(&s);
  return s;
}

// No configuration file is read or written, and no proxy is configured.
inline void DirectEngineSettings() {
  SetConfigDirectory(nullptr);
  SetConfigProxyHost("");
  SetConfigProxyPort(0);
  SetConfigProxyUser("");
  SetConfigProxyPassword("");
}

// How often needle occurs in text.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace test_common
