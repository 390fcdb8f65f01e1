// The configuration cache and the parent server under concurrent use (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/peers/standin.h"

namespace {

TEST(ServerConfigThreads, ConcurrentExchangesShareTheCacheSafely) {
  test_common::DirectEngineSettings();
  test_common::FreshEngineLog();
  ClearServerConfigCache();
  peers::Standin a({"--plugins", "speed,voip,route"});
  peers::Standin b({"--plugins", "ping"});
  ASSERT_TRUE(a.ok() && b.ok());

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string& target = (t % 2 == 0) ? a.hostPort() : b.hostPort();
      uint32_t plugins = (t % 2 == 0) ? 2816u : (1u << SERVER_PLUGIN_PING);
      for (int i = 0; i < kRounds; ++i) {
        ServerRecord* record = CreateServerRecord(target.c_str());
        if (record == nullptr || GetServerConfig(record) != 1 ||
            record->config.plugins != plugins || strcmp(record->jqnPassword, "") == 0) {
          ++failures;
        }
        DeleteServerRecord(record);
      }
    });
  }
  // Meanwhile the cache is emptied and counted and the parent server refilled and copied.
  std::thread churn([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      if (i % 10 == 0) ClearServerConfigCache();
      CountServerConfigCache();
      FillParentServer(0, static_cast<uint16_t>(80 + i % 3), "pw",
                       (i % 2) ? "one.example" : "two.example");
      ServerRecord* copy = CopyParentServer();
      if (copy == nullptr || copy->host == nullptr) ++failures;
      DeleteServerRecord(copy);
      SetParentServerStamp(static_cast<uint32_t>(i));
      GetParentServerStamp();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  churn.join();
  EXPECT_EQ(failures.load(), 0);
  // Every set of requests fetched a whole configuration; with the cache cleared now and then
  // there were more than one, but never more than one per exchange.
  EXPECT_GE(a.CountRequests("/tallyrun/TallyrunServer/vqs"), 1);
  EXPECT_LE(a.CountRequests("/tallyrun/TallyrunServer/vqs"), kThreads / 2 * kRounds);
  EXPECT_EQ(a.CountRequests("/tallyrun/TallyrunServer/vqs"),
            a.CountRequests("/tallyrun/TallyrunServer/jqnpass"));
  EXPECT_LE(CountServerConfigCache(), 2);
  ClearServerConfigCache();
}

}  // namespace
