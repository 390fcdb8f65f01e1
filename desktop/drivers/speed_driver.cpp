#include "desktop/drivers/speed_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "desktop/drivers/driver_values.h"
#include "desktop/drivers/interface_type.h"
#include "engine/runtime/interfaces.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_report.h"

std::atomic<int32_t> SpeedDownSessionCount{0};
std::atomic<int32_t> SpeedUpSessionCount{0};

namespace {

constexpr const char* kProgressDone = "%%010100010401020023100";
constexpr int32_t kDestructorWaitStepMs = 10;

}  // namespace

CSpeedTest::CSpeedTest(const TestRequest& request) : CLPBTest(request) {
  SendToPage("Speed test created");
}

CSpeedTest::~CSpeedTest() {
  // A thread still measuring owns the handles until its final state store: ask it to stop and
  // wait for that store before freeing anything it may still poll.
  if (m_state.load() == TEST_STATE_TESTING) {
    m_stop.store(true);
    while (m_state.load() == TEST_STATE_TESTING) SleepMs(kDestructorWaitStepMs);
  }
  if (m_report != nullptr) {
    DeleteSpeedReport(m_report);
    m_report = nullptr;
  }
  if (DownHandle() != nullptr) DeleteSpeedTest(DownHandle());
  if (m_upHandle != nullptr) DeleteSpeedTest(m_upHandle);
  m_handle = nullptr;
  m_upHandle = nullptr;
}

int CSpeedTest::Init(const char* /*sid*/) {
  SendToPage("Test Params: " + m_params);

  m_settings = ReadSpeedSettings(*this, "2");
  m_rbr = ParamNumber("rbr", "2");
  m_downPctMbps = ParamNumber("dpctmbps", "0");
  m_upPctMbps = ParamNumber("upctmbps", "0");
  m_downPct = ParamNumber("dpctile", "0");
  m_upPct = ParamNumber("upctile", "0");
  m_doDownload = ParamText("dodownload", "yes") == "yes" ? 1 : 0;
  m_doUpload = ParamText("doupload", "yes") == "yes" ? 1 : 0;
  m_state.store(TEST_STATE_INITIALISING);

  std::string more = "Report best result: " + std::to_string(m_rbr) + "\n";
  more += "Rbr Mbps Up: " + std::to_string(m_upPctMbps) + "\n";
  more += "Rbr Mbps Down: " + std::to_string(m_downPctMbps) + "\n";
  more += "Rbr Pct Up: " + std::to_string(m_upPct) + "\n";
  more += "Rbr Pct Down: " + std::to_string(m_downPct) + "\n";
  const std::string header = SpeedAuditHeader(m_settings, more);
  ResetLogWithHeader(header.c_str());

  const bool app = m_settings.displaySpeed == "app";

  SpeedTest* down = nullptr;
  EngineError rc = CreateSpeedTest(0, &down, m_testServer.c_str(), m_settings.testTime, 0);
  if (rc != 0 || down == nullptr) {
    SendToPage(std::string(kHeadError) + "Downstream Initialisation Failed");
    return rc != 0 ? rc : ERR_NO_RESOURCE;
  }
  m_handle = down;
  SetSpeedTestBuffers(down, m_settings.recBuff, m_settings.sendBuff);
  SetSpeedTestRttCounts(down, AsCount(m_settings.rttBefore), AsCount(m_settings.rttAfterDown));
  SetSpeedTestPercentile(down, m_rbr == 1 ? 0 : m_downPct, m_downPctMbps);
  SetSpeedTestTransport(down, m_settings.downType == "socket" ? 1 : 2);
  if (app) {
    SetSpeedTestSessions(down, 0, 0);
    m_settings.downSessions = 1;
  } else {
    SendToPage("NumSessionsDown: " + std::to_string(m_settings.downSessions));
    SetSpeedTestSessions(down, 1, AsCount(m_settings.downSessions));
  }

  SpeedTest* up = nullptr;
  rc = CreateSpeedTest(1, &up, m_testServer.c_str(), m_settings.testTime, 0);
  if (rc != 0 || up == nullptr) {
    SendToPage(std::string(kHeadError) + "Upstream Initialisation Failed");
    return rc != 0 ? rc : ERR_NO_RESOURCE;
  }
  m_upHandle = up;
  SetSpeedTestBuffers(up, m_settings.recBuff, m_settings.sendBuff);
  SetSpeedTestRttCounts(up, 0, AsCount(m_settings.rttAfterUp));
  SetSpeedTestPercentile(up, m_rbr == 1 ? 0 : m_upPct, m_upPctMbps);
  SetSpeedTestTransport(up, m_settings.upType == "socket" ? 1 : 2);
  if (app) {
    SetSpeedTestSessions(up, 0, 0);
    m_settings.upSessions = 1;
  } else {
    SendToPage("NumSessionsUp: " + std::to_string(m_settings.upSessions));
    SetSpeedTestSessions(up, 1, AsCount(m_settings.upSessions));
  }
  return 0;
}

int CSpeedTest::Start() {
  // Set before the thread exists, so that the destructor knows to wait for its final store.
  m_state.store(TEST_STATE_TESTING);
  if (StartDetachedThread(&CSpeedTest::RunThread, this) == 0) {
    m_state.store(TEST_STATE_INITIALISING);
    return ERR_THREAD_START;
  }
  return 0;
}

void* CSpeedTest::RunThread(void* driver) {
  static_cast<CSpeedTest*>(driver)->Run();
  return nullptr;  // the driver may be gone already: nothing after Run touches it
}

int CSpeedTest::GetProgress() {
  uint32_t percent = 0;
  if (GetSpeedTestProgress(m_activeHandle.load(), &percent) != 0) return 0;
  return static_cast<int>(percent);
}

int CSpeedTest::GetState() { return m_state.load(); }

int CSpeedTest::GetCurrentBandwidth() {
  int32_t kbps = 0;
  if (GetSpeedTestCurrentSpeed(m_activeHandle.load(), &kbps) != 0) return -1;
  return kbps;
}

std::string CSpeedTest::GetDirection() { return std::string(1, m_direction.load()); }

std::string CSpeedTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentBandwidth()) + "&d=" + GetDirection();
}

void CSpeedTest::FillReport(const SpeedResultReadings& r, const SpeedResultFigures& figures) {
  if (m_report == nullptr) return;
  const bool download = r.direction != 'u';
  SetSpeedReportRtt(m_report, m_summary.rttLow, m_summary.rttHigh, figures.rttAverage,
                    figures.maxRoute);
  const DataTimePair* pairs = r.dataTimes.empty() ? nullptr : r.dataTimes.data();
  const uint32_t pairCount = static_cast<uint32_t>(r.dataTimes.size());
  const uint32_t* pct = r.percentiles.empty() ? nullptr : r.percentiles.data();
  const uint32_t pctCount = static_cast<uint32_t>(r.percentiles.size());
  (download ? SetSpeedReportDownResultScaled : SetSpeedReportUpResultScaled)(
      m_report, r.kbps, r.lineKbps, r.qos, r.maxPauseMs, r.avgPauseMs, pairs, pairCount);
  SetSpeedReportPercentiles(m_report, download ? 0 : 1, r.percentile, r.percentileKbps, pct,
                            pctCount);
  (download ? SpeedDownSessionCount : SpeedUpSessionCount).store(r.engineSessions);
  if (m_summary.qmvDetected != 0) {
    // Down: the sender's counters and retransmissions; up: the receiver's and the losses.
    static_assert(kSpeedSendCounters == kSpeedReportTxCounterCount &&
                  kSpeedReceiveCounters == kSpeedReportRxCounterCount);
    const SpeedCounterReading* readings = download ? r.send : r.receive;
    const int count = download ? kSpeedSendCounters : kSpeedReceiveCounters;
    uint32_t counters[kSpeedReceiveCounters > kSpeedSendCounters ? kSpeedReceiveCounters
                                                                 : kSpeedSendCounters] = {};
    for (int i = 0; i < count; ++i) counters[i] = readings[i].value;
    const SpeedEventDetail& d = download ? r.retransmits : r.losses;
    (download ? SetSpeedReportTxMetrics : SetSpeedReportRxMetrics)(
        m_report, d.bytes.empty() ? nullptr : d.bytes.data(),
        d.times.empty() ? nullptr : d.times.data(), static_cast<uint32_t>(d.times.size()), r.mtu,
        counters);
  }
  DebugLog(download ? "Max RS Down %i\n" : "Max RS Up %i\n", figures.maxRoute);
}

uint32_t CSpeedTest::RunDirection(bool anotherFollows) {
  SpeedTest* handle = m_activeHandle.load();
  const char direction = handle != DownHandle() ? 'u' : 'd';
  m_direction.store(direction);
  const int32_t sessions = direction == 'u' ? m_settings.upSessions : m_settings.downSessions;

  uint32_t state = TEST_STATE_FAILED;
  if (!m_stop.load() && StartSpeedTest(handle, static_cast<uint8_t>(m_waitForThread)) == 0) {
    for (;;) {
      if (GetSpeedTestStatus(handle, &state) != 0) break;
      // Processing and reporting are still part of the measurement.
      if (state >= TEST_STATE_COMPLETE) break;
      if (m_stop.load()) {
        TerminateSpeedTest(handle);
        GetSpeedTestStatus(handle, &state);
        break;
      }
      SleepMs(kSpeedPollMs);
    }
    if (state == TEST_STATE_COMPLETE) {
      const SpeedResultReadings readings = ReadSpeedResultReadings(handle, direction, sessions);
      SpeedResultFigures figures;
      m_results = BuildSpeedResultText(readings, m_summary, &figures);
      m_qmvDetected = m_summary.qmvDetected;
      FillReport(readings, figures);
    }
  }

  SendToPage(kProgressDone);
  DebugLog("\nSpeed Results:\n%s", m_results.c_str());
  std::string message = std::string(kHeadResults) + "100" + m_results;
  if (anotherFollows) message += "&init=01";
  SendToPage(message);
  if (anotherFollows) SendToPage(kHeadMeasurementEnded);
  return state;
}

void CSpeedTest::Run() {
  m_state.store(TEST_STATE_TESTING);
  SpeedReport* report = nullptr;
  if (CreateSpeedReport(&report) == 0) m_report = report;

  const bool onlyDown = m_doDownload == 1 && m_doUpload == 0;
  const bool onlyUp = m_doDownload == 0 && m_doUpload == 1;
  m_activeHandle.store(onlyUp ? m_upHandle : DownHandle());
  m_summary.qmvDetected = 0;
  m_qmvDetected = 0;

  uint32_t last = TEST_STATE_FAILED;
  if (onlyDown || onlyUp) {
    last = RunDirection(false);
  } else {
    RunDirection(true);
    m_activeHandle.store(m_upHandle);
    last = RunDirection(false);
  }
  if (m_stop.load() && last != TEST_STATE_COMPLETE) last = TEST_STATE_TERMINATED;
  // A direction that ended without an end state (a failed status call) counts as failed, so
  // that the run loop always sees the end.
  if (!IsEndState(last)) last = TEST_STATE_FAILED;
  // The last access to the driver: the runner may delete it as soon as it reads this.
  m_state.store(static_cast<int32_t>(last));
}

void CSpeedTest::OnTestComplete() {
  m_summary.routeTexts.clear();

  SendAuditText(nullptr);

  int32_t reportId = -1;
  if (m_report != nullptr) {
    if (m_settings.groupId != -1) SetSpeedReportTestId(m_report, m_settings.groupId);
    SetSpeedReportTestSpecId(m_report, m_settings.testId);
    SetSpeedReportTestTo(m_report, m_testServer.c_str());
    SetSpeedReportSessions(m_report, AsCount(SpeedDownSessionCount.load()),
                           AsCount(SpeedUpSessionCount.load()));
    SetSpeedReportProxy(m_report, m_proxy);
    if (SendQualityTestReport(m_report, m_testServer.c_str(), m_sid.c_str(), &reportId) != 0)
      reportId = -1;
    if (m_settings.groupId != -1) {
      int32_t id = -1;
      m_settings.groupId = GetSpeedReportTestId(m_report, &id) == 0 ? id : -1;
    }
  }

  const std::string connectionType = ConnectionTypeText(GetInterfaceType().c_str());
  if (m_settings.groupId == -1) {
    SendReportId(kHeadReportId, reportId);
  } else {
    SendGroupReportId(reportId, m_settings.groupId, connectionType);
  }

  if (m_report != nullptr) {
    DeleteSpeedReport(m_report);
    m_report = nullptr;
  }
}
