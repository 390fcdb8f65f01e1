// Decodes form input in place against a small model of the rules; the result never grows and
// holds no byte 0xC0..0xDF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/codec.h"

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string Model(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned v;
    if (in[i] == '%') {
      v = 0;
      size_t k = 1;
      for (; k <= 2 && i + k < in.size(); ++k) v = v * 16 + static_cast<unsigned>(Digit(in[i + k]));
      i += k;
    } else {
      v = static_cast<uint8_t>(in[i++]);
    }
    if (v >= 0xC0 && v <= 0xDF) continue;
    if (v == 0) break;
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string in(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  // Exact room for the text and its NUL.
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back('\0');
  UrlDecodeInPlace(buf.data());
  const std::string out(buf.data());
  if (out.size() > in.size()) abort();
  for (unsigned char c : out)
    if (c >= 0xC0 && c <= 0xDF) abort();
  if (out != Model(in)) abort();
  return 0;
}
