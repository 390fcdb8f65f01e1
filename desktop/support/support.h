// Small shared routines of the desktop agent: query values, number texts, string splitting,
// hex helpers, the detached-thread starter and a whole-body HTTP GET into a record.
// Texts are std::string holding bytes; nothing here keeps state unless stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HttpRequest;  // engine/runtime/http_client.h

// ---- Query values and numbers ----

// Value of the first "key=" anywhere in query (also inside a longer key: "id" finds the
// "id=" of "testid="), up to the next '&' or ',' or the end. Absent or empty: dflt.
// Not URL-decoded.
std::string GetQueryValue(const std::string& query, const std::string& key,
                          const std::string& dflt);

// Fixed notation with exactly `decimals` decimals (stream rounding, so 2.5 -> "2").
// decimals is clamped to [0, kMaxFixedDecimals].
constexpr int kMaxFixedDecimals = 64;
std::string FormatFixed(double value, int decimals);

// Decimal text of value with '0' put in front until it has at least width characters
// (-5 to width 3 gives "0-5"). width is clamped to kMaxPadWidth.
constexpr int kMaxPadWidth = 1024;
std::string ZeroPad(int value, int width);
std::string PadNumber(int value, int width);  // same as ZeroPad

// "WiFi" and "Ethernet" as they are; anything else (null included) gives "--".
std::string ConnectionTypeText(const char* text);

// Lower-case hexadecimal without leading zeros, as a stream prints an int (-1 -> "ffffffff").
std::string ToHexText(int value);

// ---- Strings ----

// Pieces between occurrences of sep, empty pieces dropped; an empty sep gives the whole
// text as the one piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& sep);

// getline semantics: inner empty pieces kept, none after a final delimiter, none for "".
std::vector<std::string> SplitByChar(const std::string& text, char delim);

void ToLowerInPlace(std::string& text);  // C locale, byte by byte

// The first line containing name + sep anywhere; its value is the line without its first
// (length of name + sep) characters. No such line: "".
std::string FindHeaderLine(const std::vector<std::string>& lines, const std::string& name,
                           const std::string& sep);

// Text before the first '/', or the whole text.
std::string HostPart(const std::string& url);

int HexDigitValue(char c);                 // 0-9, a-f/A-F -> 10-15, anything else 0
uint8_t HexPairValue(char high, char low);  // 16 * high + low
std::string BytesToHexText(const void* bytes, size_t count);  // two upper-case digits a byte

// ---- Threads and files ----

using DetachedThreadRoutine = void* (*)(void*);

// Starts a detached POSIX thread (default attributes) running routine(argument); not
// registered with the engine's thread registry. 1 started, 0 failed (after printing
// "Error %d starting thread\n" to standard output).
int StartDetachedThread(DetachedThreadRoutine routine, void* argument);

// Whether the directory "./" holds an entry of exactly that name.
bool FileExistsInCwd(const char* name);

// ---- Routines kept with the library (no caller in the agent) ----

// value in base 2..62 (digits 0-9, A-Z, a-z), '-' for negatives, "0" for zero, as a
// malloc'd text the caller frees; null for a base outside 2..62 or no memory.
char* IntegerToBaseText(long long value, int base);
uint64_t WallClockMs();                          // milliseconds since the epoch
std::string LengthText(const std::string& text);  // text.size() in decimal
char UpperHexDigit(int value);                   // 0-15 -> '0'-'9', 'A'-'F' (low 4 bits)

// Adds the milliseconds since startMs (a GetMsClock reading) to totalMs and moves startMs
// to now; once the total would reach one day the total is left as it is.
constexpr uint32_t kOneDayMs = 86400000u;
void AddElapsedMs(uint32_t& totalMs, uint32_t& startMs);

// ---- HTTP GET ----

// One whole-body GET: body is an owned copy with a NUL after it (or null), status the HTTP
// status (0 when no answer came). Released by its destructor or Release().
struct HttpGetResult {
  char* body = nullptr;
  uint32_t bodyLength = 0;
  int32_t status = 0;

  HttpGetResult() = default;
  ~HttpGetResult() { Release(); }
  HttpGetResult(const HttpGetResult&) = delete;
  HttpGetResult& operator=(const HttpGetResult&) = delete;
  void Release();  // frees the body and zeroes the record
};

// Frees the old body; stores a NUL-terminated copy of the bytes and their length. Null
// bytes, length 0 or no memory leave the body empty; returns the length stored.
uint32_t StoreHttpBody(HttpGetResult& result, const void* bytes, uint32_t length);

// Body callback of the fetch: StoreHttpBody when the record pointer is set; always 0.
int CollectHttpBody(const void* bytes, uint32_t length, HttpGetResult* result);
// The same as the engine client's whole-body callback (argument: the HttpGetResult).
int32_t CollectHttpGetBody(const char* data, int32_t length, void* result, HttpRequest* request);

// GET http://host/path (host with an optional ":port", port 80 by default) through the
// engine's HTTP client, whole body collected. A path holding "ticket" first marks the
// engine's ticket as handled. Stores and returns the HTTP status (0: no answer).
int HttpGetInto(HttpGetResult& result, const std::string& host, const std::string& path);
