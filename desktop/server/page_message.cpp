#include "desktop/server/page_message.h"

#include <string_view>

#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"

namespace {

constexpr size_t Length(const char* text) { return std::string_view(text).size(); }

// The fixed B values of these heads are 20 + the length of their texts.
static_assert(Length(kTextCannotProceed) + 20 == 95);
static_assert(Length(kTextUpdateRequired) + 20 == 93);
static_assert(Length(kTextNotCompatible) + 20 == 112);
static_assert(Length(kTextRelayForbidden) + 20 == 155);
static_assert(Length(kHeadFileDataPrefix) == 17 && Length(kHeadRelayFailurePrefix) == 17);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Three digits at text[pos..pos+2] (already checked to be digits).
int ThreeDigits(const std::string& text, size_t pos) {
  return (text[pos] - '0') * 100 + (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
}

}  // namespace

bool ParseEnvelopeSocket(const std::string& envelope, uint32_t* socket) {
  if (envelope.size() < 4 || envelope.compare(0, 4, "Skt=") != 0) return false;
  const std::string value = GetQueryValue(envelope, "Skt", "-1");
  uint64_t number = 0;
  size_t digits = 0;
  while (digits < value.size() && IsDigit(value[digits])) {
    number = number * 10 + static_cast<uint64_t>(value[digits] - '0');
    if (number > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0) return false;
  if (socket != nullptr) *socket = static_cast<uint32_t>(number);
  return true;
}

bool IsAllDigits(const std::string& text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool HasDigitHead(const std::string& envelope, size_t gt) {
  // gt + 1 is the marker "!!"; the digits are the 18 characters after it.
  if (gt > envelope.size() || envelope.size() - gt < 3 + 18) return false;
  for (size_t i = gt + 3; i < gt + 3 + 18; ++i) {
    if (!IsDigit(envelope[i])) return false;
  }
  return true;
}

std::string SafeSubstr(const std::string& text, size_t position, size_t length) {
  if (position > text.size()) {
    DebugLog("std::out_of_range thrown\n");
    return std::string();
  }
  return text.substr(position, length);
}

std::string SafeTail(const std::string& text, size_t position) {
  if (position > text.size()) {
    DebugLog("Integer overflow: std::out_of_range thrown\n");
    return std::string();
  }
  return text.substr(position);
}

bool ParsePageMessage(const std::string& envelope, PageMessage* out) {
  const size_t gt = envelope.find(">!!");
  if (gt == std::string::npos) return false;
  if (!HasDigitHead(envelope, gt)) return false;
  if (out == nullptr) return true;

  out->message = envelope.substr(gt + 1);
  const std::string& m = out->message;
  out->code = m.substr(12, 2);
  out->n = ThreeDigits(m, 9);
  out->a = ThreeDigits(m, 14);
  out->b = ThreeDigits(m, 17);
  const size_t a = static_cast<size_t>(out->a), b = static_cast<size_t>(out->b);
  out->field1 = (b < a) ? SafeSubstr(m, a, std::string::npos) : SafeSubstr(m, a, b - a);
  out->field2 = SafeTail(m, b);
  return true;
}

bool ParsePageInteger(const std::string& text, int32_t* value) {
  int32_t result = 0;
  if (!text.empty()) {
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    const size_t digits = text.size() - i;
    if (digits == 0 || digits > 10) return false;
    int64_t number = 0;
    for (; i < text.size(); ++i) {
      if (!IsDigit(text[i])) return false;
      number = number * 10 + (text[i] - '0');
    }
    if (negative) number = -number;
    if (number < INT32_MIN || number > INT32_MAX) return false;
    result = static_cast<int32_t>(number);
  }
  if (value != nullptr) *value = result;
  return true;
}

bool MakeHead(const char* prefix17, size_t field1Length, std::string* head) {
  if (head == nullptr) return false;
  head->clear();
  if (prefix17 == nullptr || Length(prefix17) != 17) return false;
  if (field1Length > kPageOffsetLimit - kPageHeadLength) return false;
  const size_t b = field1Length + kPageHeadLength;
  *head = prefix17;
  head->push_back(static_cast<char>('0' + b / 100));
  head->push_back(static_cast<char>('0' + (b / 10) % 10));
  head->push_back(static_cast<char>('0' + b % 10));
  return true;
}
