// Test-spec download against the stand-in, the test-spec line and the string maps.
#include "engine/agent/remote/test_spec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/runtime/http_client.h"
#include "engine/runtime/report.h"
#include "test/common/engine_log.h"
#include "test/peers/standin.h"

namespace {

class TestSpecFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    test_common::FreshEngineLog();
    SetTestSpecId(0);
  }
};

// Waits (bounded) until the fetch ends; the final state.
uint32_t WaitEnded(TestSpec* spec) {
  uint32_t state = 0;
  for (int i = 0; i < 300; ++i) {
    GetTestSpecState(spec, &state);
    if (state == 7 || state == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

TEST_F(TestSpecFetch, FetchesDefinitionsAndSetsTheId) {
  peers::Standin server({"--testspec-id", "77", "--testspec-line",
                         "vqs.testspec=x|y|speed=duration=10,port=80|voip=lines=2,bad,after=1|ping"});
  ASSERT_TRUE(server.ok());
  TestSpec* spec = nullptr;
  ASSERT_EQ(CreateTestSpec(&spec, server.hostPort().c_str(), "my app/../x"), 0);
  ASSERT_EQ(WaitEnded(spec), 7u);
  EXPECT_EQ(GetTestSpecId(), 77);
  EXPECT_EQ(server.CountRequests("/tallyrun/my%20app%2F..%2Fx.app"), 1);
  EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/vqs?testid=77"), 1);
  uint32_t count = 0;
  ASSERT_EQ(GetTestSpecCount(spec, &count), 0);
  ASSERT_EQ(count, 3u);
  struct Case {
    int32_t index;
    const char* key;
    const char* value;
  } cases[] = {{0, "testtype", "speed"}, {0, "duration", "10"}, {0, "port", "80"},
               {1, "testtype", "voip"},  {1, "lines", "2"},     {1, "after", "-"},
               {2, "testtype", "ping"},  {2, "port", "-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + c.key);
    const char* value = nullptr;
    ASSERT_EQ(GetTestSpecValue(spec, c.index, c.key, &value, "-"), 0);
    EXPECT_STREQ(value, c.value);
  }
  const char* value = nullptr;
  EXPECT_EQ(GetTestSpecValue(spec, 3, "testtype", &value, "-"), ERR_INVALID_PARAM);
  EXPECT_EQ(GetTestSpecValue(spec, -1, "testtype", &value, "-"), ERR_INVALID_PARAM);
  EXPECT_EQ(DeleteTestSpec(spec), 0);
  EXPECT_EQ(GetTestSpecId(), 0);
  EXPECT_EQ(DeleteTestSpec(nullptr), ERR_INVALID_HANDLE);
}

TEST_F(TestSpecFetch, NoIdAsksForZeroAndFailuresEndInState8) {
  peers::Standin server({"--script", "testspecapp=body=nothing\\n|status=404|delay=800;default"});
  ASSERT_TRUE(server.ok());
  TestSpec* spec = nullptr;
  ASSERT_EQ(CreateTestSpec(&spec, server.hostPort().c_str(), "app"), 0);
  EXPECT_EQ(WaitEnded(spec), 7u);
  EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/vqs?testid=0"), 1);
  DeleteTestSpec(spec);

  ASSERT_EQ(CreateTestSpec(&spec, server.hostPort().c_str(), "app"), 0);
  EXPECT_EQ(WaitEnded(spec), 8u);  // the application page answered 404
  DeleteTestSpec(spec);

  // While fetching, the getters answer -1; deleting waits for the thread.
  ASSERT_EQ(CreateTestSpec(&spec, server.hostPort().c_str(), "app"), 0);
  uint32_t count = 99;
  const char* value = nullptr;
  EXPECT_EQ(GetTestSpecCount(spec, &count), -1);
  EXPECT_EQ(GetTestSpecValue(spec, 0, "testtype", &value, "-"), -1);
  EXPECT_EQ(DeleteTestSpec(spec), 0);
}

TEST(TestSpecLine, DefinitionsAndMaps) {
  TestSpec spec{};
  EXPECT_EQ(ParseTestSpecLine(&spec, "a|b|speed=duration=10,port=80||web"), 3);
  EXPECT_EQ(spec.count, 3u);
  EXPECT_STREQ(StringMapGet(spec.definitions, "testtype"), "speed");
  EXPECT_STREQ(StringMapGet(spec.definitions->next, "testtype"), "");
  EXPECT_EQ(ParseTestSpecLine(&spec, "only|two"), 0);
  StringMap* map = CreateStringMap();
  // Keys sharing a bucket (same low nibble of the first byte) stay apart; set replaces.
  StringMapSet(map, "a", "1");
  StringMapSet(map, "q", "2");
  StringMapSet(map, "a", "3");
  EXPECT_STREQ(StringMapGet(map, "a"), "3");
  EXPECT_STREQ(StringMapGet(map, "q"), "2");
  EXPECT_EQ(StringMapGet(map, "b"), nullptr);
  FreeStringMap(map);
  while (spec.definitions) {
    StringMap* next = spec.definitions->next;
    FreeStringMap(spec.definitions);
    spec.definitions = next;
  }
}

}  // namespace
