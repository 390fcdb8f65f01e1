// The authorisation reply, then the pushed c1/c2 settings it carried. "rstdv" lines are blunted
// (they run the server-mode controller, which may open listeners).
#include <cstdint>
#include <string>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);
    SetHttpResultLogging(1);
    InitLogBuffer(64 * 1024);
    return true;
  }();
  (void)once;
  std::string body(reinterpret_cast<const char*>(data), size);
  for (size_t at = body.find("rstdv"); at != std::string::npos; at = body.find("rstdv", at)) {
    body[at] = 'x';
  }
  ParseAuthReply(body.data(), static_cast<int32_t>(body.size()));
  ApplyPushedSettings();
  ApplyPendingTaskDeletion();
  ResetRemoteProtocol();
  ResetJqnContext();
  ResetAgentState();
  SetReportLogPattern(nullptr);
  ResetLog(0, nullptr);
  return 0;
}
