#include "desktop/server/bridges.h"

#include "engine/runtime/clock.h"

std::atomic<LPBTestInstance*> TheDispatcher{nullptr};
std::atomic<LocalWebServer*> PlainServer{nullptr};
std::atomic<LocalWebServer*> SecureServer{nullptr};

namespace {

std::atomic<void (*)(LPBTestInstance*, const std::string&)> g_handle_message{nullptr};
std::atomic<int (*)(LocalWebServer*, const std::string&)> g_route_frame{nullptr};
std::atomic<void (*)(const std::string&)> g_send_override{nullptr};
std::atomic<int (*)()> g_start_hook{nullptr};
std::atomic<int (*)()> g_stop_hook{nullptr};

// Calls currently inside a server (SendPageText) or the dispatcher (DeliverPageText). A stop
// clears the pointer first and then waits for these to reach zero before it deletes.
std::atomic<int32_t> g_server_users{0};
std::atomic<int32_t> g_dispatcher_users{0};

class UseCount {
 public:
  explicit UseCount(std::atomic<int32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~UseCount() { count_.fetch_sub(1); }
  UseCount(const UseCount&) = delete;
  UseCount& operator=(const UseCount&) = delete;

 private:
  std::atomic<int32_t>& count_;
};

bool WaitUntilUnused(const std::atomic<int32_t>& count, int32_t ms) {
  constexpr int32_t kStepMs = 1;
  for (int32_t waited = 0; waited < ms; waited += kStepMs) {
    if (count.load() == 0) return true;
    SleepMs(kStepMs);
  }
  return count.load() == 0;
}

}  // namespace

void SetPageBridgeCalls(const PageBridgeCalls& calls) {
  g_handle_message.store(calls.handle_message);
  g_route_frame.store(calls.route_frame);
}

void DeliverPageText(const std::string& envelope) {
  UseCount use(g_dispatcher_users);
  LPBTestInstance* dispatcher = TheDispatcher.load();
  if (dispatcher == nullptr) return;
  if (auto handle = g_handle_message.load()) handle(dispatcher, envelope);
}

void SendPageText(const std::string& envelope) {
  if (auto sink = g_send_override.load()) {
    sink(envelope);
    return;
  }
  UseCount use(g_server_users);
  auto route = g_route_frame.load();
  if (route == nullptr) return;
  int routed = 0;
  if (LocalWebServer* plain = PlainServer.load()) routed = route(plain, envelope);
  if (routed == 0) {
    if (LocalWebServer* secure = SecureServer.load()) route(secure, envelope);
  }
}

void SetSendPageTextOverride(void (*sink)(const std::string& envelope)) {
  g_send_override.store(sink);
}

bool WaitForServerCallsToLeave(int32_t ms) { return WaitUntilUnused(g_server_users, ms); }

bool WaitForDispatcherCallsToLeave(int32_t ms) {
  return WaitUntilUnused(g_dispatcher_users, ms);
}

void SetAgentControlHooks(const AgentControlHooks& hooks) {
  g_start_hook.store(hooks.start);
  g_stop_hook.store(hooks.stop);
}

int RequestAgentStart() {
  auto hook = g_start_hook.load();
  return hook != nullptr ? hook() : 0;
}

int RequestAgentStop() {
  auto hook = g_stop_hook.load();
  return hook != nullptr ? hook() : 0;
}
