#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/bridges.h"
#include "engine/runtime/app_updater.h"
#include "test/peers/static_http_server.h"

namespace {

std::mutex gSentMutex;
std::vector<std::string> gSent;

void CaptureSent(const std::string& envelope) {
  std::lock_guard<std::mutex> lock(gSentMutex);
  gSent.push_back(envelope);
}

std::vector<std::string> TakeSent() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  std::vector<std::string> out;
  out.swap(gSent);
  return out;
}

constexpr uint32_t kSocket = 4242;
const std::string kPrefix = "Skt=4242>";

// The updater of this process, pointed at a loopback http.server that offers one version.
class ScriptedUpdateServer {
 public:
  explicit ScriptedUpdateServer(const std::string& version)
      : root_(peers::MakeTempDir("lpa-vc-www")), base_(peers::MakeTempDir("lpa-vc-base")) {
    peers::WriteTreeFile(root_, "appupdates/lpa-agent/linux/version.txt",
                         "appname=lpa-agent\nmajorversion=" + version.substr(0, version.find('.')) +
                             "\nminorversion=" + version.substr(version.find('.') + 1) + "\n");
    server_ = std::make_unique<peers::StaticHttpServer>(root_);
    SetAppUpdaterTimingForTest(20, 1);
    started_ = StartAppUpdater(base_.c_str(), server_->hostPort().c_str(), "appupdates",
                               "lpa-agent", "linux", 5, 60, 0, 0, 0) == 0;
    for (int i = 0; started_ && i < 1000; ++i) {
      if (GetAppServerVersion(nullptr, nullptr, nullptr) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ScriptedUpdateServer() {
    StopAppUpdaterForTest(10000);
    server_.reset();
    peers::RemoveTree(root_);
    peers::RemoveTree(base_);
  }
  bool ready() const { return started_ && GetAppServerVersion(nullptr, nullptr, nullptr) == 0; }

 private:
  std::string root_, base_;
  std::unique_ptr<peers::StaticHttpServer> server_;
  bool started_ = false;
};

class VersionCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WorkDir() = peers::MakeTempDir("lpa-vc-work");
    ASSERT_EQ(chdir(WorkDir().c_str()), 0);  // log.txt lands here
  }
  static void TearDownTestSuite() {
    if (chdir("/") == 0) peers::RemoveTree(WorkDir());
  }
  static std::string& WorkDir() {
    static std::string dir;
    return dir;
  }
  void SetUp() override {
    ClearSessionsForTest();
    SetSendPageTextOverride(CaptureSent);
    TakeSent();
    session_ = FindOrCreateSession(kSocket);
    dispatcher_ = std::make_unique<LPBTestInstance>();
    TakeSent();
  }
  void TearDown() override {
    dispatcher_.reset();
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  std::string Check(const std::string& min, const std::string& max) {
    dispatcher_->VersionCheck(min, max, session_.get());
    std::vector<std::string> sent = TakeSent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return "";
    EXPECT_EQ(sent[0].compare(0, kPrefix.size(), kPrefix), 0) << sent[0];
    return sent[0].substr(kPrefix.size());
  }

  // 09/550 as the page sends it; the answer without its envelope.
  std::string MayProceed() {
    dispatcher_->HandleMessage(kPrefix + "!!010100055009020000");
    std::vector<std::string> sent = TakeSent();
    return sent.size() == 1 ? sent[0].substr(kPrefix.size()) : "";
  }

  PageSessionPtr session_;
  std::unique_ptr<LPBTestInstance> dispatcher_;
};

const std::string kOfferHead = "%%010100025001020000";
const std::string kAccepted = "%%010100025101000000";
const std::string kNoOffer = "%%010100025101020000";

TEST_F(VersionCheckTest, WithoutUpdaterTheRangeAloneDecides) {
  ASSERT_EQ(GetAppServerVersion(nullptr, nullptr, nullptr), -1);
  CanProceedWithoutUpdate.store(0);
  EXPECT_EQ(Check("500", "600"), kAccepted);
  EXPECT_EQ(PageMinVersion.load(), 500);
  EXPECT_EQ(PageMaxVersion.load(), 600);
  EXPECT_EQ(CurrentVersionNumber.load(), 560);
  EXPECT_EQ(CurrentBuildNumber.load(), 56001);
  EXPECT_EQ(CanProceedWithoutUpdate.load(), 0) << "left as it was";

  EXPECT_EQ(Check("561", "600"),
            "%%010100055101020093An update to the test environment is required. Click here "
            "for information" +
                UpdateHelpUrlSetting() + "?cv=560&min=561&max=600");
  // Range edges are inside; text that is not a number counts as 0.
  EXPECT_EQ(Check("560", "560"), kAccepted);
  EXPECT_EQ(Check("abc", "99999999999"), "%%010100055101020093An update to the test environment "
                                         "is required. Click here for information" +
                                             UpdateHelpUrlSetting() + "?cv=560&min=0&max=0");
  CanProceedWithoutUpdate.store(1);
  EXPECT_EQ(Check("561", "600").substr(0, 20), "%%010100055101020093");
  EXPECT_EQ(CanProceedWithoutUpdate.load(), 1) << "left as it was";
}

TEST_F(VersionCheckTest, ServerVersionTable) {
  struct Case {
    const char* server;  // version offered in version.txt
    const char* min;
    const char* max;
    std::string answer;
    uint8_t canProceed;
  };
  const std::string notCompatible =
      "%%010100055101020112An update to the test environment is necessary. The version on the "
      "server is not compatible." +
      IncompatibleHelpUrlSetting();
  const std::vector<Case> cases = {
      {"5.70", "500", "600",
       kOfferHead + "There is an update for the test environment available. Would you like to "
                    "update?",
       1},
      {"5.60", "500", "600", kNoOffer, 1},   // the same version: nothing offered
      {"6.10", "500", "600", kNoOffer, 1},   // newer but above the page's maximum
      {"5.61", "500", "561", kOfferHead + "There is an update for the test environment "
                                          "available. Would you like to update?",
       1},                                    // exactly the maximum
      {"5.50", "500", "600", kNoOffer, 1},   // older than ours
      {"5.61", "561", "600",
       kOfferHead + "A necessary test environment update is available, would you like to update?",
       0},
      {"6.10", "561", "600", notCompatible, 1},
      {"5.02", "561", "600", notCompatible, 1},  // 502: below the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " in " + c.min + ".." + c.max);
    ScriptedUpdateServer server(c.server);
    ASSERT_TRUE(server.ready());
    CanProceedWithoutUpdate.store(c.canProceed ? 0 : 1);  // the check must set it
    EXPECT_EQ(Check(c.min, c.max), c.answer);
    EXPECT_EQ(CanProceedWithoutUpdate.load(), c.canProceed);
    // What 09/550 answers next.
    std::string next = MayProceed();
    if (c.canProceed) {
      EXPECT_EQ(next, kAccepted);
    } else {
      EXPECT_EQ(next.substr(0, 20), "%%010100055101020095") << next;
      EXPECT_NE(next.find("?cv=560&min=561&max=600"), std::string::npos) << next;
    }
  }
}

TEST_F(VersionCheckTest, LogLinesOfASuccessfulContact) {
  ScriptedUpdateServer server("5.70");
  ASSERT_TRUE(server.ready());
  Check("500", "600");
  std::string log = peers::ReadWholeFile("log.txt");
  EXPECT_NE(log.find("Contacting the update server was successful\nVersion Available: 570\n"
                     "Current Ver: 560\nOKS Max: 600\n"),
            std::string::npos)
      << log;
  Check("561", "600");
  log = peers::ReadWholeFile("log.txt");
  EXPECT_NE(log.find("Contacting the update server was successful\nCurrent Version Not "
                     "Compatible\n"),
            std::string::npos)
      << log;
}

}  // namespace
