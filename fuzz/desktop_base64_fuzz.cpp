// The Base64 reader as the TLS settings and the page could feed it, and the encoder round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/support/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const int needed = Base64DecodedLength(text.c_str());
  // Exactly the documented size, so any write past it is caught.
  std::vector<char> out(static_cast<size_t>(needed));
  const int n = Base64Decode(out.data(), text.c_str());
  if (n < 0 || n + 1 > needed) std::abort();

  std::vector<char> bounded(static_cast<size_t>(n) + 1);
  if (Base64DecodeBounded(bounded.data(), n + 1, text.c_str()) != 1) std::abort();
  if (std::memcmp(bounded.data(), out.data(), static_cast<size_t>(n) + 1) != 0) std::abort();
  if (n > 0 && Base64DecodeBounded(bounded.data(), n, text.c_str()) != 0) std::abort();

  // Encode the raw input and read it back.
  if (size < (1u << 20)) {
    const int capacity = static_cast<int>(((size + 2) / 3) * 4 + 2);
    std::vector<char> encoded(static_cast<size_t>(capacity));
    if (Base64Encode(encoded.data(), capacity, data, static_cast<int>(size)) != 1) std::abort();
    std::vector<char> back(static_cast<size_t>(Base64DecodedLength(encoded.data())));
    const int m = Base64Decode(back.data(), encoded.data());
    if (m != static_cast<int>(size) || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  (void)HexToBase64(text);
  return 0;
}
