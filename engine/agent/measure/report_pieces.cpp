#include "engine/agent/measure/report_pieces.h"

#include <cstring>

#include "engine/runtime/text.h"

int32_t PutReportPiece(const std::string& piece, char* destination, int32_t room) {
  int32_t position = 0;
  if (ReportAppendText(destination, room, &position, piece.c_str()) == 1) return position;
  if (room < kReportBufferSize) return kReportSectionFlushFirst;
  return position;
}

std::string EncodeReportItem(const char* text) {
  std::string out;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b <= 0x20 || b >= 0x7F || strchr("%&=+#;,", b) != nullptr)
      out += FormatText("%%%02X", b);
    else
      out += static_cast<char>(b);
  }
  return out;
}
