// Text helpers shared by the task-record and parameter parsers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace task_text {

// The pieces between separators (an empty piece is a piece); none for a null text.
std::vector<std::string> SplitItems(const char* text, char separator);
// When item begins with key (ASCII case ignored; key in lower case), the value after it with the
// blanks after the key skipped; else null.
const char* MatchKey(const char* item, const char* key);
// A leading decimal integer with optional sign (0 when none); magnitudes saturate near 2^40.
int64_t LeadingInt(const char* text);
uint32_t ToU32(int64_t v);  // negative gives 0, large saturates
uint16_t ToU16(int64_t v);
int32_t ToI32(int64_t v);
uint32_t MulSat(int64_t v, uint32_t factor);  // negative gives 0
uint8_t IsYes(const char* value);
// Owned-text rule: leading blanks skipped; empty or "-" clears.
void SetOwnedText(std::string* field, const char* text);
bool HasControlByte(const char* text);
// SetOwnedText unless the value holds a control byte (then logged by key and left unchanged).
bool SetProtocolText(std::string* field, const char* key, const char* value);

}  // namespace task_text
