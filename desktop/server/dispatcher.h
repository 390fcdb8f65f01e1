// The agent's dispatcher: one object that receives every message from every page (on that
// page's session thread) and carries out the commands of the page-message protocol, and the
// one way everything else talks to a page (SendToSocket).
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <string>

#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/test_request.h"
#include "desktop/server/version_check.h"
#include "desktop/server/websocket_session.h"

class CGetParams;

class LPBTestInstance : public PageMessageSink {
 public:
  LPBTestInstance();  // copies the log server address; builds the unreserved set
  ~LPBTestInstance() override;
  LPBTestInstance(const LPBTestInstance&) = delete;
  LPBTestInstance& operator=(const LPBTestInstance&) = delete;

  // Validates and carries out one page message ("Skt=<id>>" + message). Never throws.
  void HandleMessage(const std::string& envelope);

  // A message to a page: FindOrCreateSession for the socket, then SendToSession.
  void SendToSocket(uint32_t socket, const std::string& message);
  // Envelope = SocketPrefix + message; a log channel also uploads it; then SendPageText.
  // Nothing for a null record.
  void SendToSession(CWebSocketSession* session, const std::string& message);
  // GET of "/tallyrun/lpalog?" + the percent-encoded envelope from the log server.
  void LogUpload(const std::string& envelope);
  // The path LogUpload fetches for an envelope.
  static std::string LogUploadPath(const std::string& envelope);

  // Empty text: "Z". Bytes of the unreserved set are kept (the blank becomes '+'); every
  // other byte becomes '%' and two lower-case hex digits.
  std::string UrlEncode(const std::string& text) const;
  // Empty text: "Z". '+' becomes a blank; '%' and two hex digits give that byte; any other
  // '%' is copied as it is.
  std::string UrlDecode(const std::string& text) const;

  const std::string& LogHost() const { return logHost_; }

  // ---- Defined with the version check (version_check.cpp) ----
  // Reads the page's range, compares it with this version and the updater's, sets the
  // version globals below and sends one answer to the session.
  void VersionCheck(const std::string& minText, const std::string& maxText,
                    CWebSocketSession* session);

  // ---- Defined with the GET relay (get_relay.cpp) ----
  // Starts a detached thread that fetches url from the session's test server and streams
  // it to the page.
  void StartGetRelay(CWebSocketSession* session, const std::string& url);
  // Fetches and streams one file (runs on the relay thread).
  void RelayGet(CGetParams& params);

  // PageMessageSink: text to HandleMessage; a closed connection drops its page session.
  void OnPageText(const std::string& envelope) override;
  void OnPageClosed(uint32_t connectionId) override;

 private:
  void CheckAccessCode(uint32_t socket, const std::string& field1);
  void SetSessionPeer(CWebSocketSession* session, const std::string& field1,
                      const std::string& field2);
  void Dispatch(const PageMessage& message, uint32_t socket, CWebSocketSession* session);
  void VersionCommand(const PageMessage& message, uint32_t socket, CWebSocketSession* session);
  void ChooseServer(const PageMessage& message, CWebSocketSession* session);
  void StartTest(const PageMessage& message, uint32_t socket, CWebSocketSession* session);
  void SendTestFile(uint32_t socket);
  void Echo(const PageMessage& message, uint32_t socket);
  void EncodedRelay(const PageMessage& message, CWebSocketSession* session);
  void BuildUnreservedSet();

  std::string logHost_;
  std::bitset<256> unreserved_;
};

// The host value command 10 gives a session from its two fields ("&cci=yes" already appended
// to field 2); see the dispatcher.
std::string SessionPeerFromFields(const std::string& field1, const std::string& field2);

// ---- Status texts reported by command 08: desktop/server/test_request.h ----

// ---- Settings ----
// The access code of 09/248 (a secret: never logged). SetAccessCodeSetting wins; otherwise
// the environment variable LPA_ACCESS_CODE; otherwise the built-in value.
std::string AccessCodeSetting();
void SetAccessCodeSetting(const std::string& code);
void ClearAccessCodeSetting();
// Help addresses of the update answers (the agent appends "?cv=..." to the first).
// Environment variables LPA_UPDATE_HELP_URL and LPA_INCOMPATIBLE_HELP_URL override.
constexpr const char* kDefaultUpdateHelpUrl = "http://www.lpa.invalid/lpa/support/soupdate.html";
constexpr const char* kDefaultIncompatibleHelpUrl =
    "http://www.lpa.invalid/lpa/support/lpaupdatenotcompatible.html";
std::string UpdateHelpUrlSetting();
std::string IncompatibleHelpUrlSetting();

// ---- Command 14 ----
constexpr int32_t kEchoDelayMaxMs = 10000;  // a page's delay is clamped to 0..this
constexpr int32_t kEchoSliceMs = 100;       // the wait checks for a stop this often
// Ends every command-14 wait at once and makes new ones skip their wait (agent stop).
void StopPageCommandWaits();
// Undoes StopPageCommandWaits (a new dispatcher does this too).
void ResumePageCommandWaits();

// ---- Command 13 ----
constexpr const char* kTestFileName = "test.txt";
constexpr size_t kTestFileMaxBytes = 16u * 1024u * 1024u;  // larger files are not sent

// ---- GET relay request (the relay thread deletes it) ----
class CGetParams {
 public:
  CGetParams(LPBTestInstance* ownerObject, const std::string& hostText,
             const std::string& urlText, uint32_t socketId)
      : owner(ownerObject), host(hostText), url(urlText), socket(socketId) {}
  virtual ~CGetParams() = default;
  LPBTestInstance* owner;
  std::string host;  // the page session's test-server host at the time of the request
  std::string url;   // as the page gave it
  uint32_t socket;   // the requesting page's connection id
};
// Thread routine of a relay (argument: CGetParams*, deleted at the end); defined by the relay.
void* GetRelayThread(void* params);
