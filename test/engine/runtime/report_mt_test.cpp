// Content-Length must equal the body while other threads log, restart the shared log and change
// what the head reads: the counting and the sending pass have to see the same bytes.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "test/peers/standin.h"

namespace {

std::atomic<uint32_t> g_flips{0};

std::string FlippingType() { return (g_flips.load() & 1) ? "WiFi" : "Ethernet-with-a-longer-name"; }

// A family whose head also carries the network statistics keys.
int32_t QualityHead(int32_t index, char* d, int32_t room, void*) {
  if (index != 0) return -1;
  int32_t n = FormatReportHead(d, room, nullptr, "speed", "127.0.0.1", 1, 0, nullptr, 0);
  n += FormatNetStatsQuery(d + n, room - n, "");
  return n;
}

int32_t QualityContent(SocketRecord* connection, void* argument) {
  int32_t total = SendReportSection(connection, QualityHead, argument);
  return total + SendConsoleAndThreadLog(connection, argument);
}

// As the network statistics report: the whole shared log, which the other thread keeps writing.
int32_t SharedLogContent(SocketRecord* connection, void* argument) {
  int32_t total = SendReportSection(connection, QualityHead, argument);
  return total + SendConsoleAndSharedLog(connection, argument);
}

// Another test on another thread: logs lines of changing length, restarts the shared log (as a
// second test's start does), and keeps changing the location, the client address, the
// connection type, the test spec id and the network statistics.
struct Noise {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::thread thread;
  void Start() {
    thread = std::thread([this] {
      for (uint32_t i = 0; !stop.load() && i < 50000000; ++i) {
        LogPrintf("other test line %u %s\n", i, (i % 3) ? "x" : "a much longer piece of text");
        if (i % 40 == 0) ResetLogWithHeader("Other test\n");
        if (i % 7 == 0) {
          if (i & 8) {
            SetLocation(0, i * 0.001, -1.0 * i, 3.0, 0, 0);
          } else {
            ClearLocation();
          }
          SetLastClientAddress((i & 16) ? 0x7F000001 : 0xC0A8FE0A);
          SetTestSpecId((i & 32) ? 0 : 1234567);
          g_flips.fetch_add(1);
          NetStatCounters c{1, 100000 + i, 5000 + i * 37, 95000, i, 2 * i, 3 * i, 4 * i};
          SetNetStatCounters(c);
          UpdateNetStatSeconds();
        }
        rounds.fetch_add(1);
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  }
  void Finish() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

TEST(ReportConcurrency, ContentLengthMatchesTheBodyWhileAnotherTestLogs) {
  SetConfigDirectory(nullptr);
  ASSERT_EQ(InitLogBuffer(2048), 0);  // small: the other test's lines wrap it often
  ResetAgentState();
  SetConfigAgentName("mt-agent");
  SetReportInterfaceTypeSource(FlippingType);
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ASSERT_NE(record, nullptr);

  Noise noise;
  noise.Start();
  const int kReports = 6;
  int statusOk = 0;
  for (int i = 0; i < kReports; ++i) {
    ResetLogWithHeader("Report under load\n");
    for (int j = 0; j < 60; ++j) LogPrintf("own line %d of report %d\n", j, i);
    if (PostTestResults(record, "Speed", QualityContent, nullptr, nullptr, nullptr) == 200) {
      ++statusOk;
    }
    if (PostPluginError(record, 3, 2, "127.0.0.1") == 200) ++statusOk;
    if (PostTestResults(record, "Net Stats", SharedLogContent, nullptr, nullptr, nullptr) == 200) {
      ++statusOk;
    }
  }
  noise.Finish();
  EXPECT_GT(noise.rounds.load(), 100u);
  EXPECT_EQ(statusOk, 3 * kReports);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), static_cast<size_t>(3 * kReports));
  for (const peers::StandinReport& r : reports) {
    EXPECT_TRUE(r.lengthOk) << "Content-Length " << r.contentLength << ", body " << r.bodyLength
                            << ", beyond " << r.extraBytes;
  }
  SetReportInterfaceTypeSource(nullptr);
  DeleteServerRecord(record);
  ResetAgentState();
}

// Many posting threads at once, each with its own capture: every report carries its own
// thread's log and a matching length.
TEST(ReportConcurrency, ParallelPostsEachSendTheirOwnThreadLog) {
  SetConfigDirectory(nullptr);
  ASSERT_EQ(InitLogBuffer(1 << 15), 0);
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  const int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RegisterThreadLog();
      ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
      for (int j = 0; j < 40; ++j) LogPrintf("thread-%d-line-%d\n", t, j);
      if (PostTestResults(record, "Speed", QualityContent, nullptr, nullptr, nullptr) == 200) {
        ok.fetch_add(1);
      }
      DeleteServerRecord(record);
      UnregisterThreadLog();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), static_cast<size_t>(kThreads));
  int seen = 0;
  for (const peers::StandinReport& r : reports) {
    EXPECT_TRUE(r.lengthOk);
    for (int t = 0; t < kThreads; ++t) {
      std::string mine = "thread-" + std::to_string(t) + "-line-39";
      if (r.body.find(mine) == std::string::npos) continue;
      ++seen;
      for (int u = 0; u < kThreads; ++u) {
        if (u == t) continue;
        EXPECT_EQ(r.body.find("thread-" + std::to_string(u) + "-line-"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(seen, kThreads);
}

}  // namespace
