// The desktop driver of the UDP capacity test (test type "capacity", code 07): a download and
// then an upload UdpCapacityTest (or one of them) on the driver's own thread, which sends the
// direction, each direction's result text (message 107) and fills the capacity report; the run
// loop's progress carries the live cycle values once per new cycle. OnTestComplete posts the
// report and tells the page the audit and the report id.
//
// Lifetime: the runner deletes the driver as soon as it sees an end state, so the thread's final
// store of m_state is its last access to the driver; the destructor waits for that store (asking
// a running thread to stop first), then frees the handles and any report left over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/drivers/driver_base.h"

struct UdpCapacityTest;  // engine/measure/capacity_test.h
struct CapacityReport;   // engine/measure/capacity_report.h

constexpr int32_t kCapacityPollMs = 100;

// "&pps=": ceil(achieved bit/s / (packet size × 8)) in single precision; 0 when there is no
// cycle, the rate is negative or the size is not positive.
int64_t CapacityPacketsPerSecond(int64_t achievedBps, int32_t packetSize, uint32_t cycles);

class CCapacityTest : public CLPBTest {
 public:
  explicit CCapacityTest(const TestRequest& request);
  ~CCapacityTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetLiveDetail() override;
  std::string GetDirection() override;
  std::string GetProgressDetail() override;
  std::string FilterResults(std::string results) override;

  void Run();
  static void* RunThread(void* driver);

  // Read-outs for tests.
  int32_t PacketSize() const { return m_packetSize; }
  int32_t InitialDownKbps() const { return m_initialDown; }
  int32_t InitialUpKbps() const { return m_initialUp; }
  int32_t NoLoss() const { return m_noLoss; }
  int32_t SignificantLoss() const { return m_significantLoss; }
  int32_t DelayAfterLoss() const { return m_delayAfterLoss; }
  uint32_t DoDownload() const { return m_doDownload; }
  uint32_t DoUpload() const { return m_doUpload; }
  const std::string& Results() const { return m_results; }

 private:
  UdpCapacityTest* DownHandle() const { return static_cast<UdpCapacityTest*>(m_handle); }
  uint32_t RunDirection(bool last);
  void CollectResults(UdpCapacityTest* handle, bool up);

  UdpCapacityTest* m_upHandle = nullptr;
  std::atomic<UdpCapacityTest*> m_activeHandle{nullptr};
  CapacityReport* m_report = nullptr;
  int32_t m_packetSize = 1000;
  int32_t m_initialDown = 12000;
  int32_t m_initialUp = 12000;
  int32_t m_spare1 = 0;
  int32_t m_spare2 = 0;
  int32_t m_maxDown = 6000;
  int32_t m_maxUp = 6000;
  int32_t m_confirmations = 2;
  int32_t m_significantLoss = 500;
  int32_t m_noLoss = 100;
  int32_t m_delayAfterLoss = 1000;
  uint32_t m_doUpload = 1;
  uint32_t m_doDownload = 1;
  std::atomic<char> m_direction{'d'};
  int32_t m_testSpecId = -7;
  int32_t m_groupId = -1;
  int32_t m_reportId = 0;
  std::string m_results;
  std::atomic<int32_t> m_lastLiveCycle{-1};
  std::atomic<int32_t> m_state{0};
  std::atomic<bool> m_stop{false};
};
