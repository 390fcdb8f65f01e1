#include "engine/runtime/relay_path.h"

namespace {

bool IsPrintableNoBlank(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// The path part with the escapes that a server may decode into '.', '/' or '\\' decoded,
// so that "%2e%2e%2f" is seen as the "../" it becomes.
std::string DecodeSeparators(const std::string& part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && i + 2 < part.size()) {
      char high = part[i + 1];
      char low = static_cast<char>(part[i + 2] | 0x20);
      if (high == '2' && low == 'e') {
        out += '.';
        i += 2;
        continue;
      }
      if (high == '2' && low == 'f') {
        out += '/';
        i += 2;
        continue;
      }
      if (high == '5' && low == 'c') {
        out += '\\';
        i += 2;
        continue;
      }
    }
    out += part[i];
  }
  return out;
}

}  // namespace

bool IsRelayPathSafe(const std::string& path) {
  if (!IsPrintableNoBlank(path)) return false;
  // Segments of the path part; a backslash separates too, as some servers read it so.
  std::string part = DecodeSeparators(path.substr(0, path.find_first_of("?#")));
  size_t start = 0;
  for (;;) {
    size_t next = part.find_first_of("/\\", start);
    std::string segment =
        part.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (segment == "." || segment == "..") return false;
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return true;
}
