// Lifetime of the efficiency driver's polling thread: the driver may be deleted at any point
// of a run, and a report that OnTestComplete never took is freed with it.
#include "desktop/drivers/efficiency_driver.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/shell/agent.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/hand_driven.h"
#include "test/peers/standin.h"

namespace {

using HandDriven = drivertest::HandDriven<CEfficiencyTest>;

class EfficiencyDriverLifetime : public drivertest::DriverLifetimeTest {
 protected:
  static void SetUpTestSuite() { EnterLifetimeWorkDir("lpa-efficiency-driver-mt"); }
};

TEST_F(EfficiencyDriverLifetime, DeletedWhileMeasuringStopsTheThreadFirst) {
  peers::Standin standin({"--script", "ticket=delay=3000;default"});
  ASSERT_TRUE(standin.ok());
  for (int delayMs : {0, 20, 300}) {
    auto driver = std::make_unique<HandDriven>(Request("testtype=efficiency&testtime=1000"),
                                               standin.hostPort());
    ASSERT_EQ(driver->Init("x"), 0);
    EXPECT_EQ(driver->GetState(), TEST_STATE_INITIALISING);
    ASSERT_EQ(driver->Start(), 0);
    EXPECT_EQ(driver->GetState(), TEST_STATE_TESTING);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const auto start = std::chrono::steady_clock::now();
    driver.reset();  // waits for the thread's final store, then frees handle and report
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  }
}

TEST_F(EfficiencyDriverLifetime, EndedRunWithoutCompletionFreesItsReport) {
  auto driver = std::make_unique<HandDriven>(Request("testtype=efficiency&testtime=1000"), "127.0.0.1:9");
  ASSERT_EQ(driver->Init("x"), 0);
  EXPECT_EQ(driver->GetProgressDetail(), "cbw=-1");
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
  EXPECT_EQ(driver->Results(), "");
  driver.reset();  // the leak checker sees the report freed
}

}  // namespace
