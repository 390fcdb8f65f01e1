#include "engine/agent/server_program.h"

#include <cerrno>
#include <cstdlib>

std::vector<std::unique_ptr<ServerFamily>> MakeServerFamilies() {
  std::vector<std::unique_ptr<ServerFamily>> families;
  families.push_back(MakeTcpSpeedFamily());
  families.push_back(MakeVideoFamily());
  families.push_back(MakeRouteFamily());
  families.push_back(MakePortForwarderFamily());
  families.push_back(MakeFirewallFamily());
  families.push_back(MakeUdpCapacityFamily());
  families.push_back(MakeSipFamily());
  families.push_back(MakeVoipFamily());
  return families;
}

bool ParseServerPort(const char* text, int32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > 65535) return false;
  *out = static_cast<int32_t>(value);
  return true;
}
