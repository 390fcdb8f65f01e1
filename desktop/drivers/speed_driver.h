// The desktop driver of the speed test (test type "speed"): a download and an upload
// measurement (or one of them) through two SpeedTest handles, measured on the driver's own
// thread, which sends progress, each direction's result text (message 107) and fills the speed
// report; OnTestComplete posts the quality report and tells the page the report id.
//
// Lifetime: the runner deletes the driver as soon as it sees an end state, so the polling
// thread's final store of m_state is its last access to the driver; the destructor frees the
// handles only after that store (it asks a still-running thread to stop first).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/drivers/driver_base.h"
#include "desktop/drivers/speed_settings.h"
#include "desktop/drivers/speed_result.h"

struct SpeedTest;    // engine/measure/speed_test.h
struct SpeedReport;  // engine/measure/speed_report.h

// Session counts the engine used in the last download and the last upload direction of any
// speed driver in the process (OnTestComplete hands them to the report).
extern std::atomic<int32_t> SpeedDownSessionCount;
extern std::atomic<int32_t> SpeedUpSessionCount;

constexpr int32_t kSpeedPollMs = 100;

class CSpeedTest : public CLPBTest {
 public:
  explicit CSpeedTest(const TestRequest& request);
  ~CSpeedTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetDirection() override;
  std::string GetProgressDetail() override;

  // The measuring thread's body, and its start routine (argument: the driver); 0.
  void Run();
  static void* RunThread(void* driver);

  // Read-outs for diagnostics and tests.
  const std::string& Results() const { return m_results; }
  const SpeedRunSummary& Summary() const { return m_summary; }
  int32_t TestTime() const { return m_settings.testTime; }
  int32_t DownSessions() const { return m_settings.downSessions; }
  int32_t UpSessions() const { return m_settings.upSessions; }
  uint32_t DoDownload() const { return m_doDownload; }
  uint32_t DoUpload() const { return m_doUpload; }
  int32_t GroupId() const { return m_settings.groupId; }

 private:
  SpeedTest* DownHandle() const { return static_cast<SpeedTest*>(m_handle); }
  // One direction on the active handle; its last polled state.
  uint32_t RunDirection(bool anotherFollows);
  void FillReport(const SpeedResultReadings& r, const SpeedResultFigures& figures);

  SpeedTest* m_upHandle = nullptr;
  std::atomic<SpeedTest*> m_activeHandle{nullptr};
  SpeedReport* m_report = nullptr;
  SpeedSettings m_settings;  // read by Init
  uint32_t m_doUpload = 1;
  uint32_t m_doDownload = 1;
  std::atomic<char> m_direction{'d'};
  int32_t m_rbr = 2;
  int32_t m_upPctMbps = 0;
  int32_t m_downPctMbps = 0;
  int32_t m_upPct = 0;
  int32_t m_downPct = 0;
  // m_rttLow/High, m_rttTexts, m_routeTexts, m_bucketText and m_qmvDetected's copy live here.
  SpeedRunSummary m_summary;
  std::string m_results;
  std::atomic<int32_t> m_state{0};
  std::atomic<bool> m_stop{false};  // the destructor asks a running thread to end
};
