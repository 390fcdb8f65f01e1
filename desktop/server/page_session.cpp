#include "desktop/server/page_session.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "desktop/server/bridges.h"
#include "desktop/support/setting.h"

namespace {

// The registry lock also guards every record's fields. It is never held while calling into
// the servers, the HTTP client or the dispatcher.
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Creation order; the vector itself is leaked at exit on purpose (threads may still use it).
std::vector<PageSessionPtr>& AgentSessions() {
  static std::vector<PageSessionPtr>* sessions = new std::vector<PageSessionPtr>;
  return *sessions;
}

std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t NowSeconds() {
  if (auto clock = g_clock.load()) return clock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

CTextSetting& LogServerAddress() {
  static CTextSetting setting("LPA_LOG_SERVER", kDefaultLogServerAddress);
  return setting;
}

}  // namespace

struct SessionRegistryAccess {
  static void Stamp(CWebSocketSession& s, int64_t now) { s.lastSeen_ = now; }
  static int64_t Seen(const CWebSocketSession& s) { return s.lastSeen_; }
};

namespace {

// Caller holds the registry lock.
PageSessionPtr FindLocked(uint32_t socket, int64_t now) {
  for (const PageSessionPtr& s : AgentSessions()) {
    if (s->Socket() == socket) {
      SessionRegistryAccess::Stamp(*s, now);
      return s;
    }
  }
  return nullptr;
}

// Records leave the vector under the lock; the last reference may be dropped after it.
void PurgeLocked(int64_t now, std::vector<PageSessionPtr>* released) {
  auto& sessions = AgentSessions();
  auto idle = [&](const PageSessionPtr& s) {
    return now - SessionRegistryAccess::Seen(*s) >= kSessionIdleSeconds;
  };
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (idle(*it)) {
      released->push_back(std::move(*it));
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

class DeliveringSink : public PageMessageSink {
 public:
  void OnPageText(const std::string& envelope) override { DeliverPageText(envelope); }
  void OnPageClosed(uint32_t connectionId) override { DropSession(connectionId); }
};

}  // namespace

// ---- Record ----

CWebSocketSession::CWebSocketSession(uint32_t socket) : socket_(socket), lastSeen_(NowSeconds()) {}

CWebSocketSession::~CWebSocketSession() = default;

std::string CWebSocketSession::Peer() const {
  std::lock_guard<std::mutex> g(RegistryLock());
  return peer_;
}

void CWebSocketSession::SetPeer(const std::string& peer) {
  std::lock_guard<std::mutex> g(RegistryLock());
  peer_ = peer;
}

bool CWebSocketSession::Allowed() const {
  std::lock_guard<std::mutex> g(RegistryLock());
  return allowed_ != 0;
}

void CWebSocketSession::SetAllowed(bool allowed) {
  std::lock_guard<std::mutex> g(RegistryLock());
  allowed_ = allowed ? 1 : 0;
}

bool CWebSocketSession::Proxy() const {
  std::lock_guard<std::mutex> g(RegistryLock());
  return proxy_ != 0;
}

void CWebSocketSession::SetProxy(bool proxy) {
  std::lock_guard<std::mutex> g(RegistryLock());
  proxy_ = proxy ? 1 : 0;
}

int64_t CWebSocketSession::LastSeen() const {
  std::lock_guard<std::mutex> g(RegistryLock());
  return lastSeen_;
}

void CWebSocketSession::Touch() {
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> g(RegistryLock());
  lastSeen_ = now;
}

// ---- Registry ----

PageSessionPtr FindSession(int64_t socket) {
  if (socket < 0 || socket > static_cast<int64_t>(UINT32_MAX)) return nullptr;
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> g(RegistryLock());
  return FindLocked(static_cast<uint32_t>(socket), now);
}

void PurgeSessions() {
  std::vector<PageSessionPtr> released;
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> g(RegistryLock());
  PurgeLocked(now, &released);
}

PageSessionPtr FindOrCreateSession(uint32_t socket) {
  std::vector<PageSessionPtr> released;  // destroyed after the lock is let go
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> g(RegistryLock());
  PageSessionPtr found = FindLocked(socket, now);
  if (!found) {
    found = std::make_shared<CWebSocketSession>(socket);
    SessionRegistryAccess::Stamp(*found, now);
    AgentSessions().push_back(found);
  }
  // The record just stamped is never idle here.
  PurgeLocked(now, &released);
  return found;
}

void DropSession(uint32_t socket) {
  PageSessionPtr dropped;
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& sessions = AgentSessions();
  auto it = std::find_if(sessions.begin(), sessions.end(),
                         [&](const PageSessionPtr& s) { return s->Socket() == socket; });
  if (it == sessions.end()) return;
  dropped = std::move(*it);
  sessions.erase(it);
}

std::string SocketPrefix(uint32_t socket) { return "Skt=" + std::to_string(socket) + ">"; }

PageMessageSink* AgentPageSink() {
  static DeliveringSink* sink = new DeliveringSink;
  return sink;
}

// ---- Log server setting ----

std::string LogServerAddressSetting() { return LogServerAddress().Value(); }

void SetLogServerAddressSetting(const std::string& address) { LogServerAddress().Set(address); }

void ClearLogServerAddressSetting() { LogServerAddress().Clear(); }

// ---- Tests ----

size_t SessionCountForTest() {
  std::lock_guard<std::mutex> g(RegistryLock());
  return AgentSessions().size();
}

void ClearSessionsForTest() {
  std::vector<PageSessionPtr> released;
  std::lock_guard<std::mutex> g(RegistryLock());
  released.swap(AgentSessions());
}

void SetSessionClockForTest(int64_t (*seconds)()) { g_clock.store(seconds); }
