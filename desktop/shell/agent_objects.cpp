// The one place where the agent's dispatcher, its two local servers and the managed mode's
// updater are made.
#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "desktop/drivers/interface_type.h"
#include "engine/runtime/interfaces.h"
#include "desktop/drivers/test_runner.h"
#include "engine/runtime/report.h"
#include "engine/runtime/app_updater.h"

namespace {

LPBTestInstance* CreateDispatcher() {
  // Command 12 starts its runner thread through this.
  SetTestRunnerStarter(StartTestRunner);
  // Each runner detects the connection type of the route to its test server; reports carry it.
  SetInterfaceTypeThreadRoutine(InterfaceTypeThread);
  SetReportInterfaceTypeSource(GetInterfaceType);
  return new LPBTestInstance();
}
void DeleteDispatcher(LPBTestInstance* dispatcher) { delete dispatcher; }
void HandleMessage(LPBTestInstance* dispatcher, const std::string& envelope) {
  dispatcher->HandleMessage(envelope);
}

// Page text from either server reaches the dispatcher through the shell (DeliverPageText).
LocalWebServer* CreateServer(int32_t port, bool tls, const char* address) {
  return new LocalWebServer(port, tls, address, AgentPageSink());
}
void StopServer(LocalWebServer* server) {
  // A page waiting in a delay command must not hold the stop.
  StopPageCommandWaits();
  server->Stop();
}
void DeleteServer(LocalWebServer* server) { delete server; }
int RouteFrame(LocalWebServer* server, const std::string& envelope) {
  return server->RouteFrame(envelope);
}

int32_t StartUpdater(const char* update_server, const char* path_root, const char* app_name,
                     const char* platform, int32_t major, int32_t minor) {
  return StartAppUpdater(nullptr, UpdateServerSetting(update_server), path_root, app_name,
                         platform, major, minor, 0, 0, 0);
}

}  // namespace

const AgentFactory& DefaultAgentFactory() {
  static const AgentFactory factory{CreateDispatcher, DeleteDispatcher, HandleMessage,
                                    CreateServer,     StopServer,       DeleteServer,
                                    RouteFrame,       StartUpdater};
  return factory;
}
