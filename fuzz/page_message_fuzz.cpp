// Page text through the message reader and the dispatcher: whatever a page sends, nothing
// throws, fields stay inside the message, and every answer goes to the sending page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/bridges.h"
#include "desktop/support/debug_log.h"

namespace {

void CheckSend(const std::string& envelope) {
  if (envelope.rfind("Skt=1>", 0) != 0) std::abort();
}

LPBTestInstance& Dispatcher() {
  static LPBTestInstance* d = [] {
    SetDebugLogEnabled(0);  // no log file growing under the fuzzer
    SetSendPageTextOverride(CheckSend);
    SetLogServerAddressSetting("127.0.0.1:1");
    return new LPBTestInstance();
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LPBTestInstance& dispatcher = Dispatcher();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string envelope = "Skt=1>" + text;

  PageMessage m;
  if (ParsePageMessage(envelope, &m)) {
    if (m.message.size() < kPageHeadLength || m.message.compare(0, 2, "!!") != 0) std::abort();
    if (!IsAllDigits(m.message.substr(2, 18))) std::abort();
    if (m.field1.size() > m.message.size() || m.field2.size() > m.message.size()) std::abort();
    if (!m.field1.empty() && m.message.find(m.field1) == std::string::npos) std::abort();
    // Relays (11, 16) would reach hosts the input names, and 14 may wait: not run here.
    if (m.code != "11" && m.code != "16" && m.code != "14") dispatcher.HandleMessage(envelope);
  } else {
    dispatcher.HandleMessage(envelope);
  }
  ClearSessionsForTest();

  const std::string encoded = dispatcher.UrlEncode(text);
  if (dispatcher.UrlDecode(encoded) != (text.empty() ? std::string("Z") : text)) std::abort();
  for (unsigned char c : LPBTestInstance::LogUploadPath(envelope))
    if (c <= 0x20 || c >= 0x7F) std::abort();
  int32_t value = 0;
  (void)ParsePageInteger(text, &value);
  return 0;
}
