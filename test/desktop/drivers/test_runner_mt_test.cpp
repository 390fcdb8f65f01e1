// Runners on their own threads, as the dispatcher starts them: two tests side by side, each
// talking only to its own page.
#include "desktop/drivers/test_runner.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/bridges.h"
#include "engine/runtime/identity.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/fake_driver.h"

namespace {

using fake::Step;
using Lines = std::vector<std::string>;

const std::string kProgress = "%%010100010401020023";

Step S(int state, int passes, int pct, const std::string& detail, int rendezvous = 0) {
  Step s;
  s.state = state;
  s.passes = passes;
  s.pct = pct;
  s.detail = detail;
  s.rendezvous = rendezvous;
  return s;
}

const DriverEntry kFakeEntry = {"fake", "42", fake::Factory};

size_t CountLines(const Lines& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

TEST(TestRunnerThreads, TwoRunnersSideBySideEachTalkToTheirOwnPage) {
  const std::string& work = test_common::EnterWorkDir("lpa-runner-mt");
  ASSERT_EQ(chdir(work.c_str()), 0);
  ClearSessionsForTest();
  SetSendPageTextOverride(fake::CaptureToJournal);
  SetTestDriverEntryForTest(&kFakeEntry);
  SetTestStatusCodes("00", "13");
  SetRunLoopSecondsForTest(fake::SecondsSource);  // a still clock: no timed repeats
  fake::TakeJournal();
  fake::Arrived().store(0);
  fake::MostAlive().store(0);

  fake::Script script;
  script.startText = "st={sid}";
  script.steps = {
      S(TEST_STATE_CONNECTING, 3, 0, ""),
      S(TEST_STATE_TESTING, 1, 10, "&s={sid}", 2),  // both drivers are here before going on
      S(TEST_STATE_TESTING, 20, 60, "&s={sid}"),
      S(TEST_STATE_REPORTING, 2, 0, ""),
      S(TEST_STATE_COMPLETE, 1, 0, ""),
  };
  fake::SetNextScript(script);

  LPBTestInstance dispatcher;
  const uint32_t sockets[] = {11, 12};
  const char* sids[] = {"one", "two"};
  for (int i = 0; i < 2; ++i) {
    auto* request = new TestRequest;
    request->owner = &dispatcher;
    request->text = std::string("testtype=fake&sid=") + sids[i];
    request->socket = sockets[i];
    ASSERT_EQ(StartTestRunner(request), 1);
  }

  Lines journal;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CountLines(journal, "deleted ") < 2 && std::chrono::steady_clock::now() < end) {
    for (std::string& l : fake::TakeJournal()) journal.push_back(std::move(l));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(CountLines(journal, "deleted "), 2u);
  EXPECT_EQ(fake::MostAlive().load(), 2);  // they did run at the same time
  EXPECT_EQ(fake::Alive().load(), 0);

  for (int i = 0; i < 2; ++i) {
    const std::string sid = sids[i];
    const std::string other = sids[1 - i];
    const Lines sent = fake::SentTo(journal, sockets[i]);
    const Lines expected = {
        "%%010100010100020000st=" + sid,
        "%%010100010200000000",
        "%%010100010200000000",
        "%%010100010200000000",
        kProgress + "010&s=" + sid,
        kProgress + "060&s=" + sid,
        kProgress + "095",
        kProgress + "095",
    };
    EXPECT_EQ(sent, expected) << sid;
    EXPECT_EQ(CountLines(journal, "init " + std::to_string(sockets[i]) + " sid=" + sid), 1u);
    EXPECT_EQ(CountLines(journal, "complete " + std::to_string(sockets[i]) + " "), 1u);
    for (const std::string& l : sent) EXPECT_EQ(l.find("=" + other), std::string::npos) << l;
  }
  EXPECT_EQ(StatusCodesText(), "4207");

  SetRunLoopSecondsForTest(nullptr);
  SetTestDriverEntryForTest(nullptr);
  SetSendPageTextOverride(nullptr);
  ClearSessionsForTest();
}

}  // namespace
