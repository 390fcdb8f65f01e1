// The task-list reply body as the parent sends it (length-delimited, may hold NULs).
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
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
    GetParentServer()->versionMajor = 8;
    return true;
  }();
  (void)once;
  // An exact-size heap copy so that a read past the length shows.
  std::string body(reinterpret_cast<const char*>(data), size);
  char* copy = new char[size ? size : 1];
  if (size) memcpy(copy, body.data(), size);
  ParseTasksReply(copy, static_cast<int32_t>(size));
  delete[] copy;
  ResetJqnContext();
  ResetAgentState();
  ResetLog(0, nullptr);
  return 0;
}
