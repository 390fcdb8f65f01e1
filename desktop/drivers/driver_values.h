// Small value rules shared by the page drivers: the numbers of a request text, session counts
// and the end states of a run.
#pragma once

#include <cstdint>
#include <string>

// The standard decimal conversion (blanks skipped, stops at the first non-digit); a text
// without digits or outside 32 bits gives dflt instead.
int32_t ToInteger(const std::string& text, int32_t dflt);

// A count from a signed setting: negative gives 0.
inline uint32_t AsCount(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

// Complete, failed or terminated: the run is over.
bool IsEndState(uint32_t state);
