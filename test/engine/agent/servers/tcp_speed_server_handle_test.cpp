// The TCP speed server as a handle: the tag check on every entry, and a terminate that stops the
// listener through the shared handle rules with the server's own log lines.
#include <gtest/gtest.h>

#include <string>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/log.h"

namespace {

TEST(TcpSpeedServerHandle, ForeignHandlesAreRefused) {
  TcpSpeedServer zeroed{};  // tag 0, as after a terminate
  EXPECT_EQ(TerminateTcpSpeedServer(nullptr), ERR_INVALID_HANDLE);
  EXPECT_EQ(TerminateTcpSpeedServer(&zeroed), ERR_INVALID_HANDLE);
  EXPECT_EQ(WaitTcpSpeedServerListening(nullptr, 10), 0);
  EXPECT_EQ(WaitTcpSpeedServerListening(&zeroed, 10), 0);
}

TEST(TcpSpeedServerHandle, TerminateStopsTheListenerWithServerLines) {
  ASSERT_EQ(InitLogBuffer(0), ERR_NONE);
  TcpSpeedServer* server = nullptr;
  ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &server, 0, -1), ERR_NONE);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(WaitTcpSpeedServerListening(server, 5000), 0);
  EXPECT_EQ(server->head.running.load(), 1);
  EXPECT_EQ(GetTcpSpeedServer(TCP_SPEED_RECEIVE), server);

  SetLastEngineError(ERR_DNS_LOOKUP);
  EXPECT_EQ(TerminateTcpSpeedServer(server), ERR_NONE);
  EXPECT_EQ(GetTcpSpeedServer(TCP_SPEED_RECEIVE), nullptr);
  EXPECT_EQ(GetLastEngineError(), ERR_DNS_LOOKUP);  // a server's stop is no test's failure
  SetLastEngineError(ERR_NONE);

  std::string log;
  ASSERT_EQ(CopyTestLogText(&log), ERR_NONE);
  EXPECT_NE(log.find("Terminating Server Thread\nServer Thread Terminated\n"), std::string::npos);
  EXPECT_EQ(log.find("Terminating Test"), std::string::npos);
}

}  // namespace
