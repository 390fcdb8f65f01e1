// Work orders through ApplyTaskList in both record layouts, applied twice so that updates of
// stored tasks run too. Byte 0 picks the parent version (layout and the older layout's cut).
#include <cstdint>
#include <string>

#include "engine/agent/remote/task_records.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"

namespace {
void NoPost(const char*, const char*) {}
uint32_t NoResolve(const char*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);
    SetHttpResultLogging(0);
    InitLogBuffer(64 * 1024);
    SetTaskErrorPoster(NoPost);
    SetTaskHostResolverForTest(NoResolve);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  ServerRecord* parent = GetParentServer();
  uint8_t mode = data[0];
  parent->versionMajor = (mode & 1) ? 8 : 7;
  parent->versionMinor = (mode >> 1) & 3;
  parent->versionLetter = (mode & 8) ? 'a' : 'g';
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ApplyTaskList(text.c_str());
  ApplyTaskList(text.c_str());
  ResetJqnContext();
  ResetLog(0, nullptr);
  return 0;
}
