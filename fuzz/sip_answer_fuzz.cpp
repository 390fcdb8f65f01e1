// The SIP probe's answer parser on arbitrary bytes in arbitrary splits: every call consumes
// within its span and makes progress; refused answers stay refused cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/measure/sip_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string via = "Via: SIP/2.0/UDP 10.0.0.5:5062;branch=b4dZ2zY7359990065;rport";
  const std::string sdp = (data[1] & 1) ? BuildSipSdp("", "10.0.0.5:4000", "10.0.0.5:4000", 5004) : "";
  SipAnswerParser parser(via, sdp);
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  const size_t n = size - 2;
  for (size_t at = 0; at < n;) {
    const size_t span = chunk < n - at ? chunk : n - at;
    size_t used = 0;
    while (used < span) {
      SipAnswerStep step;
      const size_t c = parser.Feed(bytes + at + used, span - used, &step);
      if (c == 0 || c > span - used) abort();
      used += c;
      if (step.error) return 0;
      if (step.answerEnded && step.status < 0) abort();
    }
    at += span;
  }
  if (parser.algFlag() != 0 && parser.algFlag() != 1) abort();
  if (parser.nonce().size() > kSipMaxChallengeValue || parser.realm().size() > kSipMaxChallengeValue) abort();
  return 0;
}
