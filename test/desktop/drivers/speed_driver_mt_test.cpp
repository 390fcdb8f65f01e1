// Lifetime of the speed driver's measuring thread: the driver may be deleted at any point of a
// run (the runner deletes it as soon as it reads an end state), and neither the thread nor the
// destructor may touch what the other has freed.
#include "desktop/drivers/speed_driver.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/server/bridges.h"
#include "desktop/server/dispatcher.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/hand_driven.h"
#include "test/peers/standin.h"

namespace {

using HandDriven = drivertest::HandDriven<CSpeedTest>;

class SpeedDriverLifetime : public drivertest::DriverLifetimeTest {
 protected:
  static void SetUpTestSuite() { EnterLifetimeWorkDir("lpa-speed-driver-mt"); }
};

TEST_F(SpeedDriverLifetime, DeletedWhileMeasuringStopsTheThreadFirst) {
  // A stand-in whose ticket answer waits: the engine test is still busy when the driver goes.
  peers::Standin standin({"--script", "ticket=delay=3000;default"});
  ASSERT_TRUE(standin.ok());
  for (int delayMs : {0, 20, 300}) {
    auto driver = std::make_unique<HandDriven>(Request("testtype=speed&testtime=1000"),
                                               standin.hostPort());
    ASSERT_EQ(driver->Init("x"), 0);
    ASSERT_EQ(driver->Start(), 0);
    EXPECT_EQ(driver->GetState(), TEST_STATE_TESTING);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const auto start = std::chrono::steady_clock::now();
    driver.reset();  // must wait for the thread's final store, then free the handles
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0) << delayMs;
  }
}

TEST_F(SpeedDriverLifetime, ReadersOnTheRunnerThreadBesideTheMeasuringThread) {
  // Nothing listens: each direction fails quickly while another thread reads as the runner does.
  auto driver =
      std::make_unique<HandDriven>(Request("testtype=speed&testtime=1000"), "127.0.0.1:9");
  ASSERT_EQ(driver->Init("x"), 0);
  EXPECT_EQ(driver->GetProgressDetail(), "cbw=-1&d=d");
  ASSERT_EQ(driver->Start(), 0);
  int state = TEST_STATE_TESTING;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state == TEST_STATE_TESTING && std::chrono::steady_clock::now() < end) {
    (void)driver->GetProgress();
    (void)driver->GetProgressDetail();
    state = driver->GetState();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(state, TEST_STATE_FAILED);
  EXPECT_EQ(driver->GetDirection(), "u");
  driver->OnTestComplete();
  driver.reset();
}

}  // namespace
