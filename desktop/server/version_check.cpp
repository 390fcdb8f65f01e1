// Version and update check: compares this agent's version, and the one the updater has seen
// on the update server, with the range the page accepts, and answers the page once.
#include "desktop/server/version_check.h"

#include <string>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/bridges.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "desktop/support/version.h"
#include "engine/runtime/app_updater.h"
#include "engine/runtime/clock.h"

std::atomic<int32_t> PageMinVersion{0};
std::atomic<int32_t> PageMaxVersion{0};
std::atomic<int32_t> CurrentVersionNumber{0};
std::atomic<int32_t> CurrentBuildNumber{0};
std::atomic<uint8_t> CanProceedWithoutUpdate{0};

namespace {

constexpr uint32_t kUpdatePollMs = 10;
constexpr int kUpdatePollCount = 6000;
constexpr uint32_t kStopDelayMs = 2000;

// The page never sends anything but decimal numbers here; anything else counts as 0.
int32_t PageNumber(const std::string& text) {
  int32_t value = 0;
  return ParsePageInteger(text, &value) ? value : 0;
}

}  // namespace

void LPBTestInstance::VersionCheck(const std::string& minText, const std::string& maxText,
                                   CWebSocketSession* session) {
  const int32_t min = PageNumber(minText);
  const int32_t max = PageNumber(maxText);
  PageMinVersion.store(min);
  PageMaxVersion.store(max);
  const int32_t cur = kAgentVersionNumber;
  CurrentVersionNumber.store(cur);
  CurrentBuildNumber.store(kAgentBuildNumber);

  int32_t serverMajor = 0;
  int32_t serverMinor = 0;
  uint8_t revision = 0;
  const bool known = GetAppServerVersion(&serverMajor, &serverMinor, &revision) == 0;
  const bool curInside = min <= cur && cur <= max;

  if (!known) {
    if (curInside) {
      SendToSession(session, kHeadAccepted);
    } else {
      SendToSession(session, std::string(kHeadUpdateRequired) + kTextUpdateRequired +
                                 UpdateHelpUrlSetting() + "?cv=" + std::to_string(cur) +
                                 "&min=" + std::to_string(min) + "&max=" + std::to_string(max));
    }
    return;
  }

  int32_t avail = MakeVersionNumber(serverMajor, serverMinor);
  if (avail < 0) avail = 0;  // not a usable version: below every range
  const bool availInside = min <= avail && avail <= max;
  DebugLog("Contacting the update server was successful\n");
  if (!curInside) {
    DebugLog("Current Version Not Compatible\n");
    if (!availInside) {
      CanProceedWithoutUpdate.store(1);
      SendToSession(session, std::string(kHeadNotCompatible) + kTextNotCompatible +
                                 IncompatibleHelpUrlSetting());
    } else {
      CanProceedWithoutUpdate.store(0);
      SendToSession(session, std::string(kHeadUpdateOffer) +
                                 "A necessary test environment update is available, would you "
                                 "like to update?");
    }
    return;
  }
  DebugLog("Version Available: %i\n", avail);
  DebugLog("Current Ver: %i\n", cur);
  DebugLog("OKS Max: %i\n", max);
  CanProceedWithoutUpdate.store(1);
  if (avail <= cur || avail > max) {
    SendToSession(session, kHeadNoUpdateOffered);
  } else {
    SendToSession(session, std::string(kHeadUpdateOffer) +
                               "There is an update for the test environment available. Would "
                               "you like to update?");
  }
}

void AwaitAppUpdateOrRestartAgent() {
  for (int i = 0; i < kUpdatePollCount; ++i) {
    if (FileExistsInCwd(kAppUpdateFileName)) return;
    SleepMs(kUpdatePollMs);
  }
  RequestAgentStart();
}

void StopAgentAfterDelay() {
  SleepMs(kStopDelayMs);
  RequestAgentStop();
}
