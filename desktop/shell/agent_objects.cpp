// The one place where the agent's dispatcher, its two local servers and the managed mode's
// updater are made. The server layer and the updater are not part of this build yet, so the
// factory is empty: the agent comes up and goes down with its log lines and serves nothing.
// When they arrive, fill the members here, for example:
//   create_dispatcher = [] { return new LPBTestInstance(); }
//   delete_dispatcher = [](LPBTestInstance* d) { delete d; }
//   handle_message    = [](LPBTestInstance* d, const std::string& e) { d->HandleMessage(e); }
//   create_server     = [](int32_t port, bool tls, const char* address) {
//                         return new LocalWebServer(port, tls, address); }
//   stop_server       = [](LocalWebServer* s) { s->Stop(); }
//   delete_server     = [](LocalWebServer* s) { delete s; }
//   route_frame       = [](LocalWebServer* s, const std::string& e) { return s->RouteFrame(e); }
//   start_app_updater = ... StartAppUpdater(nullptr, server, root, name, platform, major,
//                           minor, 0, 0, 0) ...
#include "desktop/shell/agent.h"

const AgentFactory& DefaultAgentFactory() {
  static const AgentFactory factory{};
  return factory;
}
