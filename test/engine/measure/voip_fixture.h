// The project's VoIP and SIP servers on loopback with the stand-in front naming their ports, and
// a bounded run of one VoIP test against them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent/servers/sip_server.h"
#include "engine/agent/servers/voip_server.h"
#include "engine/measure/voip_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/wait.h"
#include "test/peers/standin.h"

namespace voip_test {

struct Rig {
  VoipServer* up = nullptr;
  VoipServer* down = nullptr;
  SipServer* tcp = nullptr;
  SipServer* udp = nullptr;
  uint16_t upPort = 0, downPort = 0, sipPort = 0;
  std::unique_ptr<peers::Standin> standin;

  // upPortOverride / downPortOverride: the ports the front names instead (-1: the servers').
  explicit Rig(int upPortOverride = -1, int downPortOverride = -1,
               std::vector<std::string> extra = {},
               std::function<int(uint16_t upPort)> upPortFor = nullptr) {
    InitLogBuffer(0);
    ClearServerConfigCache();
    if (CreateVoipServer(VOIP_SERVER_UPSTREAM, &up, 0, -1) != 0 ||
        CreateVoipServer(VOIP_SERVER_DOWNSTREAM, &down, 0, -1) != 0 ||
        CreateSipServer(&tcp, 0, SIP_TRANSPORT_TCP, 0, -1) != 0) {
      return;
    }
    upPort = WaitVoipServerListening(up, 5000);
    downPort = WaitVoipServerListening(down, 5000);
    sipPort = WaitSipServerListening(tcp, 5000);
    if (CreateSipServer(&udp, 1, SIP_TRANSPORT_UDP, sipPort, -1) != 0 ||
        WaitSipServerListening(udp, 5000) == 0) {
      return;
    }
    if (upPortFor) upPortOverride = upPortFor(upPort);
    std::vector<std::string> args = {
        "--voip-port", std::to_string(upPortOverride >= 0 ? upPortOverride : upPort),
        "--voip-uploadport", std::to_string(downPortOverride >= 0 ? downPortOverride : downPort),
        "--sip-port", std::to_string(sipPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    standin = std::make_unique<peers::Standin>(args);
  }
  ~Rig() {
    standin.reset();
    if (udp != nullptr) TerminateSipServer(udp);
    if (tcp != nullptr) TerminateSipServer(tcp);
    if (down != nullptr) TerminateVoipServer(down);
    if (up != nullptr) TerminateVoipServer(up);
  }
  bool ok() const { return standin != nullptr && standin->ok() && upPort && downPort && sipPort; }
};

// Waits (bounded) for an end state; the state.
inline uint32_t WaitForEnd(VoipTest* test, int ms) {
  uint32_t state = 0;
  test_common::WaitFor(ms, [&] {
    GetVoipTestStatus(test, &state);
    return state == TEST_STATE_COMPLETE || state == TEST_STATE_FAILED || state == TEST_STATE_TERMINATED;
  }, 20);
  // The thread's last steps come after the state store.
  test_common::WaitFor(5000, [&] { return test->head.running.load() == 0; }, 5);
  return state;
}

// The value of key in a query text ("" when absent); the first occurrence.
inline std::string QueryValue(const std::string& body, const std::string& key) {
  size_t at = body.find("&" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return body.substr(at, body.find('&', at) - at);
}

inline int CountOf(const std::string& text, const std::string& item) {
  int n = 0;
  for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + item.size())) ++n;
  return n;
}

}  // namespace voip_test
