#include "desktop/server/dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "desktop/server/bridges.h"
#include "desktop/server/web_server.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/setting.h"
#include "desktop/support/support.h"
#include "desktop/support/version.h"
#include "engine/runtime/app_updater.h"

namespace {

// ---- Status texts ----

std::mutex g_statusLock;
char g_testType[3] = "00";  // CurrentTestTypeCode
char g_status[3] = "00";    // AgentStatusCode

bool IsStatusCode(const char* code) {
  return code != nullptr && code[0] != '\0' && code[1] != '\0' && code[2] == '\0';
}

void StoreCode(char* into, const char* code) {
  into[0] = code[0];
  into[1] = code[1];
}

// ---- Settings ----

// Built in as the default only; a deployment names its own with the setting.
constexpr const char kBuiltInAccessCode[] = "Lpa560Acc1";
static_assert(sizeof kBuiltInAccessCode - 1 == 10);

CTextSetting& AccessCode() {
  static CTextSetting setting("LPA_ACCESS_CODE", kBuiltInAccessCode);
  return setting;
}

// ---- Command 14 waits ----

std::mutex g_waitLock;
std::condition_variable g_waitSignal;
bool g_waitStop = false;  // under g_waitLock

bool ServersUp() { return PlainServer.load() != nullptr || SecureServer.load() != nullptr; }

// Sleeps ms in slices; false when a stop ended the wait first. A stop is StopPageCommandWaits,
// or the agent's servers going away (the first thing an agent stop does).
bool WaitObservingStop(int32_t ms) {
  const bool hadServers = ServersUp();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(g_waitLock);
  for (;;) {
    if (g_waitStop) return false;
    if (hadServers && !ServersUp()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    const auto slice = std::chrono::milliseconds(kEchoSliceMs);
    g_waitSignal.wait_for(lock, (end - now) < slice ? (end - now) : slice);
  }
}

std::atomic<TestRunnerStarter> g_runnerStarter{nullptr};

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The text after `key` up to the first "&cci" that follows it (to the end without one).
std::string ValueUpToCci(const std::string& text, size_t start) {
  if (start > text.size()) return std::string();
  const size_t end = text.find("&cci", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a byte must be escaped in the query of the log upload.
bool NeedsLogEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || c >= 0x80 || c == ' ' || c == '"' || c == '#' || c == '%' ||
         c == '<' || c == '>';
}

}  // namespace

// ---- Status texts ----

std::string GetCurrentTestTypeCode() {
  std::lock_guard<std::mutex> g(g_statusLock);
  return std::string(g_testType, 2);
}

std::string GetAgentStatusCode() {
  std::lock_guard<std::mutex> g(g_statusLock);
  return std::string(g_status, 2);
}

void SetCurrentTestTypeCode(const char* code) {
  if (!IsStatusCode(code)) return;
  std::lock_guard<std::mutex> g(g_statusLock);
  StoreCode(g_testType, code);
}

void SetAgentStatusCode(const char* code) {
  if (!IsStatusCode(code)) return;
  std::lock_guard<std::mutex> g(g_statusLock);
  StoreCode(g_status, code);
}

void SetTestStatusCodes(const char* typeCode, const char* statusCode) {
  if (!IsStatusCode(typeCode) || !IsStatusCode(statusCode)) return;
  std::lock_guard<std::mutex> g(g_statusLock);
  StoreCode(g_testType, typeCode);
  StoreCode(g_status, statusCode);
}

std::string StatusCodesText() {
  std::lock_guard<std::mutex> g(g_statusLock);
  return std::string(g_testType, 2) + std::string(g_status, 2);
}

// ---- Settings ----

std::string AccessCodeSetting() { return AccessCode().Value(); }

void SetAccessCodeSetting(const std::string& code) { AccessCode().Set(code); }

void ClearAccessCodeSetting() { AccessCode().Clear(); }

std::string UpdateHelpUrlSetting() {
  return EnvironmentOr("LPA_UPDATE_HELP_URL", kDefaultUpdateHelpUrl);
}

std::string IncompatibleHelpUrlSetting() {
  return EnvironmentOr("LPA_INCOMPATIBLE_HELP_URL", kDefaultIncompatibleHelpUrl);
}

// ---- Command 14 waits and the runner hook ----

void StopPageCommandWaits() {
  {
    std::lock_guard<std::mutex> g(g_waitLock);
    g_waitStop = true;
  }
  g_waitSignal.notify_all();
}

void ResumePageCommandWaits() {
  std::lock_guard<std::mutex> g(g_waitLock);
  g_waitStop = false;
}

void SetTestRunnerStarter(TestRunnerStarter starter) { g_runnerStarter.store(starter); }
TestRunnerStarter GetTestRunnerStarter() { return g_runnerStarter.load(); }

void SendToRequestingPage(LPBTestInstance* owner, uint32_t socket, const std::string& message) {
  if (owner != nullptr) owner->SendToSocket(socket, message);
}

// ---- Peer of command 10 ----

std::string SessionPeerFromFields(const std::string& field1, const std::string& field2) {
  const std::string host = HostPart(field1);
  const size_t mh = field2.find("mh=");
  if (mh != std::string::npos) return ValueUpToCci(field2, mh + 3);
  if (host.find('*') == std::string::npos) return host;
  const size_t dh = field2.find("dh=");
  return ValueUpToCci(field2, dh == std::string::npos ? 2 : dh + 3);
}

// ---- LPBTestInstance ----

LPBTestInstance::LPBTestInstance() : logHost_(LogServerAddressSetting()) {
  BuildUnreservedSet();
  ResumePageCommandWaits();
}

LPBTestInstance::~LPBTestInstance() = default;

void LPBTestInstance::BuildUnreservedSet() {
  unreserved_.reset();
  for (int c = 'a'; c <= 'z'; ++c) unreserved_.set(static_cast<size_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c) unreserved_.set(static_cast<size_t>(c));
  for (int c = '0'; c <= '9'; ++c) unreserved_.set(static_cast<size_t>(c));
  unreserved_.set(' ');
  unreserved_.set('/');
}

void LPBTestInstance::OnPageText(const std::string& envelope) { HandleMessage(envelope); }

void LPBTestInstance::OnPageClosed(uint32_t connectionId) { DropSession(connectionId); }

void LPBTestInstance::HandleMessage(const std::string& envelope) {
  try {
    uint32_t socket = 0;
    if (!ParseEnvelopeSocket(envelope, &socket)) {
      DebugLog("\nHandle Message = %s without WebSocket\n", envelope.c_str());
      return;
    }
    // The page's record exists before anything else is checked.
    const PageSessionPtr session = FindOrCreateSession(socket);
    PageMessage message;
    if (!ParsePageMessage(envelope, &message)) return;
    Dispatch(message, socket, session.get());
  } catch (const std::exception& e) {
    DebugLog("Page message dropped: %s\n", e.what());
  } catch (...) {
    DebugLog("Page message dropped\n");
  }
}

void LPBTestInstance::Dispatch(const PageMessage& message, uint32_t socket,
                               CWebSocketSession* session) {
  const std::string& code = message.code;
  if (code == kCmdStatus) {
    SendToSocket(socket, kHeadStatus + StatusCodesText());
    return;
  }
  if (code == kCmdVersion) {
    VersionCommand(message, socket, session);
    return;
  }
  if (code == kCmdChooseServer) {
    ChooseServer(message, session);
    return;
  }
  if (code == kCmdVersionQuery) {
    SendToSocket(socket, kHeadVersion + PageVersionText());
    return;
  }
  const bool gated = code == kCmdGetRelay || code == kCmdStartTest || code == kCmdTestFile ||
                     code == kCmdEcho || code == kCmdEncodedRelay;
  if (!gated || session == nullptr || !session->Allowed()) return;
  if (code == kCmdGetRelay) {
    StartGetRelay(session, message.field2);
  } else if (code == kCmdStartTest) {
    StartTest(message, socket, session);
  } else if (code == kCmdTestFile) {
    SendTestFile(socket);
  } else if (code == kCmdEcho) {
    Echo(message, socket);
  } else {
    EncodedRelay(message, session);
  }
}

void LPBTestInstance::VersionCommand(const PageMessage& message, uint32_t socket,
                                     CWebSocketSession* session) {
  switch (message.n) {
    case kSubAccessCode:
      CheckAccessCode(socket, message.field1);
      break;
    case kSubVersionCheck:
      SendToSocket(socket, kHeadVersionReply + PageVersionText());
      SetTestStatusCodes("00", "01");
      VersionCheck(message.field1, message.field2, session);
      break;
    case kSubUpdateNow:
      SendToSocket(socket, kHeadUpdateFetching);
      SetTestStatusCodes("00", "02");
      (void)RequestAppUpdate();
      break;
    case kSubMayProceed:
      if (CanProceedWithoutUpdate.load() != 0) {
        SetTestStatusCodes("00", "04");
        SendToSocket(socket, kHeadAccepted);
      } else {
        SetTestStatusCodes("00", "03");
        SendToSocket(socket, std::string(kHeadCannotProceed) + kTextCannotProceed +
                                 UpdateHelpUrlSetting() +
                                 "?cv=" + std::to_string(CurrentVersionNumber.load()) +
                                 "&min=" + std::to_string(PageMinVersion.load()) +
                                 "&max=" + std::to_string(PageMaxVersion.load()));
      }
      break;
    default:
      break;
  }
}

void LPBTestInstance::CheckAccessCode(uint32_t socket, const std::string& field1) {
  const bool accepted = ConstantTimeEqual(field1, AccessCodeSetting());
  SendToSocket(socket, accepted ? kHeadAccepted : kHeadRefused);
}

void LPBTestInstance::ChooseServer(const PageMessage& message, CWebSocketSession* session) {
  if (session == nullptr || message.field1.empty() || message.field2.empty()) return;
  session->SetAllowed(false);
  // "&cci=yes" closes the value taken from field 2.
  SetSessionPeer(session, message.field1, message.field2 + "&cci=yes");
  SetTestStatusCodes("00", "10");
  session->SetAllowed(true);
}

void LPBTestInstance::SetSessionPeer(CWebSocketSession* session, const std::string& field1,
                                     const std::string& field2) {
  const std::string peer = SessionPeerFromFields(field1, field2);
  session->SetPeer(peer);
  DebugLog("gu %s\n", peer.c_str());
}

void LPBTestInstance::StartTest(const PageMessage& message, uint32_t socket,
                                CWebSocketSession* session) {
  auto* request = new TestRequest;
  request->owner = this;
  request->text = message.message;
  request->proxy = session->Proxy() ? 1 : 0;
  request->socket = socket;
  SetTestStatusCodes("00", "13");
  const TestRunnerStarter starter = g_runnerStarter.load();
  if (starter != nullptr && starter(request) != 0) return;
  if (starter == nullptr) DebugLog("No test runner for the test request\n");
  delete request;
}

void LPBTestInstance::SendTestFile(uint32_t socket) {
  // Only this fixed name in the working directory. O_NONBLOCK: a FIFO of that name must not
  // hold the page's thread; anything but a regular file is not sent.
  const int fd = open(kTestFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kTestFileMaxBytes) {
    close(fd);
    return;
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<size_t>(n));
    if (content.size() > kTestFileMaxBytes) {  // the file grew while being read
      close(fd);
      return;
    }
  }
  close(fd);
  SendToSocket(socket, content);
}

void LPBTestInstance::Echo(const PageMessage& message, uint32_t socket) {
  int32_t delay = 0, value = 0;
  if (!ParsePageInteger(message.field1, &delay) || !ParsePageInteger(message.field2, &value)) {
    DebugLog("Command 14 ignored: not a decimal number\n");
    return;
  }
  if (delay < 0) delay = 0;
  if (delay > kEchoDelayMaxMs) delay = kEchoDelayMaxMs;
  if (delay > 0 && !WaitObservingStop(delay)) return;  // the agent is stopping
  SendToSocket(socket, kHeadEcho + std::to_string(value));
}

void LPBTestInstance::EncodedRelay(const PageMessage& message, CWebSocketSession* session) {
  const std::string& url = message.field2;
  const size_t q = url.find('?');
  if (q == std::string::npos) return;
  const std::string encoded = UrlEncode(url.substr(q + 1));
  DebugLog("Encoded: %s\n", encoded.c_str());
  const std::string decoded = UrlDecode(encoded);
  DebugLog("Decoded: %s\n", decoded.c_str());
  StartGetRelay(session, url.substr(0, q + 1) + decoded);
}

std::string LPBTestInstance::UrlEncode(const std::string& text) const {
  if (text.empty()) return "Z";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved_.test(c)) {
      out.push_back(c == ' ' ? '+' : ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string LPBTestInstance::UrlDecode(const std::string& text) const {
  if (text.empty()) return "Z";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- Sending ----

void LPBTestInstance::SendToSocket(uint32_t socket, const std::string& message) {
  const PageSessionPtr session = FindOrCreateSession(socket);
  SendToSession(session.get(), message);
}

void LPBTestInstance::SendToSession(CWebSocketSession* session, const std::string& message) {
  if (session == nullptr) return;
  // Copies taken under the registry lock; the sends below run without it.
  const uint32_t socket = session->Socket();
  const std::string peer = session->Peer();
  const std::string envelope = SocketPrefix(socket) + message;
  if (!logHost_.empty() && peer == logHost_) {
    DebugLog("\nMessage to Log %s\n", message.c_str());
    LogUpload(envelope);
  }
  SendPageText(envelope);
  session->Touch();
}

std::string LPBTestInstance::LogUploadPath(const std::string& envelope) {
  // File contents relayed to the page are not copied to the log. The blanks are escaped:
  // a request line cannot carry them.
  if (envelope.find(".bin") != std::string::npos) return "/tallyrun/lpalog?Bin%20File%20Sent";
  static const char kHex[] = "0123456789ABCDEF";
  std::string path = "/tallyrun/lpalog?";
  path.reserve(path.size() + envelope.size() * 3);
  for (char ch : envelope) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (NeedsLogEscape(c)) {
      path.push_back('%');
      path.push_back(kHex[c >> 4]);
      path.push_back(kHex[c & 0x0F]);
    } else {
      path.push_back(ch);
    }
  }
  return path;
}

void LPBTestInstance::LogUpload(const std::string& envelope) {
  HttpGetResult result;
  (void)HttpGetInto(result, logHost_, LogUploadPath(envelope));
  result.Release();
}
