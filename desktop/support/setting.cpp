#include "desktop/support/setting.h"

#include <cstdlib>

std::string EnvironmentOr(const char* variable, const char* fallback) {
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

std::string CTextSetting::Value() const {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (set_) return value_;
  }
  return EnvironmentOr(variable_, builtIn_);
}

void CTextSetting::Set(const std::string& value) {
  std::lock_guard<std::mutex> g(lock_);
  value_ = value;
  set_ = true;
}

void CTextSetting::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  value_.clear();
  set_ = false;
}
