// "log.txt" is emptied by the first line of each run. Each scenario runs in a child process
// (a fresh run); this process itself never writes the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/support/debug_log.h"
#include "test/common/temp_dir.h"

namespace {

using test_common::TempDir;

using test_common::ReadFile;
using test_common::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs body in a child whose working directory is dir; the child's exit status is body's.
#define IN_FRESH_RUN(dir, body)                                          \
  EXPECT_EXIT(                                                           \
      {                                                                  \
        if (chdir((dir).c_str()) != 0) std::_Exit(2);                    \
        std::_Exit((body) ? 0 : 1);                                      \
      },                                                                 \
      ::testing::ExitedWithCode(0), "")

TEST(DebugLogTest, FirstLineOfARunEmptiesTheFileThenLinesAppend) {
  TempDir temp("lpa_debuglog");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  WriteFile(dir + "/log.txt", "left over from the last run\n");
  const std::string long_text(3000, 'x');  // longer than any fixed line buffer
  IN_FRESH_RUN(dir, ([&] {
                 if (DebugLogPath.load() != nullptr) return false;
                 DebugLog("Starting Websocket Server on port %d\n", 32658);
                 DebugLog("no line end");
                 DebugLog(" %s\n", long_text.c_str());
                 return std::string(DebugLogPath.load()) == "log.txt";
               }()));
  EXPECT_EQ(ReadFile(dir + "/log.txt"),
            "Starting Websocket Server on port 32658\nno line end " + long_text + "\n");
}

TEST(DebugLogTest, DisabledLogNeitherCreatesNorEmptiesTheFile) {
  TempDir temp("lpa_debuglog");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  WriteFile(dir + "/log.txt", "kept\n");
  IN_FRESH_RUN(dir, ([] {
                 SetDebugLogEnabled(0);
                 DebugLog("dropped\n");
                 return DebugLogPath.load() == nullptr;
               }()));
  EXPECT_EQ(ReadFile(dir + "/log.txt"), "kept\n");

  // The first line written once the log is enabled again still begins the file.
  IN_FRESH_RUN(dir, ([] {
                 SetDebugLogEnabled(0);
                 DebugLog("dropped\n");
                 SetDebugLogEnabled(1);
                 DebugLog("written\n");
                 return true;
               }()));
  EXPECT_EQ(ReadFile(dir + "/log.txt"), "written\n");

  TempDir empty_temp("lpa_debuglog");
  const std::string& empty_dir = empty_temp.path();
  IN_FRESH_RUN(empty_dir, ([] {
                 SetDebugLogEnabled(0);
                 DebugLog("dropped\n");
                 return true;
               }()));
  EXPECT_FALSE(Exists(empty_dir + "/log.txt"));
}

TEST(DebugLogTest, PlantedSymlinkIsNotFollowed) {
  TempDir temp("lpa_debuglog");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  WriteFile(dir + "/precious", "precious\n");
  ASSERT_EQ(symlink((dir + "/precious").c_str(), (dir + "/log.txt").c_str()), 0);
  IN_FRESH_RUN(dir, ([] {
                 DebugLog("line\n");
                 return true;
               }()));
  EXPECT_EQ(ReadFile(dir + "/precious"), "precious\n");
}

TEST(DebugLogTest, LinesFromManyThreadsStayWhole) {
  TempDir temp("lpa_debuglog");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  IN_FRESH_RUN(dir, ([] {
                 std::vector<std::thread> threads;
                 for (int t = 0; t < kThreads; ++t) {
                   threads.emplace_back([t] {
                     for (int i = 0; i < kLines; ++i) DebugLog("thread %d line %03d end\n", t, i);
                   });
                 }
                 for (auto& th : threads) th.join();
                 return true;
               }()));
  std::istringstream lines(ReadFile(dir + "/log.txt"));
  std::string line;
  int count = 0;
  std::vector<int> per_thread(kThreads, 0);
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d end", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(per_thread[t], i) << "thread " << t << " out of order";
    ++per_thread[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
