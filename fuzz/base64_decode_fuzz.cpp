// The checked Base64 decoder: never writes past its capacity, and whatever it accepts encodes
// back to the canonical form of the input (padding completed, trailing white space gone). The
// raw decoder must agree with it on accepted texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const int32_t capacity = data[0];  // 0..255
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  std::vector<uint8_t> out(static_cast<size_t>(capacity) + 8, 0xA5);
  const int32_t ok = Base64DecodeChecked(text.c_str(), out.data(), capacity);
  for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i)
    if (out[i] != 0xA5) abort();  // written past the capacity
  if (!ok) return 0;

  std::string canonical = text;
  while (!canonical.empty() && strchr(" \t\r\n", canonical.back())) canonical.pop_back();
  while (canonical.size() % 4) canonical += '=';
  const int32_t n = static_cast<int32_t>(canonical.size() / 4 * 3 -
                                         (canonical.size() >= 1 && canonical[canonical.size() - 1] == '=') -
                                         (canonical.size() >= 2 && canonical[canonical.size() - 2] == '='));
  if (n >= capacity || out[static_cast<size_t>(n)] != 0) abort();

  std::vector<char> again(static_cast<size_t>(Base64EncodedSize(n)) + 1);
  if (!Base64EncodeChecked(again.data(), static_cast<int32_t>(again.size()), out.data(), n)) abort();
  if (canonical != again.data()) abort();

  std::vector<uint8_t> raw(static_cast<size_t>(Base64DecodedCount(text.c_str())));
  if (Base64DecodeRaw(raw.data(), text.c_str()) != n) abort();
  if (memcmp(raw.data(), out.data(), static_cast<size_t>(n)) != 0) abort();
  return 0;
}
