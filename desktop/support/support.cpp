#include "desktop/support/support.h"

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>

#include "engine/runtime/clock.h"

std::string GetQueryValue(const std::string& query, const std::string& key,
                          const std::string& dflt) {
  const std::string needle = key + "=";
  const size_t at = query.find(needle);
  if (at == std::string::npos) return dflt;
  const size_t start = at + needle.size();
  size_t end = query.find_first_of("&,", start);
  if (end == std::string::npos) end = query.size();
  if (end == start) return dflt;
  return query.substr(start, end - start);
}

std::string FormatFixed(double value, int decimals) {
  decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

std::string ZeroPad(int value, int width) {
  std::string text = std::to_string(value);
  width = std::min(width, kMaxPadWidth);
  if (width > 0 && text.size() < static_cast<size_t>(width))
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

std::string PadNumber(int value, int width) { return ZeroPad(value, width); }

std::string ConnectionTypeText(const char* text) {
  if (text != nullptr && (std::strcmp(text, "WiFi") == 0 || std::strcmp(text, "Ethernet") == 0))
    return text;
  return "--";
}

std::string ToHexText(int value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

std::vector<std::string> SplitString(const std::string& text, const std::string& sep) {
  std::vector<std::string> pieces;
  if (sep.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) at = text.size();
    if (at > start) pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  return pieces;
}

std::vector<std::string> SplitByChar(const std::string& text, char delim) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(delim, start);
    if (at == std::string::npos) at = text.size();
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string FindHeaderLine(const std::vector<std::string>& lines, const std::string& name,
                           const std::string& sep) {
  const std::string key = name + sep;
  for (const std::string& line : lines) {
    if (line.find(key) == std::string::npos) continue;
    // The key may stand anywhere in the line; the cut is by its length all the same.
    return line.substr(std::min(key.size(), line.size()));
  }
  return std::string();
}

std::string HostPart(const std::string& url) {
  const size_t slash = url.find('/');
  return slash == std::string::npos ? url : url.substr(0, slash);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

uint8_t HexPairValue(char high, char low) {
  return static_cast<uint8_t>(HexDigitValue(high) * 16 + HexDigitValue(low));
}

std::string BytesToHexText(const void* bytes, size_t count) {
  std::string text;
  if (bytes == nullptr) return text;
  const auto* p = static_cast<const unsigned char*>(bytes);
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(UpperHexDigit(p[i] >> 4));
    text.push_back(UpperHexDigit(p[i]));
  }
  return text;
}

int StartDetachedThread(DetachedThreadRoutine routine, void* argument) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
      pthread_t thread;
      rc = pthread_create(&thread, &attr, routine, argument);
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    std::printf("Error %d starting thread\n", rc);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

bool FileExistsInCwd(const char* name) {
  if (name == nullptr) return false;
  DIR* dir = opendir("./");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, name) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

char* IntegerToBaseText(long long value, int base) {
  static const char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (base < 2 || base > 62) return nullptr;
  // Magnitude in unsigned arithmetic so that the most negative value works too.
  unsigned long long magnitude =
      value < 0 ? 0ull - static_cast<unsigned long long>(value)
                : static_cast<unsigned long long>(value);
  char digits[72];  // 64 binary digits, a sign and a NUL fit
  size_t n = 0;
  do {
    digits[n++] = kDigits[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (text == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  return text;
}

uint64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string LengthText(const std::string& text) { return std::to_string(text.size()); }

char UpperHexDigit(int value) { return "0123456789ABCDEF"[value & 0xF]; }

void AddElapsedMs(uint32_t& totalMs, uint32_t& startMs) {
  const uint32_t now = GetMsClock();
  const uint64_t sum = static_cast<uint64_t>(totalMs) + static_cast<uint32_t>(now - startMs);
  if (sum < kOneDayMs) totalMs = static_cast<uint32_t>(sum);
  startMs = now;
}

void HttpGetResult::Release() {
  delete[] body;
  body = nullptr;
  bodyLength = 0;
  status = 0;
}

uint32_t StoreHttpBody(HttpGetResult& result, const void* bytes, uint32_t length) {
  delete[] result.body;
  result.body = nullptr;
  result.bodyLength = 0;
  if (bytes == nullptr || length == 0) return 0;
  char* copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
  if (copy == nullptr) return 0;
  std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  result.body = copy;
  result.bodyLength = length;
  return length;
}

int CollectHttpBody(const void* bytes, uint32_t length, HttpGetResult* result) {
  if (result != nullptr) StoreHttpBody(*result, bytes, length);
  return 0;
}

int32_t CollectHttpGetBody(const char* data, int32_t length, void* result, HttpRequest*) {
  return CollectHttpBody(data, length > 0 ? static_cast<uint32_t>(length) : 0u,
                         static_cast<HttpGetResult*>(result));
}
