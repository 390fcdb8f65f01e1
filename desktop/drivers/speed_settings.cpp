#include "desktop/drivers/speed_settings.h"

#include "desktop/drivers/driver_base.h"
#include "desktop/server/version_check.h"

SpeedSettings ReadSpeedSettings(const CLPBTest& test, const char* upSessionsDefault) {
  SpeedSettings s;
  s.testTime = test.ParamNumber("testtime", "8000");
  s.recBuff = test.ParamNumber("recbuff", "65535");
  s.sendBuff = test.ParamNumber("sendbuff", "65535");
  s.upType = test.ParamText("uptype", "socket");
  s.downType = test.ParamText("downtype", "socket");
  s.rttBefore = test.ParamNumber("rttnumtests1", "3");
  s.rttAfterDown = test.ParamNumber("rttnumtests2", "2");
  s.rttAfterUp = test.ParamNumber("rttnumtests", "3");
  s.displaySpeed = test.ParamText("displayspeed", "app");
  s.downSessions = test.ParamNumber("numsockets", "2");
  s.upSessions = test.ParamNumber("numusockets", upSessionsDefault);
  s.testId = test.ParamNumber("testid", "-2");
  s.groupId = test.ParamNumber("groupid", "-1");
  return s;
}

std::string SpeedAuditHeader(const SpeedSettings& s, const std::string& more) {
  std::string header = "\nSpeed Test Audit\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "Duration: " + std::to_string(s.testTime) + "ms\n";
  header += "Receive Buffer: " + std::to_string(s.recBuff) + "\n";
  header += "Send Buffer: " + std::to_string(s.sendBuff) + "\n";
  header += "Up Test Type: " + s.upType + "\n";
  header += "Down Test Type: " + s.downType + "\n";
  header += "App or Cap: " + s.displaySpeed + " (app = application, end = capacity)\n";
  header += "Down Sessions: " + std::to_string(s.downSessions) + "\n";
  header += "Up Sessions: " + std::to_string(s.upSessions) + "\n";
  header += "RTT Before: " + std::to_string(s.rttBefore) + "\n";
  header += "RTT After Down: " + std::to_string(s.rttAfterDown) + "\n";
  header += "RTT After Up: " + std::to_string(s.rttAfterUp) + "\n";
  header += more;
  header += "----------------\n\n";
  return header;
}
