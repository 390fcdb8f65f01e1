// The firewall test's probe datagrams, shared by the test (which sends them) and the
// responder (which answers them):
//   "test"                  a plain probe; any answer on the connected socket counts
//   "test,<i>,<tok>,<ms>"   a timed probe: echoed at once, and answered again after <ms>
//   "test,<i>,<tok>"        the delayed answer of a timed probe
// Datagrams come from the network: every parser here reads a terminated copy of a bounded
// length and checks each number's range.
#pragma once

#include <cstdint>

constexpr int32_t kProbeMaxText = 99;  // longest datagram read as a probe (the responder's read)

struct TimedProbe {
  int32_t a;         // probe index
  int32_t b;         // token
  uint32_t delayMs;  // when to answer again
};

// "test,%d,%d,%d": 1 with *out filled; 0 for anything else (short, long, a number out of the
// i32 range, a negative delay, trailing bytes).
int32_t ParseTimedProbe(const uint8_t* bytes, int32_t length, TimedProbe* out);

// 1 when the datagram is exactly the delayed answer "test,<index>,<token>" with an index
// below probes; 0 otherwise (an echo of the timed probe itself included).
int32_t IsDelayedProbeAnswer(const uint8_t* bytes, int32_t length, uint32_t token, int32_t probes);

// The probe payload into out (room bytes): "test", or the timed form; its length.
int32_t FormatProbe(char* out, int32_t room, uint8_t timed, int32_t index, uint32_t token,
                    uint32_t timeoutMs);
