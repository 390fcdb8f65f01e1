// The firewall probe datagrams as a peer sends them: the timed-probe parser and the delayed-
// answer check read exact-size heap copies (no terminator), so any read past the datagram is
// caught. What the parser accepts formats back to the same text, and a timed probe is never
// taken for a delayed answer. The first byte picks the token the check expects.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/measure/firewall_probe.h"
#include "engine/measure/firewall_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint32_t token = data[0] * 397u;
  const int32_t length = static_cast<int32_t>(size - 1);
  uint8_t* copy = static_cast<uint8_t*>(malloc(size));
  memcpy(copy, data + 1, size - 1);

  TimedProbe probe{};
  const int32_t timed = ParseTimedProbe(copy, length, &probe);
  if (timed) {
    char back[64];
    snprintf(back, sizeof back, "test,%d,%d,%u", probe.a, probe.b, probe.delayMs);
    if (probe.delayMs > INT32_MAX) abort();
    // Leading zeros and "-0" read as the same number: compare the parsed values again.
    TimedProbe again{};
    if (!ParseTimedProbe(reinterpret_cast<const uint8_t*>(back), static_cast<int32_t>(strlen(back)),
                         &again) ||
        again.a != probe.a || again.b != probe.b || again.delayMs != probe.delayMs) {
      abort();
    }
  }
  const int32_t delayed = IsDelayedProbeAnswer(copy, length, token, 300);
  if (timed && delayed) abort();

  // The same bytes as a task's parameter text.
  std::string text(reinterpret_cast<const char*>(copy), static_cast<size_t>(length));
  text.resize(strnlen(text.c_str(), text.size()));
  FirewallTaskParams params{};
  ParseFirewallTaskParams(text.c_str(), 1, &params);
  int64_t ports = 0;
  for (const FirewallPortRange* r = params.ranges; r != nullptr; r = r->next) {
    if (r->probes < 0 || r->probes > kFirewallMaxProbes) abort();
    if (r->lastPort >= r->firstPort) ports += static_cast<int64_t>(r->lastPort) - r->firstPort + 1;
  }
  if (ports > kFirewallMaxPorts) abort();
  ResetFirewallTaskParams(&params);
  free(copy);
  return 0;
}
