// Management requests: any bytes through the dispatcher, with the session of the request made
// current when the first input byte asks for it, so that set requests are parsed too.
#include <cstdint>
#include <vector>

#include "engine/agent/remote/management.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetConfigDirectory(nullptr);
    InitLogBuffer(64 * 1024);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  std::vector<uint8_t> request(data + 1, data + size);
  if ((data[0] & 1) && request.size() >= 10) {
    uint32_t session = static_cast<uint32_t>(request[6]) << 24 | static_cast<uint32_t>(request[7]) << 16 |
                       static_cast<uint32_t>(request[8]) << 8 | request[9];
    SetMgmtSessionForTest(session);
  }
  std::vector<uint8_t> reply;
  MgmtDispatch(request.data(), request.size(), &reply);
  if (reply.size() > kMgmtReplyRoom) __builtin_trap();
  ResetMgmtSession();
  return 0;
}
