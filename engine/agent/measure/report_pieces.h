// Pieces of the agent tests' reports (DNS, FTP, web page, ping, PLC): one whole piece into a
// section's room, the encoding of a path or file name inside a value, and the reply parser
// that keeps a handle's report and test ids.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/report.h"

// Writes the piece whole and returns its length; when it does not fit, kReportSectionFlushFirst
// in a part-filled buffer, and 0 (nothing) in a whole one. A piece never splits.
int32_t PutReportPiece(const std::string& piece, char* destination, int32_t room);

// "%XX" for the bytes up to ' ', from DEL up and "%&=+#;,"; the others as they are.
std::string EncodeReportItem(const char* text);

// A reply fn for a handle with reportId and testId fields (argument; may be null): the ids the
// server gave are kept, an id it did not give leaves the field as it was.
template <class Handle>
int32_t KeepReportIds(const char* body, int32_t length, void* argument, HttpRequest* request) {
  auto* handle = static_cast<Handle*>(argument);
  int32_t reportId = -1, testId = -1;
  const int32_t result = ParseReportReply(body, length, &reportId, &testId, request);
  if (handle != nullptr) {
    if (reportId != -1) handle->reportId = reportId;
    if (testId != -1) handle->testId = testId;
  }
  return result;
}
