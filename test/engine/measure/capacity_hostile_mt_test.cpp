// A hostile sender (test/peers/hostile_udp.py: every type at every cut length, wrong keys,
// forged tokens, huge counts) at the capacity server while a real client test runs beside it:
// the hostile datagrams are dropped and counted, and the real test completes.
#include <string>

#include <gtest/gtest.h>

#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/measure/capacity_api.h"
#include "engine/measure/capacity_test.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/process.h"
#include "test/peers/standin.h"

namespace {

TEST(CapacityHostile, ARealTestCompletesBesideAHostileSender) {
  test_common::FreshEngineLog(4 * 1024 * 1024);
  test_common::DirectEngineSettings();
  ClearServerConfigCache();
  ResetUdpCapacityLimits();
  UdpCapacityServer* server = nullptr;
  ASSERT_EQ(StartUdpCapacityServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitUdpCapacityServerListening(server, 5000);
  ASSERT_NE(port, 0);
  peers::Standin standin({"--plugins", "capacity", "--capacity-port", std::to_string(port)});
  ASSERT_TRUE(standin.ok());

  test_common::ChildProcess hostile;
  ASSERT_TRUE(hostile.Start({"/usr/bin/python3", std::string(LPA_SOURCE_DIR) + "/test/peers/hostile_udp.py",
                             "--port", std::to_string(port), "--seconds", "4"}));
  for (int32_t direction : {0, 1}) {
    UdpCapacityTest* test = nullptr;
    ASSERT_EQ(CreateUdpCapacityTest(direction, &test, standin.hostPort().c_str(), 1000, 8000, 0, 0, -1),
              ERR_NONE);
    SetUdpCapacityTestLossParams(test, 1, 200, 500, 100);
    SetUdpCapacityTestMaxDataRate(test, 1000);
    SetUdpCapacityTestFinalLength(test, 1000);
    StartUdpCapacityTest(test, 1);
    uint32_t state = 0, kbps = 0;
    GetUdpCapacityTestStatus(test, &state);
    EXPECT_EQ(state, TEST_STATE_COMPLETE) << test_common::EngineLogText();
    EXPECT_EQ(GetUdpCapacityTestBandwidth(test, &kbps, nullptr, nullptr, nullptr), ERR_NONE);
    EXPECT_GT(kbps, 6000u);
    DeleteUdpCapacityTest(test);
  }
  EXPECT_TRUE(hostile.WaitForOutput([](const std::string& out) { return out.find("SENT ") != std::string::npos; },
                                    15000));
  EXPECT_GT(server->dropped.shortDatagram.load(), 100u);
  EXPECT_GT(server->dropped.badToken.load(), 10u);
  EXPECT_GT(server->dropped.unknownSession.load(), 10u);
  EXPECT_GT(server->dropped.ignoredType.load(), 10u);
  TerminateUdpCapacityServer(server);
  ClearServerConfigCache();
}

}  // namespace

namespace {

// The hostile peer as a fake server in front of the real one: every answer also brings the
// client answers with another key, cut answers and answers of types it does not expect there.
TEST(CapacityHostile, JunkAnswersAtTheClientAreDroppedAndCounted) {
  test_common::FreshEngineLog(4 * 1024 * 1024);
  test_common::DirectEngineSettings();
  ClearServerConfigCache();
  ResetUdpCapacityLimits();
  UdpCapacityServer* server = nullptr;
  ASSERT_EQ(StartUdpCapacityServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitUdpCapacityServerListening(server, 5000);
  ASSERT_NE(port, 0);
  test_common::ChildProcess relay;
  ASSERT_TRUE(relay.Start({"/usr/bin/python3", std::string(LPA_SOURCE_DIR) + "/test/peers/hostile_udp.py",
                           "--relay", "--port", std::to_string(port), "--seconds", "40"}));
  const int relayPort = relay.WaitForPort("PORT ");
  ASSERT_GT(relayPort, 0);
  peers::Standin standin({"--plugins", "capacity", "--capacity-port", std::to_string(relayPort)});
  ASSERT_TRUE(standin.ok());
  for (int32_t direction : {0, 1}) {
    SCOPED_TRACE(direction == 0 ? "download" : "upload");
    UdpCapacityTest* test = nullptr;
    ASSERT_EQ(CreateUdpCapacityTest(direction, &test, standin.hostPort().c_str(), 1000, 4000, 0, 0, -1),
              ERR_NONE);
    SetUdpCapacityTestLossParams(test, 1, 200, 500, 100);
    SetUdpCapacityTestMaxDataRate(test, 500);
    SetUdpCapacityTestFinalLength(test, 1000);
    StartUdpCapacityTest(test, 1);
    uint32_t state = 0, kbps = 0;
    GetUdpCapacityTestStatus(test, &state);
    EXPECT_EQ(state, TEST_STATE_COMPLETE) << test_common::EngineLogText();
    EXPECT_EQ(GetUdpCapacityTestBandwidth(test, &kbps, nullptr, nullptr, nullptr), ERR_NONE);
    EXPECT_GT(kbps, 3000u) << test_common::EngineLogText();
    EXPECT_LT(kbps, 4800u);
    const uint32_t wrongKey = test->dropped.wrongKey.load();
    const uint32_t tooShort = test->dropped.tooShort.load();
    const uint32_t unexpected = test->dropped.unexpected.load();
    if (direction == 0) {
      // The download reads all along: every kind of junk meets the reader.
      EXPECT_GT(wrongKey, 0u);
      EXPECT_GT(tooShort, 0u);
      EXPECT_GT(unexpected, 0u);
    } else {
      // An upload reads only while it waits: junk queued meanwhile goes before the next request.
      EXPECT_GT(wrongKey + tooShort + unexpected, 0u);
    }
    DeleteUdpCapacityTest(test);
  }
  relay.Stop();
  TerminateUdpCapacityServer(server);
  ClearServerConfigCache();
}

}  // namespace
