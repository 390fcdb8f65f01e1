// The web server's own files, each held as a complete HTTP response, and its not-found page.
#pragma once

#include <cstdint>
#include <string>

struct BuiltinFile {
  const char* name;
  const uint8_t* response;  // status line, headers, blank line, content
  int64_t responseLength;
};

int32_t BuiltinFileCount();
const BuiltinFile& GetBuiltinFile(int32_t index);  // index in 0 .. count-1
const std::string& NotFoundPage();
