// Server reply bodies through the configuration, satellite, QMV, password and ticket parsers,
// and the same bytes as a task's server text and a version text. The body is handed over without
// a terminating NUL, as the HTTP client hands it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);
    InitLogBuffer(4096);
    return true;
  }();
  (void)once;
  if (size > 1 << 20) return 0;
  // An exact-size copy, so that reading one byte past the body shows.
  char* body = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (body == nullptr) return 0;
  if (size > 0) memcpy(body, data, size);
  const int32_t length = static_cast<int32_t>(size);

  ServerRecord record{};
  ParseServerConfigReply(body, length, &record, nullptr);
  ParseSatelliteConfigReply(body, length, &record, nullptr);
  ParseQmvCapsReply(body, length, &record, nullptr);
  ParseJqnPassReply(body, length, &record, nullptr);
  if (record.jqnPassword[kServerPasswordTextSize - 1] != '\0') abort();
  char out[kServerPasswordTextSize];
  CopyDvkUserPassReply(body, length, out, nullptr);
  TicketReply ticket{-1, 0};
  ParseTicketReply(body, length, &ticket, nullptr);
  if (ticket.delayMs < -1) abort();

  char* text = static_cast<char*>(malloc(size + 1));
  if (text != nullptr) {
    memcpy(text, data, size);
    text[size] = '\0';
    ServerRecord* spec = NewServerRecord();
    if (spec != nullptr) {
      int32_t state = ParseServerSpec(spec, text);
      if (state < 0 || state > 2) abort();
      if (spec->host != nullptr && strlen(spec->host) < 4) abort();
      SetServerRecordHostPort(spec, text);
      DeleteServerRecord(spec);
    }
    uint16_t major = 0, minor = 0;
    char letter = 0;
    ParseServerVersionText(text, &major, &minor, &letter);
    ParseServerPluginList(text);
    free(text);
  }
  free(body);
  return 0;
}
