// The authorisation reply's keys, read without a network: what each line sets, and what the end
// of the body applies (report log, cache stamp, satellite mark).
#include <gtest/gtest.h>

#include <string>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"

namespace {

std::string gList;
uint32_t gMark = 0, gMarkAddress = 0, gDelay = 0, gMaxDelay = 0;
int gInvalidated = 0;

const RemoteSatelliteHooks kHooks = {
    [](const char* text) { gList = text; },
    [](uint32_t mark, uint32_t address) {
      gMark = mark;
      gMarkAddress = address;
    },
    [](uint32_t ms) { gDelay = ms; },
    [](uint32_t ms) { gMaxDelay = ms; },
    [] { ++gInvalidated; },
};

class AuthReply : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    test_common::FreshEngineLog();
    SetHttpResultLogging(1);
    ResetAgentState();
    ResetJqnContext();
    ResetRemoteProtocol();
    SetRemoteSatelliteHooks(&kHooks);
    SetParentServer("127.0.0.1:9", "x");  // a parent with a host keeps its cache stamp
    GetParentServer()->versionMajor = 8;
  }
  void TearDown() override {
    SetRemoteSatelliteHooks(nullptr);
    ResetRemoteProtocol();
    ResetJqnContext();
    ResetAgentState();
    SetReportLogPattern(nullptr);
  }
  static void Parse(const std::string& body) {
    ParseAuthReply(body.data(), static_cast<int32_t>(body.size()));
  }
};

TEST_F(AuthReply, KeysAndWhatTheySet) {
  const RemoteAuthState& a = GetRemoteAuthState();
  Parse("status=authgranted\nrunserver=yes\nwaitfor=45\njqnid=9\rjqnname=Night\r\n"
        "uniquename=probe-9\ninstanceid=0123456789abcdefghijXYZ\ntcprxwindow=9000\n"
        "tcptxwindow=70000\ntcpmtu=1400\ntcpmtuneg=n\nnetdownmon=Y\nminfirmware=1A\n"
        "latestfirmware=ff\nvqsver=5\ntestdelay=250\nmaxtestdelay=900\ndvkplc=no\n"
        "webconfig=no\nqvssconf=a,b\nlastmodified=42\nnetstatsnow=yes\nunknown=1\n");
  EXPECT_EQ(a.authorised, 1);
  EXPECT_EQ(a.authReplySeen, 1);
  EXPECT_EQ(a.graceCount, 4u);
  EXPECT_EQ(IsAgentGranted(), 1);
  EXPECT_EQ(GetRemoteServerMode(), 2u);
  EXPECT_EQ(a.authIntervalMs, 45000u);
  EXPECT_EQ(a.jqnId, "9");
  EXPECT_EQ(a.jqnName, "Night");
  EXPECT_EQ(a.uniqueName, "probe-9");
  EXPECT_EQ(GetAgentInstanceId(), "0123456789abcdefghi");  // 19 characters at most
  EXPECT_EQ(a.tcpRxWindow, 9000);
  EXPECT_EQ(a.tcpTxWindow, 65535);  // saturated to the field
  EXPECT_EQ(a.tcpMtu, 1400);
  EXPECT_EQ(a.mssNegotiationOff, 1);
  EXPECT_EQ(GetAgentNetDownMonOff(), 0);
  EXPECT_EQ(a.minFirmware, 0x1Au);
  EXPECT_EQ(a.latestFirmware, 0xFFu);
  EXPECT_EQ(GetParentServerStamp(), 0x80000005u);
  EXPECT_EQ(gDelay, 250u);
  EXPECT_EQ(gMaxDelay, 900u);
  EXPECT_EQ(a.plcOff, 1);
  EXPECT_EQ(GetAgentWebConfigOff(), 1);
  EXPECT_EQ(gList, "a,b");
  EXPECT_EQ(gMark, 42u);
  EXPECT_EQ(gMarkAddress, 0u);  // no request was made: no parent address yet
  EXPECT_EQ(a.statsNow, 1);
  // Quiet lines are not echoed; handled ones are.
  const std::string log = test_common::EngineLogText();
  EXPECT_NE(log.find("runserver=yes\n"), std::string::npos);
  EXPECT_EQ(log.find("jqnid="), std::string::npos);
  EXPECT_EQ(log.find("instanceid="), std::string::npos);
  EXPECT_EQ(log.find("waitfor="), std::string::npos);
  EXPECT_EQ(log.find("unknown=1"), std::string::npos);

  // The next reply: no vqsver line clears the stamp; other server modes; '-' clears the name.
  Parse("status=authgranted\nrunserver=ao\nuniquename=-\nnetdownmon=n\nwebconfig=yes\n");
  EXPECT_EQ(GetParentServerStamp(), 0u);
  EXPECT_EQ(GetRemoteServerMode(), 1u);
  EXPECT_EQ(a.uniqueName, "");
  EXPECT_EQ(GetAgentNetDownMonOff(), 1);
  EXPECT_EQ(GetAgentWebConfigOff(), 0);
  Parse("status=authgranted\nrunserver=maybe\n");
  EXPECT_EQ(GetRemoteServerMode(), 0u);
}

TEST_F(AuthReply, StatusValues) {
  struct Case {
    const char* body;
    uint8_t seen;
    uint8_t authorised;
    uint8_t removing;
  } cases[] = {
      {"status=authgranted\n", 1, 1, 0},
      {"status=authwait\n", 1, 0, 0},
      {"status=authdenied\n", 1, 0, 0},
      {"status=authdeleted\n", 1, 0, 1},
      {"status=pending\n", 0, 0, 0},
      {"<html>status</html>\n", 0, 1, 0},  // no status line: nothing changes here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ResetRemoteProtocol();
    ResetAgentState();
    GetJqnContext().flags2 = 0;
    Parse("status=authgranted\n");
    Parse(c.body);
    EXPECT_EQ(GetRemoteAuthState().authReplySeen, c.seen);
    EXPECT_EQ(GetRemoteAuthState().authorised, c.authorised);
    EXPECT_EQ((GetJqnContext().flags2.load() & JQN_FLAG2_REMOVING) ? 1 : 0, c.removing);
    EXPECT_EQ(GetTaskManagerStopRequest(), c.removing);
  }
}

TEST_F(AuthReply, ResetOfWorkOrderAndForcedReauthorisation) {
  ApplyTaskList("0|6|5|2|h.test|p|0|3/7|speed|Y|");
  TestDefinition* task = FindTask("5");
  ASSERT_NE(task, nullptr);
  task->spec.remaining = 0;
  task->spec.runsDone = 3;
  task->spec.flags &= ~TASK_FLAG_RUN_NOW;
  Parse("status=authgranted\nrstwo=1\n");
  EXPECT_EQ(task->spec.count, 7);
  EXPECT_EQ(task->spec.remaining, 7);
  EXPECT_EQ(task->spec.runsDone, 0u);
  EXPECT_TRUE(task->spec.flags & TASK_FLAG_RUN_NOW);
  Parse("status=authgranted\nrstdv=1\n");
  EXPECT_EQ(gInvalidated, 1);
  EXPECT_EQ(GetRemoteAuthState().authSent, 0);
  EXPECT_NE(test_common::EngineLogText().find("Force re-authorise\n"), std::string::npos);
  LogWorkOrder();
  EXPECT_NE(test_common::EngineLogText().find("  5 (finite) 7 of 7 remaining\n"), std::string::npos);
}

TEST_F(AuthReply, StatusAndModeTexts) {
  EXPECT_EQ(GetRemoteStatusText(), "authorising...");
  EXPECT_STREQ(GetServerModeText(), "Disabled");
  Parse("status=authgranted\nrunserver=yes\n");
  EXPECT_EQ(GetRemoteStatusText(), "authgranted");
  EXPECT_STREQ(GetServerModeText(), "Enabled");
  Parse("status=authgranted\nrunserver=ao\n");
  EXPECT_STREQ(GetServerModeText(), "AgentsOnly");
  EXPECT_EQ(GetParentUrl(), "127.0.0.1");
  EXPECT_EQ(GetParentPort(), 9);
  EXPECT_EQ(IsNotManaged(), 1);
  SetConfigAgentName("probe");
  EXPECT_EQ(GetRemoteStatusText(), "Stand-alone. Running: probe");
  EXPECT_EQ(IsNotManaged(), 0);
  SetConfigAgentName("");
  AuthBackoffFail();
  AuthBackoffFail();
  EXPECT_EQ(IsAuthBackingOff(), 1);
  EXPECT_EQ(GetRemoteAuthState().backoffDelay, 120000u);
  AuthBackoffClear();
  EXPECT_EQ(IsAuthBackingOff(), 0);
  EXPECT_EQ(AreTestDefinitionsSupported(), 1);
  StopAuthThread();  // never started: nothing to wait for
}

}  // namespace
