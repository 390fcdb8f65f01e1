#include "engine/runtime/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"

namespace {

bool IsWhite(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char* FieldStart(NameValueParser* p) { return p->inValue ? p->value : p->name; }

void StartValue(NameValueParser* p) {
  p->inValue = 1;
  p->count = 0;
  p->limit = kNameValueValueLimit;
  p->value[0] = '\0';
  p->cursor = p->value;
}

// Decimal digits at text into a u64, saturating; *end gets the first non-digit.
uint64_t ParseDecimal(const char* text, const char** end) {
  uint64_t v = 0;
  while (IsDigit(*text)) {
    if (v <= (UINT64_MAX - 9) / 10) v = v * 10 + static_cast<uint64_t>(*text - '0');
    else v = UINT64_MAX;
    ++text;
  }
  if (end) *end = text;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Name=value parser.

void NameValueParserReset(NameValueParser* parser) {
  if (!parser) return;
  parser->name[0] = '\0';
  parser->value[0] = '\0';
  parser->count = 0;
  parser->limit = kNameValueNameLimit;
  parser->inValue = 0;
  parser->cursor = parser->name;
}

void NameValueDispatch(const NameValueHandler* table, const char* name, const char* value,
                       void* context) {
  if (!table || !name || !value || !*value) return;
  for (const NameValueHandler* row = table; row->name; ++row) {
    if (strcasecmp(row->name, name) == 0) {
      if (row->handler) row->handler(value, context);
      return;
    }
  }
}

int32_t NameValueParserFeed(const NameValueHandler* table, NameValueParser* p, void* context,
                            const char* bytes, int32_t length) {
  if (!p || !bytes || length < 1) return 0;
  // The limits are the record's own; keep them inside the arrays whatever the caller left there.
  if (p->limit > (p->inValue ? kNameValueValueLimit : kNameValueNameLimit)) NameValueParserReset(p);
  if (p->count > p->limit) NameValueParserReset(p);
  for (int32_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '=') {
      if (p->count == 0) continue;  // '=' with an empty field is ignored
      FieldStart(p)[p->count] = '\0';
      StartValue(p);
      if (strcmp(p->name, "eof") == 0) return 1;
    } else if (c == '&' || c == ',') {
      if (p->inValue && p->count > 0) {
        p->value[p->count] = '\0';
        NameValueDispatch(table, p->name, p->value, context);
      }
      if (c == '&') {
        NameValueParserReset(p);
      } else if (p->inValue) {
        StartValue(p);  // a further value for the same name
      } else {
        p->value[0] = '\0';
      }
    } else {
      if (p->count >= p->limit) {  // too long: the whole pair goes, this character too
        NameValueParserReset(p);
        continue;
      }
      char* field = FieldStart(p);
      field[p->count++] = c;
      field[p->count] = '\0';
      p->cursor = field + p->count;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Cursor helpers.

char* NextToken(char** cursor, const char* delimiters) {
  if (!cursor || !*cursor || !**cursor) return nullptr;
  char* start = *cursor;
  const size_t n = strcspn(start, delimiters ? delimiters : "");
  if (start[n]) {
    start[n] = '\0';
    *cursor = start + n + 1;
  } else {
    *cursor = start + n;
  }
  return start;
}

int32_t FindAndSkip(char** cursor, const char* needle) {
  if (!cursor || !*cursor || !needle) return 0;
  char* at = strstr(*cursor, needle);
  if (!at) return 0;
  *cursor = at + strlen(needle);
  return 1;
}

int32_t SkipPrefixNoCase(char** cursor, const char* prefix) {
  if (!cursor || !*cursor || !prefix) return 0;
  const size_t n = strlen(prefix);
  if (strncasecmp(*cursor, prefix, n) != 0) return 0;
  *cursor = SkipWhite(*cursor + n);
  return 1;
}

void SkipPastChar(char** cursor, char c) {
  if (!cursor || !*cursor) return;
  char* at = c ? strchr(*cursor, c) : nullptr;
  *cursor = at ? at + 1 : *cursor + strlen(*cursor);
  *cursor = SkipWhite(*cursor);
}

int32_t NextQueryParam(char** cursor, const char* const* names, char** valueOut) {
  if (!cursor || !*cursor) {
    if (valueOut) *valueOut = nullptr;
    return -1;
  }
  char* p = *cursor;
  while (*p == '&' || *p == '?') ++p;
  char* name = p;
  char* value;
  char* eq = strchr(p, '=');
  if (eq) {
    *eq = '\0';
    value = eq + 1;
  } else {
    value = p + strlen(p);
  }
  const int32_t index = names ? FindKeyword(name, names) : -1;
  char* amp = strchr(value, '&');
  if (amp) {
    *amp = '\0';
    *cursor = SkipWhite(amp + 1);
  } else {
    *cursor = value + strlen(value);
  }
  if (valueOut) *valueOut = value;
  return index;
}

char* NextLine(char** cursor, uint32_t* remaining) {
  if (!cursor || !remaining) return nullptr;
  if (!*cursor || *remaining == 0) {
    *cursor = nullptr;
    return nullptr;
  }
  char* line = *cursor;
  const uint32_t n = *remaining;
  uint32_t i = 0;
  while (i < n && line[i] != '\r' && line[i] != '\n') ++i;
  if (i == n) {  // last line without an ending: the caller's NUL at line[n] ends it
    *cursor = line + n;
    *remaining = 0;
    return line;
  }
  uint32_t skip = 1;
  const char first = line[i];
  if (i + 1 < n && (line[i + 1] == '\r' || line[i + 1] == '\n') && line[i + 1] != first) {
    line[i + 1] = '\0';
    skip = 2;
  }
  line[i] = '\0';
  *cursor = line + i + skip;
  *remaining = n - i - skip;
  return line;
}

void AppendTextAt(char** cursor, const char* text) {
  if (!cursor || !*cursor || !text) return;
  const size_t n = strlen(text);
  memcpy(*cursor, text, n + 1);
  *cursor += n;
}

int32_t AppendBytesAt(char** cursor, const char* text) {
  if (!cursor || !*cursor || !text) return 0;
  const size_t n = strlen(text);
  memcpy(*cursor, text, n);
  *cursor += n;
  return static_cast<int32_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

char* SkipWord(char* text) {
  if (!text) return nullptr;
  while (*text > ' ' && *text < 0x7F) ++text;
  while (*text == ' ') ++text;
  return text;
}

const char* SkipWord(const char* text) { return SkipWord(const_cast<char*>(text)); }

char* SkipWhite(char* text) {
  if (!text) return nullptr;
  while (IsWhite(*text)) ++text;
  return text;
}

const char* SkipWhite(const char* text) { return SkipWhite(const_cast<char*>(text)); }

void TrimRight(char* text) {
  if (!text) return;
  size_t n = strlen(text);
  while (n > 0 && IsWhite(text[n - 1])) --n;
  text[n] = '\0';
}

void StrToLower(char* text) {
  if (!text) return;
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

int32_t StartsWithNoCase(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  return strncasecmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int32_t MatchKeywordPrefix(const char* text, const char* const* keywords) {
  if (!text || !keywords) return -1;
  for (int32_t i = 0; keywords[i]; ++i)
    if (StartsWithNoCase(text, keywords[i])) return i;
  return -1;
}

int32_t FindKeyword(const char* text, const char* const* keywords) {
  if (!text || !keywords) return -1;
  for (int32_t i = 0; keywords[i]; ++i)
    if (strcasecmp(text, keywords[i]) == 0) return i;
  return -1;
}

int32_t CharInSet(char c, const char* set) {
  if (!set || c == '\0') return 0;
  return strchr(set, c) ? 1 : 0;
}

int32_t IsWhiteChar(char c) { return IsWhite(c) ? 1 : 0; }

char* FindKeyValue(char* text, const char* key) {
  if (!text || !key || !*key) return nullptr;
  char* at = strstr(text, key);
  if (!at) return nullptr;
  at += strlen(key);
  return *at == '=' ? at + 1 : nullptr;
}

const char* FindKeyValue(const char* text, const char* key) {
  return FindKeyValue(const_cast<char*>(text), key);
}

int32_t FindKeyInt(const char* text, const char* key, uint32_t* out) {
  const char* v = FindKeyValue(text, key);
  if (!v || !IsDigit(*v)) return 0;
  const uint64_t n = ParseDecimal(v, nullptr);
  if (n > UINT32_MAX) return 0;  // out of range: not a usable value
  if (out) *out = static_cast<uint32_t>(n);
  return 1;
}

int32_t ParseIntInRange(const char* text, int32_t* out, int32_t max, int32_t min) {
  const char* p = SkipWhite(text);
  if (!p || !IsDigit(*p)) return 0;
  const uint64_t n = ParseDecimal(p, nullptr);
  if (n > static_cast<uint64_t>(INT32_MAX)) return 0;
  const int32_t v = static_cast<int32_t>(n);
  if (v < min || v > max) return 0;
  if (out) *out = v;
  return 1;
}

uint32_t ParseSecondsMs(const char* text) {
  if (!text || !IsDigit(*text)) return 0;
  const char* p;
  uint64_t ms = ParseDecimal(text, &p);
  ms = ms > UINT32_MAX ? UINT64_MAX / 2 : ms * 1000;
  if (*p == '.') {
    ++p;
    static const uint32_t kScale[3] = {100, 10, 1};
    for (int i = 0; i < 3 && IsDigit(*p); ++i, ++p) ms += static_cast<uint64_t>(*p - '0') * kScale[i];
  }
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

char* UrlHostPart(char* text) {
  if (!text) return nullptr;
  char* p = text;
  if (StartsWithNoCase(p, "http://")) p = SkipWhite(p + 7);
  char* slash = strchr(p, '/');
  if (slash) *slash = '\0';
  return p;
}

char* DupUntilChar(const char* text, char c) {
  if (!text || !*text || *text == c) return nullptr;
  const char* end = c ? strchr(text, c) : nullptr;
  const size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char* AppendText(char* dst, const char* src) {
  if (!dst || !src) return dst;
  const size_t n = strlen(src);
  memmove(dst, src, n + 1);
  return dst + n;
}

int32_t CopyTrimUnderscore(char* dst, const char* src) {
  if (!dst) return 0;
  dst[0] = '\0';
  if (!src) return 0;
  src = SkipWhite(src);
  const size_t copied = strlen(src);
  memmove(dst, src, copied + 1);
  TrimRight(dst);
  for (char* p = dst; *p; ++p)
    if (IsWhite(*p)) *p = '_';
  return static_cast<int32_t>(copied);
}

char* DupTrimUnderscore(const char* text) {
  const size_t n = text ? strlen(text) : 0;
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  CopyTrimUnderscore(copy, text);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Owned strings.

char* StrDupSlack(const char* text) {
  if (!text || !*text) return nullptr;
  const size_t n = strlen(text);
  char* copy = static_cast<char*>(calloc(n + 1 + 10, 1));
  if (!copy) return nullptr;
  memcpy(copy, text, n);
  return copy;
}

char* SetStringField(char** field, const char* text) {
  if (!field) return nullptr;
  const char* rest = SkipWhite(text);
  if (!rest || !*rest || strcmp(rest, "-") == 0) {
    free(*field);
    *field = nullptr;
    return nullptr;
  }
  if (*field && strcmp(*field, rest) == 0) return *field;
  // Copy before freeing: the new text may lie inside the old one.
  char* copy = StrDupSlack(rest);
  free(*field);
  *field = copy;
  return copy;
}

void* MemDup(const void* bytes, int32_t n) {
  if (!bytes || n < 1) return nullptr;
  void* copy = malloc(static_cast<size_t>(n));
  if (!copy) return nullptr;
  memcpy(copy, bytes, static_cast<size_t>(n));
  return copy;
}

// ---------------------------------------------------------------------------------------------
// IPv4 texts.

int32_t ParseIPv4(uint32_t* out, const char* text) {
  if (!text) return 0;
  in_addr a{};
  if (inet_aton(text, &a) == 0) return 0;
  if (out) *out = ntohl(a.s_addr);
  return 1;
}

uint32_t TextToIPv4(const char* text) {
  uint32_t a = 0;
  return ParseIPv4(&a, text) ? a : 0;
}

const char* IPv4ToText(uint32_t address) {
  static thread_local char buffer[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = htonl(address);
  if (!inet_ntop(AF_INET, &a, buffer, sizeof buffer)) buffer[0] = '\0';
  return buffer;
}

uint32_t ResolveHostIPv4(const char* host) {
  if (!host || !*host) return 0;
  sockaddr_in sa{};
  if (!ResolveHostAddr(host, 0, &sa)) return 0;
  return ntohl(sa.sin_addr.s_addr);
}

int32_t CheckIPv4(uint32_t address) {
  if (address) return 1;
  LogPrintf("Invalid IP address %s\n", IPv4ToText(0));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Text buffer.

TextBuffer* TextBufferCreate(int32_t capacity) {
  if (capacity < 0) return nullptr;
  // One spare byte keeps the text NUL-terminated even when the room is full.
  void* block = calloc(1, sizeof(TextBuffer) + static_cast<size_t>(capacity) + 1);
  if (!block) return nullptr;
  TextBuffer* b = static_cast<TextBuffer*>(block);
  b->capacity = static_cast<uint32_t>(capacity);
  b->length = 0;
  b->data = reinterpret_cast<char*>(b + 1);
  return b;
}

void TextBufferAppendBytes(TextBuffer* buffer, const void* bytes, int32_t n) {
  if (!buffer || !bytes || n < 1 || buffer->length >= buffer->capacity) return;
  uint32_t take = static_cast<uint32_t>(n);
  const uint32_t room = buffer->capacity - buffer->length;
  if (take > room) take = room;
  memcpy(buffer->data + buffer->length, bytes, take);
  buffer->length += take;
  buffer->data[buffer->length] = '\0';
}

void TextBufferAppend(TextBuffer* buffer, const char* text) {
  if (!text) return;
  const size_t n = strlen(text);
  TextBufferAppendBytes(buffer, text, n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
}

void TextBufferAppendLine(TextBuffer* buffer, const char* text) {
  if (!text) return;
  TextBufferAppend(buffer, text);
  TextBufferAppendBytes(buffer, "\r\n", 2);
}

void TextBufferFree(TextBuffer* buffer) { free(buffer); }

// ---------------------------------------------------------------------------------------------
// String list.

const char* StringListFindOrAdd(StringListNode** head, const char* text) {
  if (!head || !text) return nullptr;
  StringListNode** link = head;
  for (StringListNode* node = *head; node; node = node->next) {
    if (strcmp(node->text, text) == 0) return node->text;
    link = &node->next;
  }
  const size_t n = strlen(text);
  if (n > INT32_MAX) return nullptr;
  StringListNode* node = static_cast<StringListNode*>(malloc(sizeof(StringListNode) + n + 1));
  if (!node) return nullptr;
  node->text = reinterpret_cast<char*>(node + 1);
  memcpy(node->text, text, n + 1);
  node->length = static_cast<int32_t>(n);
  node->next = nullptr;
  *link = node;
  return node->text;
}

const char* StringListNth(StringListNode** cursor, uint32_t n) {
  if (!cursor || !*cursor) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    *cursor = (*cursor)->next;
    if (!*cursor) return nullptr;
  }
  return (*cursor)->text;
}

void StringListFree(StringListNode** head) {
  if (!head) return;
  StringListNode* node = *head;
  while (node) {
    StringListNode* next = node->next;
    free(node);
    node = next;
  }
  *head = nullptr;
}

// ---------------------------------------------------------------------------------------------
// printf into an owned text.

bool FormatTextV(std::string* out, const char* format, va_list args) {
  out->clear();
  if (format == nullptr) return false;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return false;
  if (n > 0) {
    out->resize(static_cast<size_t>(n) + 1);
    vsnprintf(out->data(), out->size(), format, args);
    out->resize(static_cast<size_t>(n));
  }
  return true;
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  FormatTextV(&text, format, args);
  va_end(args);
  return text;
}
