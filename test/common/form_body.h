// A form body ("k=v&k2=v2", %XX escapes) as a server's form parser reads it, for the tests that
// check what a report posted.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace test_common {

// %XX escapes decoded; a '%' without two hex digits after it stays as it is.
inline std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Key -> value for every non-empty item, in order (a key may come more than once).
inline std::vector<std::pair<std::string, std::string>> FormItems(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string item = body.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      items.emplace_back(PercentDecode(item.substr(0, eq)),
                         eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return items;
}

inline std::vector<std::string> FormKeys(const std::string& body) {
  std::vector<std::string> keys;
  for (auto& [k, v] : FormItems(body)) keys.push_back(k);
  return keys;
}

// The first value of key, or "<none>".
inline std::string FormValue(const std::string& body, const std::string& key) {
  for (auto& [k, v] : FormItems(body)) {
    if (k == key) return v;
  }
  return "<none>";
}

}  // namespace test_common
