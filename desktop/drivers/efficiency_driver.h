// The desktop driver of the efficiency test (test type "efficiency"): one download through one
// SpeedTest handle over the page's number of sessions, measured on the driver's own thread,
// which sends the one result query (message 107) and fills the speed report; OnTestComplete
// sends the audit text and posts the quality report (the server sent TCP metrics) or the plain
// speed report, unless "finalreport" asks for none.
//
// Lifetime: the runner deletes the driver as soon as it sees an end state, so the polling
// thread's final store of m_state is its last access to the driver; the destructor waits for
// that store (asking a running thread to stop first) before it frees the handle and a report
// that OnTestComplete did not take.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/drivers/driver_base.h"
#include "desktop/drivers/speed_settings.h"
#include "desktop/drivers/speed_result.h"

struct SpeedTest;    // engine/measure/speed_test.h
struct SpeedReport;  // engine/measure/speed_report.h

// Session counts for the report: the first word is the number of sessions the last efficiency
// download used; nothing writes the second (upload) word.
extern std::atomic<uint32_t> EfficiencySessionCounts[2];

// The result query of a finished download, every key beginning with '&', in its fixed order
// with the "error" forms of failed getters ("&auc=error" also for a rate of 0). *mtuSeen tells
// whether "&mtu=" was written (the server sent TCP metrics).
std::string BuildEfficiencyResultText(const SpeedResultReadings& r, bool* mtuSeen);

class CEfficiencyTest : public CLPBTest {
 public:
  explicit CEfficiencyTest(const TestRequest& request);
  ~CEfficiencyTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetProgressDetail() override;

  // The polling thread's body, and its start routine (argument: the driver); null.
  void Run();
  static void* RunThread(void* driver);

  // Read-outs for tests.
  const std::string& Results() const { return m_results; }
  int32_t TestTime() const { return m_settings.testTime; }
  int32_t DownSessions() const { return m_settings.downSessions; }
  const std::string& FinalReport() const { return m_finalReport; }

 private:
  SpeedTest* Handle() const { return static_cast<SpeedTest*>(m_handle); }
  void FillReport(const SpeedResultReadings& r);

  SpeedReport* m_report = nullptr;
  SpeedSettings m_settings;  // read by Init
  std::string m_finalReport = "no";
  int32_t m_rttMin = 0;
  int32_t m_rttAvg = 0;
  int32_t m_rttMax = 0;
  std::string m_results;
  std::atomic<int32_t> m_state{0};
  std::atomic<bool> m_stop{false};  // the destructor asks a running thread to end
};
