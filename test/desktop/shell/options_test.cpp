#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "desktop/shell/agent.h"

namespace {

class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebSocketPort = kDefaultWebSocketPort;
    ManagedMode = 0;
    NoGui = 0;
    OptionPsText = OptionPuText = OptionPpText = nullptr;
    OptionPoValue = 0;
  }
};

struct Case {
  std::vector<std::string> argv;
  int32_t port;
  uint8_t managed;
  uint8_t nogui;
};

TEST_F(OptionsTest, CommandLineTable) {
  const Case cases[] = {
      {{"prog"}, 32658, 0, 0},
      {{"prog", "-p40000"}, 40000, 0, 0},
      {{"prog", "-P12345"}, 12345, 0, 0},
      {{"prog", "-p"}, 0, 0, 0},                    // nothing attached: port 0
      {{"prog", "-p", "40000"}, 0, 0, 0},           // a separate number is not taken
      {{"prog", "-xyp5000"}, 5000, 0, 0},           // characters before the 'p' are skipped
      {{"prog", "-p40000", "-p40010"}, 40010, 0, 0},
      {{"prog", "-p40000abc"}, 40000, 0, 0},
      {{"prog", "-pabc"}, 0, 0, 0},
      {{"prog", "-p99999999999999"}, INT32_MAX, 0, 0},  // saturates, no overflow
      {{"prog", "-ps40000", "-po40000", "-pu40000", "-pp40000"}, 32658, 0, 0},
      {{"prog", "-PS1", "-PO2", "-PU3", "-PP4"}, 32658, 0, 0},
      {{"prog", "-", "-x", "quiet", "QUIET", "other"}, 32658, 0, 0},
      {{"prog", "nogui"}, 32658, 0, 1},
      {{"prog", "NoGui", "-p1"}, 1, 0, 1},
      {{"prog", "managed"}, 32658, 1, 0},
      {{"prog", "MANAGED"}, 32658, 1, 0},
      {{"managed"}, 32658, 1, 0},                   // argument 0 counts for "managed" only
      {{"nogui"}, 32658, 0, 0},
      {{"-p40000"}, 32658, 0, 0},
      {{"?prog"}, 32658, 0, 0},                     // '?' in argument 0 is no request for usage
  };
  for (const Case& c : cases) {
    SetUp();
    Args args(c.argv);
    ParseArguments(args.argc(), args.argv());
    std::string where;
    for (const auto& w : c.argv) where += "[" + w + "]";
    EXPECT_EQ(WebSocketPort, c.port) << where;
    EXPECT_EQ(ManagedMode, c.managed) << where;
    EXPECT_EQ(NoGui, c.nogui) << where;
  }
}

TEST_F(OptionsTest, IneffectiveWordsKeepTheirValues) {
  Args args({"prog", "-psServer", "-po77x", "-puUser", "-ppPass"});
  ParseArguments(args.argc(), args.argv());
  EXPECT_STREQ(OptionPsText, "Server");
  EXPECT_EQ(OptionPoValue, 77);
  EXPECT_STREQ(OptionPuText, "User");
  EXPECT_STREQ(OptionPpText, "Pass");
  EXPECT_EQ(WebSocketPort, kDefaultWebSocketPort);

  ParseOption("-po");
  EXPECT_EQ(OptionPoValue, 0);
  ParseOption(nullptr);  // ignored
}

TEST_F(OptionsTest, QuestionMarkPrintsUsageAndExitsZero) {
  Args args({"prog", "-p40000", "what?"});
  EXPECT_EXIT(ParseArguments(args.argc(), args.argv()), ::testing::ExitedWithCode(0), "");
  Args alone({"prog", "?"});
  EXPECT_EXIT(ParseArguments(alone.argc(), alone.argv()), ::testing::ExitedWithCode(0), "");
}

TEST_F(OptionsTest, UsageShowsVersionAndCurrentPort) {
  WebSocketPort = 40000;
  ::testing::internal::CaptureStdout();
  PrintUsage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "LPA V5.60\nOptions:\n       -p = Sets Websocket server port (default=40000)\n");
}

}  // namespace
