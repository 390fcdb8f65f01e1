// Reading a route test from another thread while it traces: every getter the driver uses, in a
// loop, beside the trace thread that adds hops and replies.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/log.h"

namespace {

TEST(RouteApiThreads, GettersBesideARunningTrace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (ICMP)";
  InitLogBuffer(0);
  RouteTest* t = nullptr;
  ASSERT_EQ(CreateRouteTest(&t, "sid", "127.0.0.1", "", 5, 2000, 800, 2, -1), 0);
  std::atomic<bool> done{false};
  int64_t reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      int32_t count = 0, pph = 0, v = 0;
      GetRouteTestHopCount(t, &count);
      GetRouteTestPingsPerHop(t, &pph);
      int32_t percent = 0;
      GetRouteTestProgress(t, &percent);
      for (int32_t i = 0; i < count; ++i) {
        GetRouteTestHopAvgMs(t, i, &v);
        GetRouteTestHopLoss(t, i, &v);
        GetRouteTestHopDone(t, i, &v);
        char text[64];
        GetRouteTestHopName(t, i, text, sizeof text);
        for (int32_t p = 0; p < pph; ++p) {
          GetRouteTestProbeMs(t, i, p, &v);
          int32_t length = sizeof text;
          GetRouteTestHopAddress(t, i, p, text, &length);
        }
      }
      GetRouteTestDnsTime(t, &v);
      ++reads;
      usleep(200);
    }
  });
  ASSERT_EQ(StartRouteTest(t, 0), 0);
  uint32_t state = 0;
  for (int i = 0; i < 1000; ++i) {
    GetRouteTestStatus(t, &state);
    if (state >= TEST_STATE_COMPLETE) break;
    usleep(10000);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  EXPECT_GT(reads, 10);
  int32_t count = 0;
  GetRouteTestHopCount(t, &count);
  EXPECT_EQ(count, 1);
  DeleteRouteTest(t);
}

}  // namespace
