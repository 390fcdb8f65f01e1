// The settings the speed and efficiency page tests read alike from their request, and the
// "Speed Test Audit" header both open the test log with.
#pragma once

#include <cstdint>
#include <string>

class CLPBTest;

struct SpeedSettings {
  int32_t testTime = 8000;  // ms
  int32_t recBuff = 65535;
  int32_t sendBuff = 65535;
  std::string upType = "socket";
  std::string downType = "socket";
  int32_t rttBefore = 3;
  int32_t rttAfterDown = 2;
  int32_t rttAfterUp = 3;
  std::string displaySpeed = "app";
  int32_t downSessions = 2;
  int32_t upSessions = 2;
  int32_t testId = -2;
  int32_t groupId = -1;
};

// "testtime", "recbuff", "sendbuff", "uptype", "downtype", "rttnumtests1", "rttnumtests2",
// "rttnumtests", "displayspeed", "numsockets", "numusockets" (its default given: the tests
// differ), "testid", "groupid".
SpeedSettings ReadSpeedSettings(const CLPBTest& test, const char* upSessionsDefault);

// The audit header: title, rule, version, build and the settings one a line, then more (whole
// lines), then the closing rule and a blank line.
std::string SpeedAuditHeader(const SpeedSettings& s, const std::string& more);
