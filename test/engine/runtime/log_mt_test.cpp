#include "engine/runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/config_record.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFile(nullptr);
    SetLogEcho(0);
    while (UnregisterThreadLog()) {
    }
  }
  // Fresh buffer of the given size; returns its start.
  char* Fresh(int32_t size) {
    EXPECT_EQ(InitLogBuffer(size), ERR_NONE);
    return GetLogWritePos();
  }
  static int32_t Offset(const char* start) { return static_cast<int32_t>(GetLogWritePos() - start); }
  void TearDown() override {
    while (UnregisterThreadLog()) {
    }
    InitLogBuffer(0);
  }
};

// ---- wrap rule -------------------------------------------------------------------------

TEST_F(LogTest, FullBufferWrapsToThreeQuartersBehindABreak) {
  char* start = Fresh(0);
  std::string line(99, 'x');
  line += '\n';
  std::string expected;
  int32_t before = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string l = line;
    l[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(LogString(l.c_str()), 100);
    if (Offset(start) < before) break;  // wrapped
    expected += l;
    before = Offset(start);
  }
  ASSERT_EQ(before, 32700);
  EXPECT_EQ(Offset(start), 24576 + 23 + 100);
  EXPECT_EQ(std::string(start + 24576, 23), LOG_BREAK_TEXT);
  // The oldest three quarters are kept unchanged.
  EXPECT_EQ(std::string(start, 24576), expected.substr(0, 24576));
}

TEST_F(LogTest, TextTooLongForTheBufferIsDropped) {
  char* start = Fresh(256);
  // After a wrap at 192 + 23 there are 37 bytes of room.
  std::string fits(37, 'f'), tooLong(38, 't');
  for (int i = 0; i < 20 && Offset(start) <= 215; ++i) ASSERT_GT(LogString("0123456789\n"), 0);
  EXPECT_EQ(LogString(tooLong.c_str()), 0);
  EXPECT_EQ(LogPrintf("%s", tooLong.c_str()), 0);
  EXPECT_EQ(std::string(start).find('t'), std::string::npos);
  EXPECT_EQ(LogString(fits.c_str()), 37);
  // Much longer than the whole buffer: dropped, and nothing is written past its end.
  std::string huge(5000, 'h');
  EXPECT_EQ(LogPrintf("%s", huge.c_str()), 0);
  EXPECT_EQ(LogString(huge.c_str()), 0);
  EXPECT_LT(Offset(start), 256);
}

TEST_F(LogTest, OneLongTextDoesNotStarveLaterLines) {
  char* start = Fresh(1024);
  std::string longText(600, 'L');
  ASSERT_EQ(LogPrintf("%s\n", longText.c_str()), 601);
  // Many short lines, enough to wrap several times: each one is still written.
  for (int i = 0; i < 200; ++i) ASSERT_GT(LogPrintf("short line %d\n", i), 0) << i;
  EXPECT_NE(std::string(start).find("short line 199\n"), std::string::npos);
  EXPECT_LT(Offset(start), 1024);
}

TEST_F(LogTest, LongPrintfIsWrittenWhole) {
  char* start = Fresh(0);
  std::string big(5000, 'b');
  EXPECT_EQ(LogPrintf("<%s>", big.c_str()), 5002);
  EXPECT_EQ(std::string(start), "<" + big + ">");
}

TEST_F(LogTest, LogCharWrapsAtTheEnd) {
  char* start = Fresh(128);
  for (int i = 0; i < 125; ++i) LogChar('c');
  EXPECT_EQ(Offset(start), 125);
  LogChar('z');  // 125 + 3 reaches the size: wrap first
  EXPECT_EQ(Offset(start), 96 + 23 + 1);
  EXPECT_EQ(std::string(start + 96), std::string(LOG_BREAK_TEXT) + "z");
}

// ---- set-up, banner, writers -----------------------------------------------------------

TEST_F(LogTest, NoBufferDropsEverything) {
  FreeLogBuffer();
  EXPECT_EQ(LogPrintf("x %d", 1), 0);
  EXPECT_EQ(LogString("x"), 0);
  EXPECT_EQ(ResetLog(0, "t"), ERR_NO_RESOURCE);
  EXPECT_EQ(ResetLogWithHeader("t"), ERR_NO_RESOURCE);
  const char* text = "untouched";
  int32_t len = -99;
  EXPECT_EQ(GetTestLogText(&text, &len), ERR_NO_DATA);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(len, -99);
  char out[8];
  EXPECT_EQ(CopyLogSnapshot(out, 0, 8), 0u);
  EXPECT_EQ(GetLogWritePos(), nullptr);
  EXPECT_EQ(InitLogBuffer(-1), ERR_INVALID_PARAM);
  // LogChar makes the default buffer itself.
  LogChar('q');
  EXPECT_STREQ(GetLogWritePos() - 1, "q");
}

TEST_F(LogTest, ResetLogWritesTheBannerAndTitle) {
  char* start = Fresh(32000);
  LogString("old text");
  ASSERT_EQ(ResetLog(0, "LPA Test Audit\n"), ERR_NONE);
  std::string want = "Lumoprobe API version=3.0.0.39 (Nov 30 2023)\n" + std::string(GetCopyrightText()) +
                     "\n\nLPA Test Audit\n";
  EXPECT_EQ(std::string(start), want);
  ASSERT_EQ(ResetLog(5, nullptr), ERR_NONE);
  EXPECT_EQ(GetLogEcho(), 1);
  SetLogEcho(0);
}

TEST_F(LogTest, SmallHelpers) {
  char* start = Fresh(0);
  errno = EACCES;
  LogErrno("open");
  LogNewline();
  LogMsStamp();
  std::string text(start);
  EXPECT_EQ(text.rfind("open: Error 13\n\nMs", 0), 0u) << text;
  EXPECT_EQ(text.size(), strlen("open: Error 13\n\nMs00000000: "));
  EXPECT_EQ(text.back(), ' ');
}

TEST_F(LogTest, EchoAndLogFile) {
  Fresh(0);
  std::string path = std::string(LPA_BINARY_DIR) + "/log_mt_test_" + std::to_string(getpid()) + ".txt";
  ASSERT_EQ(SetLogFile(path.c_str()), ERR_NONE);
  SetLogEcho(1);
  testing::internal::CaptureStdout();
  LogPrintf("line %d\n", 1);
  LogString("line 2\n");
  std::string out = testing::internal::GetCapturedStdout();
  SetLogEcho(0);
  EXPECT_EQ(out, "line 1\nline 2\n");
  ASSERT_EQ(SetLogFile(nullptr), ERR_NONE);
  LogString("not in the file\n");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "line 1\nline 2\n");
  unlink(path.c_str());

  EXPECT_EQ(SetLogFile("/nonexistent-dir/x/log.txt"), ERR_FILE_ACCESS);
  EXPECT_EQ(RestartLog(0, "T\n", "/nonexistent-dir/x/log.txt"), ERR_FILE_ACCESS);
  EXPECT_EQ(SetLogFile(""), ERR_NONE);
}

// ---- marks and snapshots ---------------------------------------------------------------

TEST_F(LogTest, TestLogTextAfterHeaderAndTwice) {
  Fresh(32000);
  LogString("before the test\n");
  ASSERT_EQ(ResetLogWithHeader("Speed Test"), ERR_NONE);
  const char* text = nullptr;
  int32_t len = 0;
  ASSERT_EQ(GetTestLogText(&text, &len), ERR_NONE);
  std::string first(text, static_cast<size_t>(len));
  std::string head = std::string("\nSpeed Test\n") + GetSerialNumber() + " run time is ";
  EXPECT_EQ(first.rfind(head, 0), 0u) << first;
  EXPECT_NE(first.find(std::string(" mins\nAPI version is ") + GetVersionText() + "\n"), std::string::npos);
  EXPECT_EQ(first.find("before the test"), std::string::npos);

  // Nothing logged in between: the same text again.
  const char* text2 = nullptr;
  int32_t len2 = 0;
  ASSERT_EQ(GetTestLogText(&text2, &len2), ERR_NONE);
  EXPECT_EQ(text2, text);
  EXPECT_EQ(len2, len);
  std::string copy;
  ASSERT_EQ(CopyTestLogText(&copy), ERR_NONE);
  EXPECT_EQ(copy, first);

  LogString("more\n");
  ASSERT_EQ(CopyTestLogText(&copy), ERR_NONE);
  EXPECT_EQ(copy, first + "more\n");
}

TEST_F(LogTest, EmptySnapshotGivesNoData) {
  Fresh(0);
  const char* text = "keep";
  int32_t len = 7;
  EXPECT_EQ(GetTestLogText(&text, &len), ERR_NO_DATA);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(len, 7);
  std::string copy = "keep";
  EXPECT_EQ(CopyTestLogText(&copy), ERR_NO_DATA);
  EXPECT_EQ(copy, "keep");
}

TEST_F(LogTest, SnapshotBeyondTheMarkAfterAWrapGivesLengthZero) {
  char* start = Fresh(1024);
  for (int i = 0; i < 90 && Offset(start) < 900; ++i) LogString("0123456789");
  SetLogSnapshotStart();
  for (int i = 0; i < 20; ++i) LogString("0123456789");  // wraps back to 768
  const char* text = nullptr;
  int32_t len = -1;
  ASSERT_EQ(GetTestLogText(&text, &len), ERR_NONE);
  EXPECT_EQ(len, 0);
  char out[32];
  EXPECT_EQ(CopyLogSnapshot(out, 0, sizeof out), 0u);
}

TEST_F(LogTest, SnapshotCopiesInReportPieces) {
  Fresh(0);
  LogString("ignored ");
  SetLogSnapshotStart();
  std::string body;
  for (int i = 0; i < 7; ++i) body += "piece " + std::to_string(i) + "\n";
  LogString(body.c_str());
  FreezeLogForReport();
  LogString("after the mark");
  std::string got;
  char piece[20];
  for (int call = 0; call < 100; ++call) {
    uint32_t n = CopyLogSnapshot(piece, 20 * call, sizeof piece);
    if (n == 0) break;
    got.append(piece, n);
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(CopyLogSnapshot(piece, 0, 0), 0u);
  EXPECT_EQ(CopyLogSnapshot(piece, -1, 20), 0u);

  // MarkLogPosition moves only the position: the copy now reaches the newest text.
  MarkLogPosition();
  char all[256];
  uint32_t n = CopyLogSnapshot(all, 0, sizeof all);
  EXPECT_EQ(std::string(all, n), body + "after the mark");
}

TEST_F(LogTest, EncodeLogTextTakesEveryByteUpToTheMark) {
  char* start = Fresh(0);
  LogString("a b&c/d\n");
  FreezeLogForReport();
  LogString("zz");
  int32_t index = 0;
  std::string got;
  char out[8];
  for (int i = 0; i < 50; ++i) {
    int32_t n = EncodeLogText(out, &index, sizeof out);
    if (n == 0) break;
    ASSERT_LT(n, static_cast<int32_t>(sizeof out));
    EXPECT_EQ(out[n], '\0');
    got.append(out, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "a%20b%26c%2Fd%0A");
  EXPECT_EQ(index, 8);
  EXPECT_EQ(EncodeLogText(out, &index, 3), 0);

  char one[4];
  EXPECT_EQ(EncodeLogChar(one, 1), 3);
  EXPECT_EQ(std::string(one, 3), "%20");
  EXPECT_EQ(EncodeLogChar(one, 0), 1);
  EXPECT_EQ(one[0], 'a');
  EXPECT_EQ(EncodeLogChar(one, Offset(start)), 0);  // at the write offset: nothing
  EXPECT_EQ(EncodeLogChar(one, -1), 0);
}

// ---- per-thread capture ----------------------------------------------------------------

std::string ReadAll() {
  std::string s;
  char piece[64];
  uint32_t got = 0;
  for (uint32_t off = 0; off < 1'000'000; off += got) {
    if (!ReadThreadLog(off, piece, &got, sizeof piece) || got == 0) break;
    s.append(piece, got);
  }
  return s;
}

void* ChildLogs(void* p) {
  LogString(static_cast<const char*>(p));
  UnregisterThreadLog();
  return nullptr;
}

TEST_F(LogTest, StartedThreadWritesIntoItsStartersCapture) {
  Fresh(0);
  uint32_t count = 123;
  char piece[8];
  EXPECT_EQ(ReadThreadLog(0, piece, &count, 8), 0);  // no capture yet
  EXPECT_EQ(count, 123u);
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("parent\n");
  // The child's very first line is captured: it is attached before its body runs.
  ASSERT_EQ(StartEngineThread(ChildLogs, const_cast<char*>("child\n"), 1, nullptr), 1);
  LogString("parent again\n");
  EXPECT_EQ(ReadAll(), "parent\nchild\nparent again\n");
  EXPECT_EQ(UnregisterThreadLog(), 1);
  EXPECT_EQ(UnregisterThreadLog(), 0);
  // Without a capture the child captures nothing and the start still works.
  ASSERT_EQ(StartEngineThread(ChildLogs, const_cast<char*>("alone\n"), 1, nullptr), 1);
}

struct Survivor {
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::string seen;
  int32_t unregistered = -1;
};

void* OutlivesStarter(void* p) {
  auto* s = static_cast<Survivor*>(p);
  for (int i = 0; i < 500 && !s->go.load(); ++i) SleepMs(5);
  LogString("child after the starter left\n");
  s->seen = ReadAll();
  s->unregistered = UnregisterThreadLog();
  s->done = true;
  return nullptr;
}

TEST_F(LogTest, CaptureChainSurvivesItsStarter) {
  Fresh(0);
  static Survivor s;
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("starter\n");
  ASSERT_EQ(StartEngineThread(OutlivesStarter, &s, 0, nullptr), 1);
  EXPECT_EQ(UnregisterThreadLog(), 1);
  s.go = true;
  for (int i = 0; i < 500 && !s.done.load(); ++i) SleepMs(5);
  ASSERT_TRUE(s.done.load());
  EXPECT_EQ(s.seen, "starter\nchild after the starter left\n");
  EXPECT_EQ(s.unregistered, 1);
}

TEST_F(LogTest, ShareThreadLogByIdentity) {
  Fresh(0);
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("a\n");
  std::atomic<bool> shared{false};
  std::string seen;
  std::thread t([&] {
    for (int i = 0; i < 500 && !shared.load(); ++i) SleepMs(2);
    LogString("b\n");
    seen = ReadAll();
    UnregisterThreadLog();
  });
  ShareThreadLog(t.native_handle());
  shared = true;
  t.join();
  EXPECT_EQ(seen, "a\nb\n");
  EXPECT_EQ(ReadAll(), "a\nb\n");
}

TEST_F(LogTest, FreezeKeepsTheCaptureButNotLaterText) {
  char* start = Fresh(0);
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("kept\n");
  FreezeThreadLog();
  LogString("buffer only\n");
  EXPECT_EQ(ReadAll(), "kept\n");
  EXPECT_NE(std::string(start).find("buffer only\n"), std::string::npos);

  // GetTestLogText freezes too; BeginTestLog starts a fresh capture.
  BeginTestLog();
  LogString("fresh\n");
  EXPECT_EQ(ReadAll(), "fresh\n");
  const char* text;
  int32_t len;
  ASSERT_EQ(GetTestLogText(&text, &len), ERR_NONE);
  EXPECT_EQ(std::string(text, len), "fresh\n");
  LogString("late\n");
  EXPECT_EQ(ReadAll(), "fresh\n");
}

TEST_F(LogTest, CaptureSpansChunksAndOutlastsWraps) {
  Fresh(1024);  // the buffer wraps many times; the capture keeps everything
  ASSERT_NE(RegisterThreadLog(), nullptr);
  std::string all;
  for (int i = 0; i < 600; ++i) {
    std::string l = "capture line " + std::to_string(i) + "\n";
    ASSERT_GT(LogString(l.c_str()), 0);
    all += l;
  }
  ASSERT_GT(all.size(), 2u * LOG_CHUNK_CAPACITY);
  EXPECT_EQ(ReadAll(), all);
  char piece[20];
  uint32_t got = 0;
  ASSERT_EQ(ReadThreadLog(LOG_CHUNK_CAPACITY - 10, piece, &got, sizeof piece), 1);
  ASSERT_EQ(got, sizeof piece);
  EXPECT_EQ(std::string(piece, got), all.substr(LOG_CHUNK_CAPACITY - 10, 20));
  ASSERT_EQ(ReadThreadLog(static_cast<uint32_t>(all.size()), piece, &got, sizeof piece), 1);
  EXPECT_EQ(got, 0u);
}

TEST_F(LogTest, RegisteringAgainReplacesTheCapture) {
  Fresh(0);
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("first\n");
  ASSERT_NE(RegisterThreadLog(), nullptr);
  LogString("second\n");
  EXPECT_EQ(ReadAll(), "second\n");
  EXPECT_EQ(UnregisterThreadLog(), 1);
  EXPECT_EQ(UnregisterThreadLog(), 0);
}

// ---- many threads ----------------------------------------------------------------------

struct Writer {
  int id = 0;
  std::atomic<bool>* stop = nullptr;
  std::string captured;
  std::string expected;
  std::atomic<uint8_t> running{0};
};

void* WriterBody(void* p) {
  auto* w = static_cast<Writer*>(p);
  RegisterThreadLog();
  for (int i = 0; i < 400; ++i) {
    char line[64];
    snprintf(line, sizeof line, "writer %d line %d\n", w->id, i);
    w->expected += line;
    if (i % 2) {
      LogPrintf("writer %d line %d\n", w->id, i);
    } else {
      LogString(line);
    }
  }
  w->captured = ReadAll();
  UnregisterThreadLog();
  w->running = 0;
  return nullptr;
}

TEST_F(LogTest, ConcurrentWritersReadersAndRegistrations) {
  Fresh(8192);  // small enough to wrap again and again
  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::vector<Writer> writers(kWriters);

  // Registering, sharing and reading thread, plus a snapshot reader.
  std::thread churn([&] {
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      RegisterThreadLog();
      LogPrintf("churn %d\n", i);
      char piece[32];
      uint32_t got;
      ReadThreadLog(0, piece, &got, sizeof piece);
      if (i % 10 == 0) StartEngineThread(ChildLogs, const_cast<char*>("churn child\n"), 0, nullptr);
      UnregisterThreadLog();
    }
  });
  std::thread snap([&] {
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      std::string copy;
      CopyTestLogText(&copy);
      char piece[20];
      CopyLogSnapshot(piece, 20 * (i % 50), sizeof piece);
      int32_t index = 0;
      char enc[64];
      EncodeLogText(enc, &index, sizeof enc);
      SetLogSnapshotStart();
      LogChar('.');
    }
  });
  for (int i = 0; i < kWriters; ++i) {
    writers[i].id = i;
    writers[i].stop = &stop;
    ASSERT_EQ(StartEngineThread(WriterBody, &writers[i], 0, &writers[i].running), 1);
  }
  for (int i = 0; i < kWriters; ++i) {
    for (int k = 0; k < 3000 && writers[i].running.load(); ++k) SleepMs(5);
  }
  stop = true;
  churn.join();
  snap.join();
  for (auto& w : writers) {
    ASSERT_EQ(w.running.load(), 0);
    // Each capture holds exactly its own thread's lines, in order.
    EXPECT_EQ(w.captured, w.expected) << "writer " << w.id;
  }
  SleepMs(50);  // let detached churn children finish
}

}  // namespace
