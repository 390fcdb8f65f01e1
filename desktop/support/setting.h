// Text settings of the agent: a value set by a call wins, else a non-empty environment
// variable, else the built-in default.
#pragma once

#include <mutex>
#include <string>

// The environment variable when it is set and not empty, else fallback.
std::string EnvironmentOr(const char* variable, const char* fallback);

// One setting; safe to read and change from any thread.
class CTextSetting {
 public:
  CTextSetting(const char* variable, const char* builtIn)
      : variable_(variable), builtIn_(builtIn) {}
  CTextSetting(const CTextSetting&) = delete;
  CTextSetting& operator=(const CTextSetting&) = delete;

  // The set value (also an empty one), else EnvironmentOr(variable, builtIn).
  std::string Value() const;
  void Set(const std::string& value);
  // Back to the environment and the default.
  void Clear();

 private:
  const char* const variable_;
  const char* const builtIn_;
  mutable std::mutex lock_;
  bool set_ = false;
  std::string value_;
};
