// Task records and work orders: record texts to ids, types, servers, counts and steps; work
// orders that add, update and delete; the task-list reply and its special bodies.
#include "engine/agent/remote/task_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"

namespace {

using test_common::CountOf;
using test_common::EngineLogText;

std::vector<std::pair<std::string, std::string>> gPosted;
void RecordPost(const char* id, const char* description) { gPosted.emplace_back(id, description); }

// "0|15|id|type|server|pass|interval|count|report|Y|-|specid|vx|f13|swoa=|swob=|vx" + triples.
std::string Record(const std::string& id, const std::string& type, const std::string& triples,
                   const std::string& count = "1", const std::string& field13 = "-") {
  return "0|15|" + id + "|" + type + "|testhost.example:8080|cGFzcw==|60000|" + count +
         "|**testserver|Y|-|42|vx*a=1|" + field13 + "|swoa=10-12|swob=|VX*b=2|" + triples;
}

class TaskRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    test_common::FreshEngineLog();
    ResetAgentState();
    ResetJqnContext();
    GetParentServer()->versionMajor = 8;
    GetParentServer()->versionMinor = 0;
    gPosted.clear();
    SetTaskErrorPoster(RecordPost);
  }
  void TearDown() override {
    ResetJqnContext();
    SetTaskErrorPoster(nullptr);
  }
};

struct StepCase {
  const char* name;
  std::string triples;
  std::vector<uint32_t> steps;  // bit sets of the steps in order
};

TEST_F(TaskRecords, TriplesBecomeSteps) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "ping|Y|duration=1|";
  std::vector<uint32_t> fourteen(14, 1u << PLUGIN_PING);
  const std::vector<StepCase> cases = {
      {"threaded after VoIP", "voip|Y||speed|Y|threaded=Y",
       {(1u << PLUGIN_VOIP) | (1u << PLUGIN_SPEED)}},
      {"threaded first", "speed|Y|threaded=Y|route|N|", {1u << PLUGIN_SPEED, 1u << PLUGIN_ROUTE}},
      {"twenty triples", twenty, fourteen},
      {"unknown plug-in takes no step", "bogus|Y|x=1|dnsns|Y|", {1u << PLUGIN_DNS}},
      {"disabled keeps its place", "web|N||ftp|Y||firewall|Y|threaded=y",
       {1u << PLUGIN_WEB, (1u << PLUGIN_FTP) | (1u << PLUGIN_FIREWALL)}},
      {"name by prefix, case ignored", "VoIPx|Y||HiSpeed|Y|", {1u << PLUGIN_VOIP, 1u << PLUGIN_HISPEED}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSpec spec;
    ASSERT_EQ(ParseTaskRecord(Record("12", "2", c.triples).c_str(), &spec, 1), 1);
    ASSERT_EQ(spec.stepCount + 1, static_cast<int32_t>(c.steps.size()));
    for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(spec.steps[i], c.steps[i]) << i;
    EXPECT_EQ(spec.steps[c.steps.size()], 0u);
  }
}

TEST_F(TaskRecords, HeaderFields) {
  TaskSpec spec;
  ASSERT_EQ(ParseTaskRecord(Record("12ab", "2", "speed|Y|", "5/10", "vx*a=1").c_str(), &spec, 1), 1);
  EXPECT_EQ(spec.id, "12a");
  EXPECT_EQ(spec.flags & 7u, TASK_TYPE_FINITE);
  EXPECT_EQ(spec.count, 5);
  EXPECT_EQ(spec.remaining, 5);
  EXPECT_EQ(spec.totalCount, 10);
  EXPECT_EQ(spec.intervalMs, 60000u);
  EXPECT_EQ(spec.password, "cGFzcw==");
  EXPECT_STREQ(spec.testServer->host, "testhost.example");
  EXPECT_EQ(spec.testServer->port, 8080);
  EXPECT_EQ(spec.reportServer->state, SERVER_STATE_TESTSERVER);
  EXPECT_TRUE(spec.testFlags & TEST_FLAG_RECORD);
  EXPECT_EQ(spec.testSpecId, 42);
  EXPECT_EQ(spec.windowA, "10-12");
  EXPECT_EQ(spec.windowB, "");
  // An equal "vx" field is not added twice.
  ASSERT_EQ(spec.extras.size(), 2u);
  EXPECT_EQ(spec.extras[0], "vx*a=1");
  EXPECT_EQ(spec.extras[1], "VX*b=2");
  TaskSpec plain;
  ASSERT_EQ(ParseTaskRecord(Record("1", "1", "speed|Y|", "1", "vxc=3").c_str(), &plain, 1), 1);
  EXPECT_EQ(plain.extras.size(), 2u);  // "vxc=3" is not an extra
}

TEST_F(TaskRecords, CountsAndTypes) {
  struct Case {
    const char* count;
    uint16_t expectCount;
    uint16_t expectTotal;
  } cases[] = {{"7", 7, 7}, {"5/10", 5, 10}, {"3 of 9", 3, 9}, {"40000", 32767, 40000},
               {"x", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TaskSpec spec;
    ASSERT_EQ(ParseTaskRecord(Record("1", "2", "speed|Y|", c.count).c_str(), &spec, 1), 1);
    EXPECT_EQ(spec.count, c.expectCount);
    EXPECT_EQ(spec.remaining, static_cast<int16_t>(c.expectCount));
    EXPECT_EQ(spec.totalCount, c.expectTotal);
  }
  struct TypeCase {
    const char* type;
    int32_t result;
  } types[] = {{"1", 1}, {"2", 1}, {"5", 1}, {"3", 0}, {"4", 0}, {"0", 0}, {"6", 0}, {"9", 1}};
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.type);
    TaskSpec spec;
    EXPECT_EQ(ParseTaskRecord(Record("1", t.type, "speed|Y|").c_str(), &spec, 1), t.result);
  }
  TaskSpec spec;
  EXPECT_EQ(ParseTaskRecord(Record("1", "3", "speed|Y|").c_str(), &spec, 1), 0);
  EXPECT_TRUE(GetJqnContext().flags2 & JQN_FLAG2_DISCONNECT);
  EXPECT_EQ(ParseTaskRecord(Record("1", "1", "").c_str(), &spec, 1), 0);          // no triple
  EXPECT_EQ(ParseTaskRecord(Record("1", "1", "speed").c_str(), &spec, 1), 0);     // ends at Y/N
  EXPECT_EQ(ParseTaskRecord(Record("1", "1", "speed|Y").c_str(), &spec, 1), 1);   // params empty
}

TEST_F(TaskRecords, TaskIdCut) {
  struct Case {
    const char* field;
    const char* id;
  } cases[] = {{"12ab", "12a"}, {"ABCDEF09", "ABCDEF09"}, {"b12", ""}, {"", ""},
               {"12345678901234567890123", "1234567890123456789"}, {"9 x", "9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    char out[20];
    std::string text = std::string("0|14|") + c.field + "|1|";
    EXPECT_EQ(GetTaskIdText(text.c_str(), out, kTaskIdLimit, 1), c.id[0] ? 1 : 0);
    EXPECT_STREQ(out, c.id);
  }
  char out[20];
  EXPECT_EQ(GetTaskIdText("7f|2|x", out, kTaskIdLimit, 0), 1);
  EXPECT_STREQ(out, "7");
}

TEST_F(TaskRecords, OlderLayout) {
  // id|type|server|-|interval|down|up|voip|route|http|count|rec|report|lines|bpp|pps|total|discard|x
  const std::string full = "77|2|host|-|30000|Y|N|Y|Y|n|4|Y|rep|2|160|50|20000|500|end";
  GetParentServer()->versionMajor = 7;
  GetParentServer()->versionMinor = 4;
  TaskSpec spec;
  ASSERT_EQ(ParseTaskRecordV7(full.c_str(), &spec, 1), 1);
  EXPECT_EQ(spec.id, "77");
  EXPECT_EQ(spec.flags & 7u, 2u);
  EXPECT_EQ(spec.intervalMs, 30000u);
  EXPECT_TRUE(spec.flags & TASK_FLAG_SPEED_ON);
  EXPECT_TRUE(spec.flags & TASK_FLAG_SPEED_DOWN);
  EXPECT_FALSE(spec.flags & TASK_FLAG_SPEED_UP);
  EXPECT_EQ(spec.count, 4);
  EXPECT_EQ(spec.voip.lines, 2);
  EXPECT_EQ(spec.voip.bytesPerPacket, 160);
  EXPECT_EQ(spec.voip.packetsPerSecond, 50u);
  EXPECT_EQ(spec.voip.totalMs, 20000u);
  EXPECT_EQ(spec.voip.discardMs, 500);
  // One step each for speed, VoIP and route.
  EXPECT_EQ(spec.stepCount, 2);
  EXPECT_EQ(spec.steps[0], 1u << PLUGIN_SPEED);
  EXPECT_EQ(spec.steps[1], 1u << PLUGIN_VOIP);
  EXPECT_EQ(spec.steps[2], 1u << PLUGIN_ROUTE);
  // 7.3e ends the record at field 12: the VoIP fields are not read.
  GetParentServer()->versionMinor = 3;
  GetParentServer()->versionLetter = 'e';
  TaskSpec cut;
  ASSERT_EQ(ParseTaskRecordV7("77|2|host|-|30000|Y|N|Y|N|n|4|Y|rep|x", &cut, 1), 1);
  EXPECT_EQ(cut.voip.lines, 1);  // the default
  EXPECT_EQ(cut.stepCount, 1);
  TaskSpec badType;
  EXPECT_EQ(ParseTaskRecordV7("77|6|host|-|30000|Y|N|Y|N|n|4|Y|rep|x", &badType, 1), 0);
  TaskSpec shortText;
  EXPECT_EQ(ParseTaskRecordV7("77|2|host|-|30000|Y", &shortText, 1), 0);
  GetParentServer()->versionLetter = 'f';
  TaskSpec notCut;
  EXPECT_EQ(ParseTaskRecordV7("77|2|host|-|30000|Y|N|Y|N|n|4|Y|rep|x", &notCut, 1), 0);
  // Through the work order, the parent's version picks the layout.
  ApplyTaskList(full.c_str());
  ASSERT_NE(FindTask("77"), nullptr);
}

TEST_F(TaskRecords, WorkOrderAddsUpdatesDeletes) {
  std::string order;
  for (int i = 0; i < 30; ++i) order += Record(std::to_string(100 + i), "1", "speed|Y|") + ";";
  ApplyTaskList(order.c_str());
  EXPECT_EQ(CountStoredTasks(), 25);
  EXPECT_NE(FindTask("124"), nullptr);
  EXPECT_EQ(FindTask("125"), nullptr);
  EXPECT_EQ(CountOf(EngineLogText(), "Maximum number of test definitions (25) has been exceeded"), 1);

  // The next order leaves out 103 and holds a malformed record between good ones.
  std::string next;
  for (int i = 0; i < 25; ++i) {
    if (i == 3) continue;
    next += Record(std::to_string(100 + i), "1", i == 5 ? "" : "speed|Y|") + ";";
  }
  next += Record("999", "7", "speed|Y|") + ";";
  ApplyTaskList(next.c_str());
  EXPECT_EQ(FindTask("103"), nullptr);
  EXPECT_NE(FindTask("105"), nullptr);  // a failed update keeps the stored task
  EXPECT_EQ(FindTask("999"), nullptr);
  EXPECT_EQ(CountStoredTasks(), 24);
  ASSERT_EQ(gPosted.size(), 2u);  // 105 (no triple) and 999 (type 7)
  EXPECT_EQ(gPosted[0].first, "105");
  EXPECT_EQ(gPosted[1].first, "999");
  // The same order again: no new error reports.
  ApplyTaskList(next.c_str());
  EXPECT_EQ(gPosted.size(), 2u);
  EXPECT_EQ(CountStoredTasks(), 24);
  // A new id listed twice is stored once, from its first entry.
  ApplyTaskList((Record("777", "1", "speed|Y|") + ";" + Record("777", "1", "ping|Y|")).c_str());
  EXPECT_EQ(CountStoredTasks(), 1);
  ASSERT_NE(FindTask("777"), nullptr);
  EXPECT_EQ(FindTask("777")->spec.steps[0], 1u << PLUGIN_SPEED);
}

TEST_F(TaskRecords, UpdateKeepsCountsAndIdMatches) {
  ApplyTaskList(Record("12ab", "2", "speed|Y|", "5/10").c_str());
  TestDefinition* task = FindTask("12a");
  ASSERT_NE(task, nullptr);
  task->spec.remaining = 2;
  task->spec.runsDone = 3;
  task->runState = 3;
  // Resent unchanged: the same record is updated in place, its count kept.
  ApplyTaskList(Record("12ab", "2", "speed|Y||voip|Y|", "5/10").c_str());
  ASSERT_EQ(FindTask("12a"), task);
  EXPECT_EQ(task->spec.remaining, 2);
  EXPECT_EQ(task->spec.runsDone, 3u);
  EXPECT_EQ(task->runState.load(), 3u);
  EXPECT_EQ(task->spec.stepCount, 1);
  EXPECT_EQ(CountOf(EngineLogText(), "Adding Task 12a"), 1);
  // A changed count restarts it.
  ApplyTaskList(Record("12ab", "2", "speed|Y|", "6/10").c_str());
  EXPECT_EQ(task->spec.count, 6);
  EXPECT_EQ(task->spec.remaining, 6);
  EXPECT_EQ(task->spec.runsDone, 0u);
  // A failed update keeps the record whole, steps and all.
  ApplyTaskList(Record("12ab", "2", "", "9").c_str());
  ASSERT_EQ(FindTask("12a"), task);
  EXPECT_EQ(task->spec.count, 6);
  EXPECT_EQ(task->spec.steps[0], 1u << PLUGIN_SPEED);
  EXPECT_EQ(task->context.testSpecId, 42);
  ASSERT_NE(task->context.extras, nullptr);
}

TEST_F(TaskRecords, TasksReplies) {
  const std::string good = Record("5", "1", "speed|Y|");
  struct Case {
    std::string body;
    int32_t result;
    uint32_t pollMs;
    int32_t tasks;
    uint32_t status;
  } cases[] = {
      {"agent1,?,Y," + good + ",?,30", 1, 60000, 1, 2},
      {"agent1,?,Y," + good + ",?,600", 1, 600000, 1, 2},
      {"agent1,?,Y," + good + ",?,n", 1, 180000, 1, 2},
      {"agent1,?,Y," + good + ",?,x", 1, 60000, 1, 2},
      {"agent1,?,Y,,?,45", 1, 60000, 0, 2},
      {"agent1", 0, 180000, 0, 0},
      {"accessdenied", 0, 180000, 0, 3},
      {"UNINSTALL now", 0, 180000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    ResetJqnContext();
    EXPECT_EQ(ParseTasksReply(c.body.data(), static_cast<int32_t>(c.body.size())), c.result);
    EXPECT_EQ(GetJqnContext().pollIntervalMs.load(), c.pollMs);
    EXPECT_EQ(CountStoredTasks(), c.tasks);
    EXPECT_EQ(GetRemoteAgentStatus(), c.status);
  }
  // Uninstall and access denied delete stored tasks; uninstall asks the task manager.
  SetTaskManagerPresent(1);
  const std::string withTask = "a,?,Y," + good + ",?,60";
  ParseTasksReply(withTask.data(), static_cast<int32_t>(withTask.size()));
  ASSERT_EQ(CountStoredTasks(), 1);
  ParseTasksReply("uninstall", 9);
  EXPECT_EQ(CountStoredTasks(), 0);
  EXPECT_EQ(GetTaskManagerUninstallRequest(), 1);
  EXPECT_EQ(IsStopAllSet(), 1);
  // A reply over the cap is refused and changes nothing.
  ParseTasksReply(withTask.data(), static_cast<int32_t>(withTask.size()));
  std::string huge(kTasksReplyLimit + 1, 'x');
  EXPECT_EQ(ParseTasksReply(huge.data(), static_cast<int32_t>(huge.size())), 0);
  EXPECT_EQ(CountStoredTasks(), 1);
}

TEST_F(TaskRecords, ServerChoice) {
  ApplyTaskList(Record("8", "1", "speed|Y|").c_str());
  TestDefinition* task = FindTask("8");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(GetTaskDefaultTestServer(task), task->spec.testServer.get());
  EXPECT_EQ(GetTaskDefaultReportServer(task), task->spec.testServer.get());  // **testserver
  EXPECT_EQ(GetTaskDefaultTestServer(nullptr), GetParentServer());
  ResolveTaskTestServer(task);
  ASSERT_NE(task->context.testServer, nullptr);
  EXPECT_NE(GetTaskTestServer(task), task->spec.testServer.get());
  EXPECT_STREQ(GetTaskTestServer(task)->host, "testhost.example");
  ReleaseTaskTestServer(task);
  EXPECT_EQ(task->context.testServer, nullptr);
  ResolveTaskReportServer(task);  // freed with the record
}

TEST_F(TaskRecords, CancelAndDeleteAll) {
  ApplyTaskList((Record("1", "1", "speed|Y|") + ";" + Record("2", "1", "speed|Y|")).c_str());
  TestDefinition* task = FindTask("1");
  task->runState = 3;
  task->lastRunTick = 1234;
  task->ticketDelay = 50;
  SetTasksLoaded(1);
  CancelRunningTasks();  // nothing runs: only the list is marked not loaded
  EXPECT_EQ(AreTasksLoaded(), 0);
  EXPECT_EQ(task->lastRunTick, 1234u);
  GetJqnContext().runsInProgress = 1;
  CancelRunningTasks();
  EXPECT_EQ(IsStopAllSet(), 1);
  EXPECT_EQ(task->lastRunTick, 0u);
  EXPECT_EQ(task->ticketDelay, 0u);
  GetJqnContext().runsInProgress = 0;
  GetJqnContext().pollIntervalMs = 60000;
  DeleteAllTasks();
  EXPECT_EQ(CountStoredTasks(), 0);
  EXPECT_EQ(GetJqnContext().pollIntervalMs.load(), 180000u);
}

}  // namespace
