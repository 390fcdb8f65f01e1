// The shared handle rules as every handle type uses them: the one tag check for both handle
// shapes, a start that fails for a test and for a server, and the terminate texts.
#include "engine/runtime/handle.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

struct HeadHandle {  // test and server objects
  EngineHandleHead head;
  int32_t value;
};

struct FirstWordHandle {  // report objects
  uint32_t tag;
  int32_t value;
};

TEST(HandleCheck, BothShapesNullAndForeignTags) {
  HeadHandle withHead{};
  withHead.head.tag = TAG_TCP_SPEED_SERVER;
  FirstWordHandle firstWord{TAG_SPEED_REPORT, 0};
  const HeadHandle* constHead = &withHead;

  EXPECT_EQ(CheckHandle(&withHead, TAG_TCP_SPEED_SERVER), &withHead);
  EXPECT_EQ(CheckHandle(constHead, TAG_TCP_SPEED_SERVER), constHead);
  EXPECT_EQ(CheckHandle(&withHead, TAG_SPEED_TEST), nullptr);
  EXPECT_EQ(CheckHandle(static_cast<HeadHandle*>(nullptr), TAG_TCP_SPEED_SERVER), nullptr);
  EXPECT_EQ(CheckHandle(&firstWord, TAG_SPEED_REPORT), &firstWord);
  EXPECT_EQ(CheckHandle(&firstWord, TAG_CAPACITY_REPORT), nullptr);
  EXPECT_EQ(CheckHandle(static_cast<FirstWordHandle*>(nullptr), TAG_SPEED_REPORT), nullptr);
  withHead.head.tag = 0;  // a freed record
  EXPECT_EQ(CheckHandle(&withHead, TAG_TCP_SPEED_SERVER), nullptr);
}

TEST(HandleStart, FailedStartMarksATestButNotTheLastErrorForAServer) {
  // No routine: the thread start fails without creating a thread.
  const struct {
    bool test;
    int32_t lastErrorAfter;
    TestState stateAfter;
  } cases[] = {
      {true, ERR_THREAD_START, TEST_STATE_FAILED},
      {false, ERR_DNS_LOOKUP, TEST_STATE_CONNECTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test ? "test" : "server");
    HeadHandle h{};
    h.head.stopRequest = 1;
    std::atomic<TestState> state{TEST_STATE_CONNECTING};
    SetLastEngineError(ERR_DNS_LOOKUP);
    EXPECT_EQ(StartHandleThread(&h.head, nullptr, &h, 0, c.test ? &state : nullptr),
              ERR_THREAD_START);
    EXPECT_EQ(h.head.running.load(), 0);
    EXPECT_EQ(h.head.stopRequest.load(), 0);
    EXPECT_EQ(GetLastEngineError(), c.lastErrorAfter);
    EXPECT_EQ(state.load(), c.stateAfter);
  }
  SetLastEngineError(ERR_NONE);
}

TEST(HandleTerminate, ServerTextsReplaceTheTestTexts) {
  ASSERT_EQ(InitLogBuffer(0), ERR_NONE);
  HeadHandle h{};  // not running: returns without a sleep
  EXPECT_EQ(TerminateHandleRun(&h.head, kServerTerminatingText, kServerTerminatedText), ERR_NONE);
  EXPECT_EQ(h.head.stopRequest.load(), 1);
  std::string log;
  ASSERT_EQ(CopyTestLogText(&log), ERR_NONE);
  EXPECT_EQ(log, "Terminating Server Thread\nServer Thread Terminated\n");
}

}  // namespace
