#include "desktop/server/page_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "test/common/temp_dir.h"

namespace {

std::atomic<int64_t> g_now{1000};
int64_t FakeNow() { return g_now.load(); }

class PageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-page-session-test");
    g_now = 1000;
    SetSessionClockForTest(FakeNow);
    ClearSessionsForTest();
  }
  void TearDown() override {
    ClearSessionsForTest();
    SetSessionClockForTest(nullptr);
  }
};

TEST_F(PageSessionTest, NewRecordIsEmpty) {
  PageSessionPtr s = FindOrCreateSession(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Socket(), 5u);
  EXPECT_EQ(s->Peer(), "");
  EXPECT_FALSE(s->Allowed());
  EXPECT_FALSE(s->Proxy());
  EXPECT_EQ(s->LastSeen(), 1000);
  EXPECT_EQ(SessionCountForTest(), 1u);
  // The same id finds the same record.
  EXPECT_EQ(FindOrCreateSession(5).get(), s.get());
  EXPECT_EQ(FindSession(5).get(), s.get());
  EXPECT_EQ(SessionCountForTest(), 1u);
}

TEST_F(PageSessionTest, FindNeverCreates) {
  EXPECT_EQ(FindSession(-1), nullptr);
  EXPECT_EQ(FindSession(77), nullptr);
  EXPECT_EQ(FindSession(int64_t{1} << 40), nullptr);
  EXPECT_EQ(SessionCountForTest(), 0u);
}

TEST_F(PageSessionTest, IdleRecordsArePurgedAt181Seconds) {
  PageSessionPtr a = FindOrCreateSession(1);
  a->SetPeer("server-a");
  a.reset();
  g_now = 1000 + 180;
  FindOrCreateSession(2);  // lookup of another socket purges
  ASSERT_TRUE(FindSession(1));  // 180 s idle survives (and this lookup stamps it again)
  EXPECT_EQ(FindSession(1)->Peer(), "server-a");
  g_now = 1180 + 181;
  FindOrCreateSession(3);
  EXPECT_EQ(FindSession(1), nullptr);
  EXPECT_EQ(FindSession(2), nullptr);  // 181 s idle as well
  EXPECT_EQ(SessionCountForTest(), 1u);
}

TEST_F(PageSessionTest, SendsAndLookupsKeepARecordAlive) {
  PageSessionPtr a = FindOrCreateSession(1);
  for (int i = 0; i < 5; ++i) {
    g_now = g_now + 100;
    a->Touch();
    PurgeSessions();
  }
  EXPECT_EQ(SessionCountForTest(), 1u);
  g_now = g_now + 181;
  PurgeSessions();
  EXPECT_EQ(SessionCountForTest(), 0u);
  // A holder of the record keeps using it safely after the purge.
  a->SetAllowed(true);
  EXPECT_TRUE(a->Allowed());
}

TEST_F(PageSessionTest, ClosedConnectionNeverHandsItsStateOn) {
  // Page on connection 10 chooses its server and is allowed, then closes.
  PageSessionPtr old = FindOrCreateSession(10);
  old->SetPeer("10.1.1.1");
  old->SetAllowed(true);
  old->SetProxy(true);
  AgentPageSink()->OnPageClosed(10);
  EXPECT_EQ(FindSession(10), nullptr);
  // Whatever number the next connection gets, a new record starts empty.
  PageSessionPtr fresh = FindOrCreateSession(11);
  EXPECT_EQ(fresh->Peer(), "");
  EXPECT_FALSE(fresh->Allowed());
  EXPECT_FALSE(fresh->Proxy());
  // A late send for the closed id makes only an empty record.
  PageSessionPtr late = FindOrCreateSession(10);
  EXPECT_NE(late.get(), old.get());
  EXPECT_FALSE(late->Allowed());
  EXPECT_EQ(late->Peer(), "");
  DropSession(999);  // unknown: nothing happens
  EXPECT_EQ(SessionCountForTest(), 2u);
}

TEST_F(PageSessionTest, TwoPagesHaveIndependentRecords) {
  PageSessionPtr a = FindOrCreateSession(1), b = FindOrCreateSession(2);
  a->SetPeer("a");
  a->SetAllowed(true);
  EXPECT_EQ(b->Peer(), "");
  EXPECT_FALSE(b->Allowed());
  DropSession(1);
  EXPECT_EQ(FindSession(2).get(), b.get());
}

TEST_F(PageSessionTest, PrefixAndLogServerSetting) {
  EXPECT_EQ(SocketPrefix(0), "Skt=0>");
  EXPECT_EQ(SocketPrefix(4294967295u), "Skt=4294967295>");
  ClearLogServerAddressSetting();
  unsetenv("LPA_LOG_SERVER");
  EXPECT_EQ(LogServerAddressSetting(), kDefaultLogServerAddress);
  setenv("LPA_LOG_SERVER", "127.0.0.9", 1);
  EXPECT_EQ(LogServerAddressSetting(), "127.0.0.9");
  SetLogServerAddressSetting("127.0.0.8:81");
  EXPECT_EQ(LogServerAddressSetting(), "127.0.0.8:81");
  ClearLogServerAddressSetting();
  unsetenv("LPA_LOG_SERVER");
}

}  // namespace
