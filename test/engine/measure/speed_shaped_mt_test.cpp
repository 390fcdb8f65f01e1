// The whole speed test client over a shaped link: the host and a throw-away namespace joined by
// veth, tc tbf at 50 Mbit/s on both ends' egress, the TCP speed server and the stand-ins in the
// namespace, the client on the host. Download and upload each measure the shaped rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/runtime/log.h"
#include "test/common/speed_fixture.h"

namespace {

constexpr int kShapedMbit = 50;
constexpr int32_t kLengthMs = 3000;

class SpeedShaped : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::MissingPrerequisite({"ip", "tc", "python3"}); !why.empty()) GTEST_SKIP() << why;
    InitLogBuffer(1 << 20);
    ASSERT_TRUE(link_.Create(kShapedMbit)) << link_.error;
    ASSERT_TRUE(rig_.Start(LPA_BINARY_DIR "/bin", LPA_SOURCE_DIR, link_.ns.name, link_.ns.peerAddr)) << rig_.error;
  }
  void TearDown() override {
    rig_.Stop();  // the processes end before their namespace goes
    link_.Destroy();
  }

  speedfix::ShapedLink link_;
  speedfix::SpeedRig rig_;
};

TEST_F(SpeedShaped, BothDirectionsMeasureTheShapedRate) {
  struct Case {
    const char* name;
    uint32_t direction;
  } cases[] = {{"download", SPEED_DOWNLOAD}, {"upload", SPEED_UPLOAD}};
  const double shapedKbps = kShapedMbit * 1000.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const speedfix::RunResult r = speedfix::RunClient(c.direction, rig_.testServer, kLengthMs, 1);
    ASSERT_TRUE(r.ok()) << "state " << r.state << ", error " << r.lastError;
    printf("%s over %d Mbit/s: %u kbps\n", c.name, kShapedMbit, r.kbps);
    EXPECT_EQ(r.sessions, 1);
    EXPECT_EQ(r.lengthMs, static_cast<uint32_t>(kLengthMs));  // no data limit cut it short
    EXPECT_GT(r.kbps, shapedKbps * 0.9) << r.kbps << " kbps";
    EXPECT_LT(r.kbps, shapedKbps * 1.1) << r.kbps << " kbps";
    // The bytes counted agree with the rate over the length.
    EXPECT_NEAR(static_cast<double>(r.totalBytes) * 8 / kLengthMs, r.kbps, shapedKbps * 0.1);
  }
  // The client was configured by the stand-in in the namespace, over the shaped link.
  EXPECT_GE(rig_.standin->CountRequests("/tallyrun/TallyrunServer/vqs"), 1);
}

}  // namespace
