// The DHCP handle API without a network: handle checks, bounds of the settings, the getters
// before a run and the result rule.
#include "engine/measure/dhcp_api.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/measure/dhcp_test.h"
#include "engine/runtime/identity.h"

namespace {

TEST(DhcpApi, EveryOperationRefusesAForeignHandle) {
  alignas(DhcpTest) unsigned char raw[sizeof(DhcpTest)] = {};
  auto* foreign = reinterpret_cast<DhcpTest*>(raw);
  for (DhcpTest* bad : {static_cast<DhcpTest*>(nullptr), foreign}) {
    uint32_t u = 7;
    int32_t i = 7;
    const char* text = nullptr;
    EXPECT_EQ(SetDhcpTestRetries(bad, 1, 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetDhcpTestSid(bad, "x"), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetDhcpTestTestSpecId(bad, 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetDhcpTestTestId(bad, 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetDhcpTestProxy(bad, 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestTestId(bad, &i), ERR_INVALID_HANDLE);
    EXPECT_EQ(StartDhcpTest(bad, 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(TerminateDhcpTest(bad), ERR_INVALID_HANDLE);
    EXPECT_EQ(DeleteDhcpTest(bad), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestStatus(bad, &u), ERR_INVALID_HANDLE);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(GetDhcpTestProgress(bad, &u), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestReportId(bad, &i), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestOptionsReceived(bad, &text), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestOptionsRequested(bad, &text), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestOfferReceived(bad, &u), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetDhcpTestResult(bad), ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(CreateDhcpTest(nullptr, "1", "s", 0, nullptr, -1), ERR_INVALID_PARAM);
}

TEST(DhcpApi, CreateGivesStateOneDefaultsAndTheResultRule) {
  DhcpTest* test = reinterpret_cast<DhcpTest*>(1);
  ASSERT_EQ(CreateDhcpTest(&test, "1+3+6", "page-sid", 12, nullptr, -1), 0);
  ASSERT_NE(test, nullptr);
  uint32_t state = 0;
  EXPECT_EQ(GetDhcpTestStatus(test, &state), 0);
  EXPECT_EQ(state, TEST_STATE_INITIALISING);
  EXPECT_EQ(test->attempts, kDhcpDefaultAttempts);
  EXPECT_EQ(test->timeoutS, kDhcpDefaultTimeoutS);
  EXPECT_EQ(test->testSpecId, 12);
  EXPECT_STREQ(test->sid, "page-sid");
  EXPECT_EQ(test->reportServer, nullptr);
  EXPECT_EQ(GetDhcpTestResult(test), ERR_TEST_BUSY);
  const char* text = nullptr;
  EXPECT_EQ(GetDhcpTestOptionsReceived(test, &text), ERR_NO_DATA);
  uint32_t offered = 9;
  EXPECT_EQ(GetDhcpTestOfferReceived(test, &offered), 0);
  EXPECT_EQ(offered, 0u);
  test->state.store(TEST_STATE_COMPLETE);
  EXPECT_EQ(GetDhcpTestResult(test), ERR_NO_DATA);
  test->offerReceived.store(1);
  EXPECT_EQ(GetDhcpTestResult(test), 0);
  EXPECT_EQ(GetDhcpTestOfferReceived(test, &offered), 0);
  EXPECT_EQ(offered, 0u);  // accepted, but with yiaddr 0
  EXPECT_EQ(DeleteDhcpTest(test), 0);
}

TEST(DhcpApi, RetriesAndTimeOutKeepTheirBounds) {
  DhcpTest* test = AllocDhcpTest(nullptr, nullptr);
  ASSERT_NE(test, nullptr);
  struct Case {
    int32_t retries, timeout;
    EngineError result;
    uint32_t attempts, timeoutS;
  } cases[] = {
      {2, 4, 0, 3, 4},   {0, 1, 0, 1, 1},   {-1, 0, 0, 1, 1},  {9, 60, 0, 10, 60},
      {10, 4, ERR_INVALID_PARAM, 10, 60}, {1, 61, ERR_INVALID_PARAM, 10, 60},
      {2147483647, 4, ERR_INVALID_PARAM, 10, 60}, {-5, -5, 0, 10, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retries << "," << c.timeout);
    EXPECT_EQ(SetDhcpTestRetries(test, c.retries, c.timeout), c.result);
    EXPECT_EQ(test->attempts, c.attempts);
    EXPECT_EQ(test->timeoutS, c.timeoutS);
  }
  DeleteDhcpTest(test);
}

}  // namespace
