#include "desktop/drivers/efficiency_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "desktop/drivers/driver_values.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_report.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

std::atomic<uint32_t> EfficiencySessionCounts[2] = {{0}, {0}};

namespace {

constexpr int32_t kPollMs = 100;
constexpr int32_t kDestructorWaitStepMs = 10;

std::string SixDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

}  // namespace

std::string BuildEfficiencyResultText(const SpeedResultReadings& r, bool* mtuSeen) {
  std::string t;
  if (r.bandwidthResult == 0) {
    t += "&bw=" + std::to_string(r.kbps) + "&qos=" +
         SixDecimals(static_cast<uint32_t>(r.qos) / 10.0);
  } else {
    t += "&bw=error&qos=error";
  }
  if (r.lineResult == 0) {
    t += "&line=" + std::to_string(r.lineKbps) + "&mp=" + std::to_string(r.maxPauseMs) +
         "&ap=" + std::to_string(r.avgPauseMs);
  } else {
    t += "&line=error&mp=error&ap=error";
  }
  t += r.routeResult == 0 ? "&route=" + std::to_string(r.routeKbps) : "&route=error";
  t += r.forcedIdleResult == 0 ? "&fi=" + std::to_string(r.forcedIdle / 10) : "&fi=error";
  // The division has no value for a rate of 0 or a missing reading.
  if (r.bandwidthResult == 0 && r.lineResult == 0 && r.kbps != 0 && r.lineKbps >= 0)
    t += "&auc=" + std::to_string(static_cast<uint64_t>(r.lineKbps) / r.kbps);
  else
    t += "&auc=error";
  t += r.concurrencyResult == 0 ? "&muc=" + SixDecimals(r.concurrency / 10.0) : "&muc=error";
  t += r.httpResult == 0 ? (r.httpUsed != 0 ? "&type=http" : "&type=socket") : "&type=error";
  const bool mtu = r.mtuResult == 0 && r.mtu > 0;
  if (mtu) t += "&mtu=" + std::to_string(r.mtu);
  if (mtuSeen != nullptr) *mtuSeen = mtu;
  t += "&tr=1";
  if (r.rttResult == 0) {
    t += "&rmin=" + std::to_string(r.rttMin) + "&ravg=" + std::to_string(r.rttAvg) +
         "&rmax=" + std::to_string(r.rttMax) + "&rnum=" + std::to_string(r.rttSamples.size()) +
         "&rsam=";
    for (size_t i = 0; i < r.rttSamples.size(); ++i) {
      if (i > 0) t += ",";
      t += std::to_string(r.rttSamples[i]);
    }
  } else {
    t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }
  return t;
}

CEfficiencyTest::CEfficiencyTest(const TestRequest& request) : CLPBTest(request) {
  SendToPage("Speed test created");
}

CEfficiencyTest::~CEfficiencyTest() {
  // A thread still measuring owns the handle until its final state store.
  if (m_state.load() == TEST_STATE_TESTING) {
    m_stop.store(true);
    while (m_state.load() == TEST_STATE_TESTING) SleepMs(kDestructorWaitStepMs);
  }
  if (m_report != nullptr) {
    DeleteSpeedReport(m_report);
    m_report = nullptr;
  }
  if (Handle() != nullptr) DeleteSpeedTest(Handle());
  m_handle = nullptr;
}

int CEfficiencyTest::Init(const char* /*sid*/) {
  DebugLog("Efficiency Test Init\n");
  m_settings = ReadSpeedSettings(*this, "1");
  m_finalReport = ParamText("finalreport", "no");
  m_state.store(TEST_STATE_INITIALISING);
  DebugLog("Test Duration set as %i\n", m_settings.testTime);

  const std::string header = SpeedAuditHeader(m_settings, "");
  ResetLogWithHeader(header.c_str());
  DebugLog("Test Server: %s\n", m_testServer.c_str());

  SpeedTest* down = nullptr;
  const EngineError rc = CreateSpeedTest(0, &down, m_testServer.c_str(), m_settings.testTime, -1);
  if (rc != 0 || down == nullptr) {
    SendToPage(std::string(kHeadError) + "Downstream Initialisation Failed");
    return rc != 0 ? rc : ERR_NO_RESOURCE;
  }
  m_handle = down;
  SetSpeedTestBuffers(down, m_settings.recBuff, m_settings.sendBuff);
  SetSpeedTestRttCounts(down, AsCount(m_settings.rttBefore), AsCount(m_settings.rttAfterDown));
  SetSpeedTestTransport(down, m_settings.downType == "socket" ? 1 : 2);
  SetSpeedTestSessions(down, 1, AsCount(m_settings.downSessions));
  return 0;
}

int CEfficiencyTest::Start() {
  // Set before the thread exists, so that the destructor knows to wait for its final store.
  m_state.store(TEST_STATE_TESTING);
  if (StartDetachedThread(&CEfficiencyTest::RunThread, this) == 0) {
    m_state.store(TEST_STATE_INITIALISING);
    return ERR_THREAD_START;
  }
  return 0;
}

void* CEfficiencyTest::RunThread(void* driver) {
  static_cast<CEfficiencyTest*>(driver)->Run();
  return nullptr;  // the driver may be gone already
}

int CEfficiencyTest::GetProgress() {
  uint32_t percent = 0;
  if (GetSpeedTestProgress(Handle(), &percent) != 0) return 0;
  return static_cast<int>(percent);
}

int CEfficiencyTest::GetState() { return m_state.load(); }

int CEfficiencyTest::GetCurrentBandwidth() {
  int32_t kbps = 0;
  if (GetSpeedTestCurrentSpeed(Handle(), &kbps) != 0) return -1;
  return kbps;
}

std::string CEfficiencyTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentBandwidth());
}

void CEfficiencyTest::FillReport(const SpeedResultReadings& r) {
  if (m_report == nullptr) return;
  SetSpeedReportRtt(m_report, m_rttMin, m_rttMax, m_rttAvg, r.routeKbps);
  const DataTimePair* pairs = r.dataTimes.empty() ? nullptr : r.dataTimes.data();
  SetSpeedReportDownResultScaled(m_report, r.kbps, r.lineKbps, r.qos, r.maxPauseMs, r.avgPauseMs,
                                 pairs, static_cast<uint32_t>(r.dataTimes.size()));
  EfficiencySessionCounts[0].store(AsCount(r.engineSessions));
  if (m_qmvDetected != 0) {
    static_assert(kSpeedSendCounters == kSpeedReportTxCounterCount);
    uint32_t counters[kSpeedSendCounters] = {};
    for (int i = 0; i < kSpeedSendCounters; ++i) counters[i] = r.send[i].value;
    const SpeedEventDetail& d = r.retransmits;
    SetSpeedReportTxMetrics(m_report, d.bytes.empty() ? nullptr : d.bytes.data(),
                            d.times.empty() ? nullptr : d.times.data(),
                            static_cast<uint32_t>(d.times.size()), r.mtu, counters);
  }
}

void CEfficiencyTest::Run() {
  DebugLog("Efficiency Test Thread\n");
  m_state.store(TEST_STATE_TESTING);
  uint32_t state = TEST_STATE_TESTING;
  SpeedReport* report = nullptr;
  if (CreateSpeedReport(&report) == 0) m_report = report;
  m_results.clear();
  m_qmvDetected = 0;

  SpeedTest* handle = Handle();
  if (m_stop.load() || StartSpeedTest(handle, static_cast<uint8_t>(m_waitForThread)) != 0) {
    state = TEST_STATE_FAILED;
  } else {
    // Processing and reporting are still part of the measurement: poll to an end state.
    for (;;) {
      if (GetSpeedTestStatus(handle, &state) != 0) {
        state = TEST_STATE_INVALID;
        break;
      }
      if (state >= TEST_STATE_COMPLETE) break;
      if (m_stop.load()) {
        TerminateSpeedTest(handle);
        if (GetSpeedTestStatus(handle, &state) != 0 || !IsEndState(state))
          state = TEST_STATE_TERMINATED;
        break;
      }
      SleepMs(kPollMs);
    }
    if (state == TEST_STATE_COMPLETE) {
      const SpeedResultReadings r = ReadSpeedResultReadings(handle, 'd', m_settings.downSessions);
      bool mtu = false;
      m_results = BuildEfficiencyResultText(r, &mtu);
      m_qmvDetected = mtu ? 1 : 0;
      if (r.rttResult == 0) {
        m_rttMin = r.rttMin;
        m_rttAvg = r.rttAvg;
        m_rttMax = r.rttMax;
      }
      FillReport(r);
    }
  }
  SendToPage(std::string(kHeadResults) + "100" + m_results);
  // The last access to the driver: the runner may delete it as soon as it reads this.
  m_state.store(static_cast<int32_t>(state));
}

void CEfficiencyTest::OnTestComplete() {
  uint32_t httpUsed = 0;
  int32_t transport = -1;
  if (GetSpeedTestHttpUsed(Handle(), &httpUsed) == 0) transport = static_cast<int32_t>(httpUsed);

  if (m_finalReport != "no") {
    SendToPage(std::string(kHeadAudit) + "&ad=-1");
    SendToPage(std::string(kHeadReportId) + "&repid=-1&tot=" + std::to_string(transport));
    if (m_report != nullptr) DeleteSpeedReport(m_report);
    m_report = nullptr;
    return;
  }
  SendAuditText(nullptr);
  if (m_report == nullptr) return;

  if (m_settings.groupId != -1) {
    SetSpeedReportTestId(m_report, m_settings.groupId);
    DebugLog("Group ID Set %i\n", m_settings.groupId);
  }
  SetSpeedReportTestSpecId(m_report, m_settings.testId);
  SetSpeedReportTestTo(m_report, m_testServer.c_str());
  SetSpeedReportSessions(m_report, EfficiencySessionCounts[0].load(),
                         EfficiencySessionCounts[1].load());
  SetSpeedReportProxy(m_report, m_proxy);
  int32_t reportId = -1;
  EngineError posted;
  if (m_qmvDetected != 0) {
    DebugLog("QMV has been detected and SendQualityTestReport has been used to submit report\n");
    posted = SendQualityTestReport(m_report, m_testServer.c_str(), m_sid.c_str(), &reportId);
  } else {
    DebugLog("QMV has NOT been detected and SendSpeedTestReport has been used to submit report\n");
    posted = SendSpeedTestReport(m_report, m_testServer.c_str(), m_sid.c_str(), &reportId);
  }
  if (posted != 0) reportId = -1;
  if (m_settings.groupId != -1) {
    int32_t id = -1;
    m_settings.groupId = GetSpeedReportTestId(m_report, &id) == 0 ? id : -1;
  }
  if (m_settings.groupId == -1) {
    SendToPage(std::string(kHeadReportId) + "&repid=" + std::to_string(reportId) + "&tot=" +
               std::to_string(transport));
  } else {
    DebugLog("Group ID Fetched %i\n", m_settings.groupId);
    SendToPage(std::string(kHeadReportId) + "repid=" + std::to_string(reportId) + "&gid=" +
               std::to_string(m_settings.groupId) + "&tot=" + std::to_string(transport));
  }
  DeleteSpeedReport(m_report);
  m_report = nullptr;
}
