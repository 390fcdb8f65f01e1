// The connection type text is replaced by the detection thread of every test while report
// heads on other threads read it: each reader gets a whole copy of one of the texts set.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/interfaces.h"

namespace {

TEST(InterfaceType, SettersAndReadersOnManyThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const char* texts[] = {"WiFi", "Ethernet", "-", "  Ethernet"};
      for (int i = 0; i < 20000; ++i) SetInterfaceType(texts[(i + w) % 4]);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::string t = GetInterfaceType();
        if (!t.empty() && t != "WiFi" && t != "Ethernet") bad.fetch_add(1);
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  SetInterfaceType("-");
}

}  // namespace
