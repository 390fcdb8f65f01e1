// Plain C-text tooling shared by every protocol of the engine: a streaming name=value parser,
// cursor tokenisers, keyword finders, trimming, owned-string setters, IPv4 texts, a fixed-room
// text buffer and an interning string list.
//
// White space is always tab, line feed, carriage return and space; comparisons without case use
// ASCII folding. Every allocated result is malloc'ed: release it with free() (or the matching
// Free function below).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------------------------
// Name=value parser: a stream of name=value pairs joined by '&', values of one name separated by
// ',', ended by "eof=". State is kept between chunks, so a pair may be split anywhere.

constexpr uint32_t kNameValueNameLimit = 29;   // characters of a name
constexpr uint32_t kNameValueValueLimit = 59;  // characters of a value

struct NameValueParser {
  char* cursor;      // where the next character goes (into name or value)
  char name[30];
  char value[62];
  uint32_t count;    // characters in the field being collected
  uint32_t limit;    // kNameValueNameLimit or kNameValueValueLimit
  uint8_t inValue;   // 1 after the '=' of the current pair
};

using NameValueHandlerFn = void (*)(const char* value, void* context);

// One table row; the table ends with a row whose name is null.
struct NameValueHandler {
  const char* name;
  NameValueHandlerFn handler;
};

void NameValueParserReset(NameValueParser* parser);
// Returns 1 as soon as the name "eof" has been followed by '=' (the rest of the chunk is not read),
// else 0 after the whole chunk; 0 for a length below 1. Never reads past length.
int32_t NameValueParserFeed(const NameValueHandler* table, NameValueParser* parser, void* context,
                            const char* bytes, int32_t length);
// Calls the handler of the first row whose name equals name (without case); an empty value or an
// empty table calls nothing.
void NameValueDispatch(const NameValueHandler* table, const char* name, const char* value,
                       void* context);

// ---------------------------------------------------------------------------------------------
// Cursor helpers: the cursor is a char pointer that the function advances.

// The token at the cursor up to the first delimiter (replaced by NUL); null at the end of the text.
char* NextToken(char** cursor, const char* delimiters);
// Moves the cursor just past the first occurrence of needle: 1; else 0 and the cursor stays.
int32_t FindAndSkip(char** cursor, const char* needle);
// When the text at the cursor begins with prefix (without case), moves past it and the white
// space that follows: 1; else 0.
int32_t SkipPrefixNoCase(char** cursor, const char* prefix);
// Moves the cursor past the next c (or to the end when there is none), then past white space.
void SkipPastChar(char** cursor, char c);
// One name=value pair of a query text (names null-terminated table, compared without case):
// the name's index or -1; *valueOut points at the value (NUL-terminated in place).
int32_t NextQueryParam(char** cursor, const char* const* names, char** valueOut);
// The line at the cursor within the remaining bytes, its ending (CR, LF, CR LF or LF CR) replaced
// by NUL; cursor and remaining move past it. A last line without an ending takes the rest and
// leaves remaining 0: its text ends at the caller's NUL at cursor[remaining]. Remaining 0 gives
// null and sets the cursor to null. Never reads or writes past the remaining bytes.
char* NextLine(char** cursor, uint32_t* remaining);
// Copies text with its NUL at the cursor and advances by its length.
void AppendTextAt(char** cursor, const char* text);
// Copies text without its NUL at the cursor, advances, returns the length (0 for null text/cursor).
int32_t AppendBytesAt(char** cursor, const char* text);

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Skips printable non-blank ASCII characters, then the spaces after them: the next word.
char* SkipWord(char* text);
const char* SkipWord(const char* text);
// Skips white space; null stays null.
char* SkipWhite(char* text);
const char* SkipWhite(const char* text);
void TrimRight(char* text);
void StrToLower(char* text);
int32_t StartsWithNoCase(const char* text, const char* prefix);
// Index of the first keyword that is a prefix of text (without case); -1 when none.
int32_t MatchKeywordPrefix(const char* text, const char* const* keywords);
// Index of the first keyword equal to text (without case); -1 when none.
int32_t FindKeyword(const char* text, const char* const* keywords);
int32_t CharInSet(char c, const char* set);
int32_t IsWhiteChar(char c);
// Just past "key=" at the first occurrence of key; null when absent or not followed by '='.
char* FindKeyValue(char* text, const char* key);
const char* FindKeyValue(const char* text, const char* key);
// FindKeyValue, then a decimal value in [0, 4294967295] that begins with a digit: 1 and *out.
int32_t FindKeyInt(const char* text, const char* key, uint32_t* out);
// After white space a decimal number (beginning with a digit) in [min, max]: 1 and *out.
int32_t ParseIntInRange(const char* text, int32_t* out, int32_t max, int32_t min);
// "2.5" -> 2500 ms; up to three fraction digits count; 0 unless the text begins with a digit.
// Saturates at UINT32_MAX.
uint32_t ParseSecondsMs(const char* text);
// In place: skips "http://" (without case) and white space after it, cuts at the first '/'.
char* UrlHostPart(char* text);
// Allocated copy of text up to the first c (or the end); null when empty or beginning with c.
char* DupUntilChar(const char* text, char c);
// Copies src and its NUL to dst, returns the position of that NUL; a null src leaves dst as is.
char* AppendText(char* dst, const char* src);
// Copies src without leading/trailing white space, inner white space turned into '_'; returns the
// characters copied before the trailing trim. dst needs strlen(src) + 1 bytes.
int32_t CopyTrimUnderscore(char* dst, const char* src);
char* DupTrimUnderscore(const char* text);

// ---------------------------------------------------------------------------------------------
// Owned strings: every string field of an engine record is set through these.

// Allocated copy with 10 spare zero bytes after its NUL; null for a null or empty text.
char* StrDupSlack(const char* text);
// Leading white space skipped; empty or "-" frees and clears the field (null); the same text
// changes nothing; otherwise the field gets a fresh copy. Returns the field's new value.
char* SetStringField(char** field, const char* text);
// Allocated copy of n bytes; null for null bytes or n below 1.
void* MemDup(const void* bytes, int32_t n);

// ---------------------------------------------------------------------------------------------
// IPv4 texts (addresses in host order; 0 means none).

int32_t ParseIPv4(uint32_t* out, const char* text);
uint32_t TextToIPv4(const char* text);
// Dotted form in a per-thread static buffer, valid until this thread's next call.
const char* IPv4ToText(uint32_t address);
// Host name or dotted text; 0 for an empty text or a name that does not resolve.
uint32_t ResolveHostIPv4(const char* host);
// 1 for a non-zero address; else logs "Invalid IP address 0.0.0.0" and gives 0.
int32_t CheckIPv4(uint32_t address);

// ---------------------------------------------------------------------------------------------
// Text buffer: one zero-filled allocation of header + capacity (+1 spare NUL) bytes.

struct TextBuffer {
  uint32_t capacity;  // bytes of text room
  uint32_t length;    // bytes held
  char* data;         // the room after the header; always NUL-terminated
};

TextBuffer* TextBufferCreate(int32_t capacity);
// Appends the text, cut to the room left.
void TextBufferAppend(TextBuffer* buffer, const char* text);
// Appends the text and "\r\n" (cut to the room left); a null text appends nothing.
void TextBufferAppendLine(TextBuffer* buffer, const char* text);
// Appends min(n, room left) bytes.
void TextBufferAppendBytes(TextBuffer* buffer, const void* bytes, int32_t n);
void TextBufferFree(TextBuffer* buffer);

// ---------------------------------------------------------------------------------------------
// String list: interned texts, one allocation per node (the text follows the node header).

struct StringListNode {
  char* text;
  int32_t length;
  StringListNode* next;
};

// The stored copy of a text equal to text, else a new node appended with a copy; null only when
// the allocation fails (or text is null).
const char* StringListFindOrAdd(StringListNode** head, const char* text);
// Moves *cursor n nodes on and gives that node's text; null when the chain ends first.
const char* StringListNth(StringListNode** cursor, uint32_t n);
void StringListFree(StringListNode** head);

// ---------------------------------------------------------------------------------------------
// printf into an owned text of any length.

// The formatted text in *out; false (with *out empty) when the format cannot be written.
bool FormatTextV(std::string* out, const char* format, va_list args);
// The formatted text; empty when the format cannot be written.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
