// The settings the speed and efficiency drivers share: read from a request (the up-session
// default is the caller's), and the audit header they open the log with, to the byte.
#include "desktop/drivers/speed_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/drivers/driver_base.h"
#include "desktop/server/version_check.h"

namespace {

class BareDriver : public CLPBTest {
 public:
  using CLPBTest::CLPBTest;
  int Init(const char*) override { return 0; }
  int Start() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override { return 0; }
  void OnTestComplete() override {}
};

SpeedSettings Read(const std::string& text, const char* upDefault) {
  TestRequest request;
  request.text = text;
  BareDriver d(request);
  return ReadSpeedSettings(d, upDefault);
}

TEST(SpeedSettings, ReadWithDefaultsAndTheAuditHeader) {
  const SpeedSettings none = Read("testtype=speed", "1");
  EXPECT_EQ(none.testTime, 8000);
  EXPECT_EQ(none.upSessions, 1);
  EXPECT_EQ(none.downSessions, 2);
  EXPECT_EQ(none.upType, "socket");
  EXPECT_EQ(none.testId, -2);
  EXPECT_EQ(none.groupId, -1);
  EXPECT_EQ(Read("testtype=speed&numusockets=x", "2").upSessions, 2);  // not a number

  const SpeedSettings s = Read("testtype=speed&testtime=5000&recbuff=1000&sendbuff=2000&uptype=http"
                               "&downtype=socket&rttnumtests1=4&rttnumtests2=5&rttnumtests=6"
                               "&displayspeed=end&numsockets=7&numusockets=8&testid=9&groupid=10",
                               "1");
  EXPECT_EQ(s.testId, 9);
  EXPECT_EQ(s.groupId, 10);
  CurrentVersionNumber.store(560);
  CurrentBuildNumber.store(56001);
  EXPECT_EQ(SpeedAuditHeader(s, "More: 1\n"),
            "\nSpeed Test Audit\n----------------\nLPA Version: 560\nLPA Build: 56001\n"
            "Duration: 5000ms\nReceive Buffer: 1000\nSend Buffer: 2000\nUp Test Type: http\n"
            "Down Test Type: socket\nApp or Cap: end (app = application, end = capacity)\n"
            "Down Sessions: 7\nUp Sessions: 8\nRTT Before: 4\nRTT After Down: 5\nRTT After Up: 6\n"
            "More: 1\n----------------\n\n");
  CurrentVersionNumber.store(0);
  CurrentBuildNumber.store(0);
}

}  // namespace
