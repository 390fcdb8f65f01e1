// Page text through the query and header readers: first line is the key, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/support/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string key = cut == std::string::npos ? std::string("id") : input.substr(0, cut);
  const std::string text = cut == std::string::npos ? input : input.substr(cut + 1);

  const std::string value = GetQueryValue(text, key, "dflt");
  if (value != "dflt") {
    // A found value is a piece of the text and never holds a separator.
    if (text.find(key + "=" + value) == std::string::npos) std::abort();
    if (value.find_first_of("&,") != std::string::npos) std::abort();
  }

  const std::vector<std::string> lines = SplitString(text, "\r\n");
  for (const std::string& line : lines)
    if (line.empty() || line.find("\r\n") != std::string::npos) std::abort();
  (void)FindHeaderLine(lines, key, ": ");
  size_t total = 0;
  for (const std::string& piece : SplitByChar(text, ',')) total += piece.size() + 1;
  if (total > text.size() + 1) std::abort();
  (void)HostPart(text);
  std::string lower = text;
  ToLowerInPlace(lower);
  (void)BytesToHexText(data, size);
  return 0;
}
