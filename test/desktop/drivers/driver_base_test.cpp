#include "desktop/drivers/driver_base.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/bridges.h"
#include "engine/runtime/identity.h"
#include "test/desktop/drivers/fake_driver.h"

namespace {

const std::string k400 = "%%010100040001020000";
const std::string k500 = "%%010100050001020000";
const std::string kIncomplete = "The test didn't complete as expected: ";

TEST(ErrorMessageForCode, EveryCodeHasItsHeadAndText) {
  struct {
    int code;
    const std::string& head;
    const char* text;
  } cases[] = {
      {-1, k500, "The test is busy. Please wait then refresh the page and try again."},
      {-3, k400,
       "The test handle is invalid. Please contact the test provider and report the issue."},
      {-4, k500,
       "There are not enough resources available to run the test. Please contact the test "
       "provider and report the issue."},
      {-5, k400,
       "The test server cannot be reached. This could be down to a loss of Internet/Network "
       "connectivity. Please contact the test provider and report the issue."},
      {-6, k400,
       "The test could not open a socket. This is likely due to lack of admin privileges. "
       "Please restart the LPA with admin privileges."},
      {-7, k500,
       "There is no data available for the test. Please contact the test provider and report "
       "the issue."},
      {-8, k500,
       "There is not enough bandwidth available from the server to complete the test. Please "
       "contact the test provider and report the issue."},
      {-9, k500,
       "The server reached its maximum bandwidth stream limit. Please contact the test "
       "provider and report the issue."},
      {-10, k500,
       "The test was terminated.  Please contact the test provider and report the issue."},
      {-11, k500,
       "The server is busy. This could be a throttle setting imposed by the provider. Please "
       "contact the test provider and report the issue."},
      {-12, k400,
       "The domain entered could not be resolved. Please double check the domain and try "
       "again. If the problem persists please contact the test provider and report the "
       "issue."},
      {-15, k400,
       "The parameters used for the test are invalid. Please contact the test provider and "
       "report the issue."},
      {-16, k500,
       "A file needed for the test couldn't be retrieved. Please contact the test provider and "
       "report the issue."},
      {-17, k400,
       "The operating system does not support time to live. Please restart LPA with admin "
       "privileges."},
      {-18, k500,
       "The test failed to start (thread failure). Please contact the test provider and "
       "report the issue."},
      // Codes without a text of their own: head 400 and the engine's text.
      {0, k400, "The test didn't complete as expected: No Error"},
      {-2, k400, "The test didn't complete as expected: Unknown Error"},
      {-13, k400, "The test didn't complete as expected: Unknown Error"},
      {-20, k400, "The test didn't complete as expected: Unknown Error"},
      {5, k400, "The test didn't complete as expected: Unknown Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessageForCode(c.code), c.head + c.text) << c.code;
  }
}

class BareDriver : public CLPBTest {
 public:
  using CLPBTest::CLPBTest;
  int Init(const char*) override { return 0; }
  int Start() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override { return 0; }
  void OnTestComplete() override {}
  void SetWidth(int width) { m_numberWidth = width; }
};

TEST(CLPBTestBase, DefaultsAndPercentText) {
  ClearDefaultTestServerSetting();
  TestRequest request;
  request.text = "testtype=speed&sid=x";
  request.proxy = 1;
  request.socket = 77;
  BareDriver d(request);
  EXPECT_EQ(d.Params(), request.text);
  EXPECT_EQ(d.SocketId(), 77u);
  EXPECT_EQ(d.ProxyFlag(), 1);
  EXPECT_EQ(d.Server(), kDefaultTestServer);
  EXPECT_EQ(d.Sid(), "-");
  EXPECT_EQ(d.ReportServer(), nullptr);

  EXPECT_EQ(d.GetCurrentBandwidth(), -1);
  EXPECT_EQ(d.GetLiveDetail(), "");
  EXPECT_EQ(d.GetDirection(), "");
  EXPECT_EQ(d.GetResultSummary(), "");
  EXPECT_EQ(d.GetProgressDetail(), "");
  EXPECT_EQ(d.GetStartText(), "");
  EXPECT_EQ(d.FilterResults("a=1"), "");

  const std::vector<std::pair<int, std::string>> percents = {
      {0, "000"}, {5, "005"}, {95, "095"}, {100, "100"}, {1000, "1000"}};
  for (const auto& p : percents) EXPECT_EQ(d.FormatPercent(p.first), p.second) << p.first;
  d.SetWidth(2);
  EXPECT_EQ(d.FormatPercent(5), "05");
}

TEST(CLPBTestBase, DefaultTestServerSetting) {
  ClearDefaultTestServerSetting();
  unsetenv("LPA_DEFAULT_TEST_SERVER");
  EXPECT_EQ(DefaultTestServerSetting(), kDefaultTestServer);
  setenv("LPA_DEFAULT_TEST_SERVER", "env.example:81", 1);
  EXPECT_EQ(DefaultTestServerSetting(), "env.example:81");
  SetDefaultTestServerSetting("set.example");
  EXPECT_EQ(DefaultTestServerSetting(), "set.example");
  TestRequest request;
  EXPECT_EQ(BareDriver(request).Server(), "set.example");
  ClearDefaultTestServerSetting();
  unsetenv("LPA_DEFAULT_TEST_SERVER");
}

TEST(CLPBTestBase, SendToPageGoesToTheRequestersSocketOrNowhere) {
  SetSendPageTextOverride(fake::CaptureToJournal);
  fake::TakeJournal();
  {
    TestRequest orphan;  // no owner
    orphan.socket = 5;
    BareDriver d(orphan);
    d.SendToPage("Speed test created");
    EXPECT_TRUE(fake::TakeJournal().empty());
  }
  {
    LPBTestInstance dispatcher;
    TestRequest request;
    request.owner = &dispatcher;
    request.socket = 9;
    BareDriver d(request);
    d.SendToPage("Speed test created");  // a plain notice goes out as it is
    d.SendToPage(ErrorMessageForCode(-3));
    const std::vector<std::string> expected = {"send 9 Speed test created",
                                               "send 9 " + ErrorMessageForCode(-3)};
    EXPECT_EQ(fake::TakeJournal(), expected);
  }
  SetSendPageTextOverride(nullptr);
  ClearSessionsForTest();
}

}  // namespace
