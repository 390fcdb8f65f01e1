// Address texts: a parsed address printed back in the usual form must parse to the same bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/support/sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned char v4[4], v6[16], again[16];
  char printed[INET6_ADDRSTRLEN];
  if (InetPton4(text.c_str(), v4) == 1) {
    if (inet_ntop(AF_INET, v4, printed, sizeof printed) == nullptr) std::abort();
    if (InetPton4(printed, again) != 1 || std::memcmp(v4, again, 4) != 0) std::abort();
  }
  if (InetPton6(text.c_str(), v6) == 1) {
    if (inet_ntop(AF_INET6, v6, printed, sizeof printed) == nullptr) std::abort();
    if (InetPton6(printed, again) != 1 || std::memcmp(v6, again, 16) != 0) std::abort();
  }
  return 0;
}
