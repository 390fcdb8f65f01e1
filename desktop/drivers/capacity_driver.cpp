#include "desktop/drivers/capacity_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "desktop/drivers/driver_values.h"
#include "desktop/drivers/interface_type.h"
#include "desktop/server/version_check.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/runtime/interfaces.h"
#include "engine/measure/capacity_api.h"
#include "engine/measure/capacity_report.h"
#include "engine/measure/capacity_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kDestructorWaitStepMs = 10;
constexpr int32_t kMaxLossWaitMs = 60000;

int32_t Times(int32_t value, int32_t factor) {
  const int64_t v = static_cast<int64_t>(value) * factor;
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

std::string U64(uint64_t v) { return std::to_string(v); }

}  // namespace

int64_t CapacityPacketsPerSecond(int64_t achievedBps, int32_t packetSize, uint32_t cycles) {
  if (cycles < 1 || achievedBps < 0 || packetSize <= 0) return 0;
  const float value = static_cast<float>(achievedBps) / (static_cast<float>(packetSize) * 8.0f);
  return static_cast<int64_t>(std::ceil(value));
}

CCapacityTest::CCapacityTest(const TestRequest& request) : CLPBTest(request) {
  SendToPage("Cap test created");
}

CCapacityTest::~CCapacityTest() {
  // The thread owns the handles until its final state store.
  if (m_state.load() == TEST_STATE_TESTING) {
    m_stop.store(true);
    while (m_state.load() == TEST_STATE_TESTING) SleepMs(kDestructorWaitStepMs);
  }
  if (DownHandle() != nullptr) {
    DeleteUdpCapacityTest(DownHandle());
    SendToPage("Down Handle Deleted");
  }
  if (m_upHandle != nullptr) {
    DeleteUdpCapacityTest(m_upHandle);
    SendToPage("Upstream Handle Deleted");
  }
  m_handle = nullptr;
  m_upHandle = nullptr;
  // A run that ended without OnTestComplete (terminated) leaves its report.
  if (m_report != nullptr) DeleteCapacityReport(m_report);
  m_report = nullptr;
}

int CCapacityTest::Init(const char* /*sid*/) {
  SendToPage("Test Init Entered");
  std::string header = "\nCapacity Test Related Information\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "----------------\n\n";
  ResetLogWithHeader(header.c_str());

  m_packetSize = ParamNumber("udppacketsize", "1000");
  m_initialDown = Times(ParamNumber("udpinitialbandwidth", "1500"), 8);
  m_initialUp = Times(ParamNumber("udpinitialubandwidth", "1500"), 8);
  m_maxDown = ParamNumber("udpmaxbandwidth", "6000");
  m_maxUp = ParamNumber("udpmaxubandwidth", "6000");
  m_confirmations = ParamNumber("confirmations", "2");
  m_delayAfterLoss = ParamNumber("losswait", "1000");
  if (m_delayAfterLoss > kMaxLossWaitMs) m_delayAfterLoss = kMaxLossWaitMs;
  m_significantLoss = Times(ParamNumber("significantloss", "5"), 100);
  m_noLoss = Times(ParamNumber("noloss", "1"), 100);
  if (m_noLoss == 0) m_noLoss = 10;
  m_testSpecId = ParamNumber("testid", "-7");
  m_groupId = ParamNumber("groupid", "-1");
  m_doDownload = ParamText("dodownload", "yes") == "yes" ? 1 : 0;
  m_doUpload = ParamText("doupload", "yes") == "yes" ? 1 : 0;
  m_state.store(TEST_STATE_INITIALISING);

  UdpCapacityTest* down = nullptr;
  EngineError rc = CreateUdpCapacityTest(0, &down, m_testServer.c_str(), m_packetSize,
                                         AsCount(m_initialDown), AsCount(m_spare1),
                                         AsCount(m_spare2), -1);
  if (rc != 0) return rc;
  m_handle = down;
  UdpCapacityTest* up = nullptr;
  rc = CreateUdpCapacityTest(1, &up, m_testServer.c_str(), m_packetSize, AsCount(m_initialUp),
                             AsCount(m_spare1), AsCount(m_spare2), -1);
  if (rc != 0) return rc;
  m_upHandle = up;
  SetUdpCapacityTestLossParams(down, m_confirmations, m_delayAfterLoss, m_significantLoss, m_noLoss);
  SetUdpCapacityTestLossParams(up, m_confirmations, m_delayAfterLoss, m_significantLoss, m_noLoss);
  SetUdpCapacityTestMaxDataRate(down, AsCount(m_maxDown));
  SetUdpCapacityTestMaxDataRate(up, AsCount(m_maxUp));
  return 0;
}

int CCapacityTest::Start() {
  // Set before the thread exists, so that the destructor knows to wait for its final store.
  m_state.store(TEST_STATE_TESTING);
  if (StartDetachedThread(&CCapacityTest::RunThread, this) == 0) {
    m_state.store(TEST_STATE_INITIALISING);
    return ERR_THREAD_START;
  }
  return 0;
}

void* CCapacityTest::RunThread(void* driver) {
  static_cast<CCapacityTest*>(driver)->Run();
  return nullptr;  // the driver may be gone already
}

int CCapacityTest::GetProgress() {
  uint32_t percent = 0;
  UdpCapacityTest* handle = m_activeHandle.load();
  if (handle == nullptr || GetUdpCapacityTestProgress(handle, &percent) != 0) return -1;
  return static_cast<int>(percent);
}

int CCapacityTest::GetState() { return m_state.load(); }

int CCapacityTest::GetCurrentBandwidth() {
  int32_t kbps = -1;
  UdpCapacityTest* handle = m_activeHandle.load();
  if (handle == nullptr || GetUdpCapacityTestCurrentBandwidth(handle, &kbps) != 0) return -1;
  return kbps;
}

std::string CCapacityTest::GetLiveDetail() {
  UdpCapacityTest* handle = m_activeHandle.load();
  uint32_t count = 0;
  if (handle == nullptr || GetUdpCapacityTestCycleCount(handle, &count) != 0) return "";
  if (static_cast<int32_t>(count) == m_lastLiveCycle.load()) return "";
  m_lastLiveCycle.store(static_cast<int32_t>(count));
  uint64_t target = 0, achieved = 0;
  uint32_t loss = 0;
  if (GetUdpCapacityTestCycle(handle, static_cast<int32_t>(count) - 1, &target, &achieved, &loss) != 0)
    return "";
  // The engine's packet size: the page's may be 0 or outside what the engine uses.
  uint32_t size = 0;
  GetUdpCapacityTestPacketSize(handle, &size);
  const double bitsPerPacket = size > 0 ? static_cast<double>(size) * 8.0 : 8.0;
  return "&tc=" + std::to_string(count) + "&tbw=" + U64(target) + "&abw=" + U64(achieved) +
         "&ls=" + FormatFixed(loss / 100.0, 2) +
         "&tpktps=" + FormatFixed(static_cast<double>(target) / bitsPerPacket, 0) +
         "&apktps=" + FormatFixed(static_cast<double>(achieved) / bitsPerPacket, 0);
}

std::string CCapacityTest::GetDirection() { return std::string(1, m_direction.load()); }

std::string CCapacityTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentBandwidth()) + GetLiveDetail() + "&d=" + GetDirection();
}

std::string CCapacityTest::FilterResults(std::string results) { return results; }

void CCapacityTest::CollectResults(UdpCapacityTest* handle, bool up) {
  DebugLog("Test Comp Cap CC \n");
  m_results = std::string("&dir=") + (up ? "up" : "down");
  uint32_t kbps = 0;
  int32_t qos = -1, reserved1 = -1, reserved2 = -1;
  const bool haveBandwidth = GetUdpCapacityTestBandwidth(handle, &kbps, &qos, &reserved1, &reserved2) == 0;
  if (!haveBandwidth)
    m_results += "&bw=-1&qos=-1&pps=-1";
  else
    m_results += "&bw=" + std::to_string(kbps) + "&qos=" + std::to_string(qos / 10);
  uint32_t size = 0;
  if (GetUdpCapacityTestPacketSize(handle, &size) != 0)
    m_results += "&fps=0";
  else
    m_results += "&fps=" + std::to_string(size);
  uint32_t pairCount = 0;
  const DataTimePair* pairs = nullptr;
  if (GetUdpCapacityTestPacketTimes(handle, &pairCount, &pairs) != 0) {
    pairCount = 0;
    pairs = nullptr;
  }
  const uint64_t* targets = nullptr;
  const uint64_t* achieved = nullptr;
  const uint32_t* losses = nullptr;
  uint32_t n = 0;
  if (GetUdpCapacityTestCycleArrays(handle, &targets, &achieved, &losses, &n) != 0) n = 0;
  const int64_t lastAchieved = n >= 1 ? static_cast<int64_t>(achieved[n - 1]) : -1;
  const int64_t pps = CapacityPacketsPerSecond(lastAchieved, static_cast<int32_t>(size), n);
  if (haveBandwidth) m_results += "&pps=" + std::to_string(pps);
  for (uint32_t i = 0; i < n; ++i) {
    DebugLog("Target BW: %llu\n", static_cast<unsigned long long>(targets[i]));
    DebugLog("Ach BW: %llu\n", static_cast<unsigned long long>(achieved[i]));
    DebugLog("Loss: %u\n", losses[i]);
  }
  if (m_report == nullptr) return;
  const uint32_t packets = pps > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(pps);
  (up ? SetCapacityReportUpResult : SetCapacityReportDownResult)(
      m_report, kbps, static_cast<int16_t>(qos), static_cast<uint16_t>(reserved1),
      static_cast<uint16_t>(reserved2), packets, static_cast<int16_t>(size), pairs, pairCount);
  SetCapacityReportCycles(m_report, up ? 1 : 0, targets, achieved, losses, n);
  SetCapacityReportMaxBandwidth(m_report, up ? 1 : 0, AsCount(up ? m_maxUp : m_maxDown));
}

uint32_t CCapacityTest::RunDirection(bool last) {
  UdpCapacityTest* handle = m_activeHandle.load();
  const bool up = handle != DownHandle();
  m_direction.store(up ? 'u' : 'd');
  DebugLog(up ? "Direction set to Up\n" : "Direction set to Down\n");
  SendToPage(std::string(kHeadDirection) + "tt=cpd=" + (up ? "up" : "down"));
  uint32_t state = TEST_STATE_FAILED;
  if (!m_stop.load() && StartUdpCapacityTest(handle, static_cast<uint8_t>(m_waitForThread)) == 0) {
    for (;;) {
      if (GetUdpCapacityTestStatus(handle, &state) != 0) break;
      if (state == TEST_STATE_COMPLETE) {
        CollectResults(handle, up);
        break;
      }
      if (state >= TEST_STATE_PROCESSING) break;
      if (m_stop.load()) {
        TerminateUdpCapacityTest(handle);
        GetUdpCapacityTestStatus(handle, &state);
        break;
      }
      SleepMs(kCapacityPollMs);
    }
  }
  if (last) {
    SendToPage(std::string(kHeadResults) + "100" + m_results);
  } else {
    SendToPage(std::string(kHeadResults) + "100" + m_results + "&init=01");
    SendToPage(kHeadMeasurementEnded);
  }
  return state;
}

void CCapacityTest::Run() {
  m_state.store(TEST_STATE_TESTING);
  m_reportId = 0;
  m_lastLiveCycle.store(-1);
  if (m_report == nullptr) {
    CapacityReport* report = nullptr;
    if (CreateCapacityReport(&report) == 0) m_report = report;
  }
  const bool onlyDown = m_doDownload == 1 && m_doUpload == 0;
  const bool onlyUp = m_doDownload == 0 && m_doUpload == 1;
  uint32_t last = TEST_STATE_FAILED;
  if (onlyDown || onlyUp) {
    m_activeHandle.store(onlyUp ? m_upHandle : DownHandle());
    last = RunDirection(true);
  } else {
    m_activeHandle.store(DownHandle());
    RunDirection(false);
    m_activeHandle.store(m_upHandle);
    last = RunDirection(true);
  }
  if (m_stop.load() && last != TEST_STATE_COMPLETE) last = TEST_STATE_TERMINATED;
  if (!IsEndState(last)) last = TEST_STATE_FAILED;
  // The last access to the driver: the runner may delete it as soon as it reads this.
  m_state.store(static_cast<int32_t>(last));
}

void CCapacityTest::OnTestComplete() {
  if (m_report != nullptr) {
    if (m_groupId != -1) {
      SetCapacityReportTestId(m_report, m_groupId);
      DebugLog("Group ID Set %i\n", m_groupId);
    }
    SetCapacityReportProxy(m_report, m_proxy);
    SetCapacityReportTestSpecId(m_report, m_testSpecId);
    SetCapacityReportTestTo(m_report, m_testServer.c_str());
    int32_t id = -1;
    if (SendCapacityTestReport(m_report, m_testServer.c_str(), m_sid.c_str(), &id) != 0) id = -1;
    m_reportId = id;
    if (m_groupId != -1) {
      int32_t group = -1;
      m_groupId = GetCapacityReportTestId(m_report, &group) == 0 ? group : -1;
      DebugLog("Group ID Fetched %i\n", m_groupId);
    }
  }
  DeleteCapacityReport(m_report);
  m_report = nullptr;

  SendAuditText("error");

  const std::string connectionType = ConnectionTypeText(GetInterfaceType().c_str());
  if (m_groupId == -1) {
    SendReportId(kHeadReportId, m_reportId);
  } else {
    SendGroupReportId(m_reportId, m_groupId, connectionType);
  }
}
