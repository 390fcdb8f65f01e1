// Page sessions: one small record per page connection (the test server the page chose,
// whether it may use the commands that need that choice, the proxy flag, when it was last
// used), kept in one process-wide registry under one lock.
//
// Records are keyed by the connection id that the session layer puts in the envelope
// ("Skt=<id>>" + message). Ids are never reused, and a record is dropped when its connection
// ends, so a page that connects later never inherits another page's server, permission or
// results. Records that are not used for 181 seconds are purged as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/server/websocket_session.h"

constexpr int64_t kSessionIdleSeconds = 181;  // idle this long (or longer): purged

class CWebSocketSession {
 public:
  explicit CWebSocketSession(uint32_t socket);  // empty peer, flags 0, last seen = now
  virtual ~CWebSocketSession();
  CWebSocketSession(const CWebSocketSession&) = delete;
  CWebSocketSession& operator=(const CWebSocketSession&) = delete;

  // Every accessor but Socket() takes the registry lock, so fields are never read half
  // written; a caller copies what it needs and sends after the call returns.
  uint32_t Socket() const { return socket_; }  // the connection id
  std::string Peer() const;                    // test-server host (command 10), may be ""
  void SetPeer(const std::string& peer);
  bool Allowed() const;  // commands 11, 12, 13, 14 and 16 only when set
  void SetAllowed(bool allowed);
  bool Proxy() const;  // handed to every test request of this page
  void SetProxy(bool proxy);
  int64_t LastSeen() const;  // monotonic seconds
  void Touch();              // last seen = now

 private:
  friend struct SessionRegistryAccess;
  std::string peer_;
  uint8_t allowed_ = 0;
  uint8_t proxy_ = 0;
  const uint32_t socket_;
  int64_t lastSeen_;
};

// Records are shared: the registry owns one reference, and whoever found a record holds
// another for as long as it uses it, so a purge or a close never frees a record under a user.
using PageSessionPtr = std::shared_ptr<CWebSocketSession>;

// Null for a negative socket or no record; a found record's last seen = now.
PageSessionPtr FindSession(int64_t socket);
// Deletes every record idle for kSessionIdleSeconds or more.
void PurgeSessions();
// FindSession; when absent a new record is appended; then PurgeSessions. Never null.
PageSessionPtr FindOrCreateSession(uint32_t socket);
// The connection ended: its record goes (no-op when there is none).
void DropSession(uint32_t socket);
// "Skt=" + decimal socket + ">".
std::string SocketPrefix(uint32_t socket);

// The sink the local servers hand page text to: text goes to the dispatcher through
// DeliverPageText, and the end of a connection drops its page session. Lives for the
// whole process.
PageMessageSink* AgentPageSink();

// ---- Log server setting ----
// Dotted IPv4 text (an optional ":port" is accepted) of the log server: a page whose test
// server is exactly this text is a log channel, and its messages are also sent there.
// SetLogServerAddressSetting wins; otherwise the environment variable LPA_LOG_SERVER;
// otherwise the built-in default.
constexpr const char* kDefaultLogServerAddress = "192.0.2.10";
std::string LogServerAddressSetting();
void SetLogServerAddressSetting(const std::string& address);
void ClearLogServerAddressSetting();

// ---- Tests ----
size_t SessionCountForTest();
void ClearSessionsForTest();
// Replaces the seconds clock of the registry (null: the monotonic clock).
void SetSessionClockForTest(int64_t (*seconds)());
