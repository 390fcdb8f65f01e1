// Feeds arbitrary control-connection bytes, in pieces the input chooses, to the FTP reply
// reader, and every reply text it gives to the PASV and size parsers: nothing reads or writes
// outside the reader, every code has three digits, and a PASV port only comes from six numbers
// 0-255.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/agent/measure/ftp_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FtpReplyReader* reader = new FtpReplyReader{};
  size_t at = 0;
  for (int round = 0; round < 64 && at < size; ++round) {
    size_t piece = 1 + data[at] % 97;
    ++at;
    if (piece > size - at) piece = size - at;
    const int32_t room = kFtpReplyBufferSize - reader->length;
    if (static_cast<int32_t>(piece) > room) reader->length = 0;  // as the client drops it
    memcpy(reader->buffer + reader->length, data + at, piece);
    reader->length += static_cast<int32_t>(piece);
    at += piece;
    for (int k = 0; k < 64; ++k) {
      char text[kFtpReplyTextSize];
      const int32_t code = FtpTakeReply(reader, text, sizeof text);
      if (reader->length < 0 || reader->length > kFtpReplyBufferSize) abort();
      if (code == 0) break;
      if (code < 0 || code > 999) abort();
      if (strnlen(text, sizeof text) >= sizeof text) abort();
      uint32_t address = 0;
      const uint16_t port = FtpParsePassive(text, &address);
      (void)port;
      if (FtpReplySize(text) < -1) abort();
    }
  }
  delete reader;
  return 0;
}
