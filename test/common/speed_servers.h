// The project's TCP speed servers in the test process on free loopback ports: the send (download)
// and receive (upload) sides, terminated when the object goes.
#pragma once

#include <cstdint>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/error_codes.h"

namespace test_common {

struct LocalSpeedServers {
  TcpSpeedServer* send = nullptr;
  TcpSpeedServer* receive = nullptr;
  uint16_t down = 0;  // port of the send side, 0 when not asked for
  uint16_t up = 0;

  // true when every side asked for listens.
  bool Start(bool download, bool upload) {
    if (download) {
      if (CreateTcpSpeedServer(TCP_SPEED_SEND, &send, 0, -1) != ERR_NONE) return false;
      down = WaitTcpSpeedServerListening(send, 5000);
      if (down == 0) return false;
    }
    if (upload) {
      if (CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive, 0, -1) != ERR_NONE) return false;
      up = WaitTcpSpeedServerListening(receive, 5000);
      if (up == 0) return false;
    }
    return true;
  }
  ~LocalSpeedServers() {
    if (send != nullptr) TerminateTcpSpeedServer(send);
    if (receive != nullptr) TerminateTcpSpeedServer(receive);
  }
};

}  // namespace test_common
