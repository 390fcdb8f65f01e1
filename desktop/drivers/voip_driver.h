// The desktop driver of the VoIP test (test type "voip", code 01): the page's keys become the
// settings of one VoipTest engine handle, the engine runs the test on its own threads, and at
// the end the driver sends the results (RTT, jitter, order, loss, discards, MOS, SIP times, the
// ALG verdict and the per-packet lists), the audit text and the report id.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/drivers/driver_base.h"

struct VoipTest;  // engine/measure/voip_test.h

// Longest per-packet list sent to the page (entries beyond the engine's packets read "?").
constexpr int64_t kVoipDriverMaxListEntries = 600000;

class CVoIPTest : public CLPBTest {
 public:
  explicit CVoIPTest(const TestRequest& request);
  ~CVoIPTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  std::string FilterResults(std::string results) override;

  // The results message (also sent by OnTestComplete).
  std::string SendResults();
  // "&jdu=...&jdd=..." and "&vlu=...&vld=...".
  std::string FormatJitterLists();
  std::string FormatLossLists();

  // Read-outs for tests.
  int64_t TotalPackets() const { return m_totalPackets; }
  int32_t SipOverUdp() const { return m_sipOverUdp; }
  int32_t Rfc3550() const { return m_rfc3550; }
  int32_t ReportAlg() const { return m_reportAlg; }
  uint16_t Dscp() const { return m_dscp; }
  VoipTest* Handle() const { return static_cast<VoipTest*>(m_handle); }

 private:
  std::string JitterList(bool upstream);
  std::string LossList(bool upstream);

  int16_t m_bytesPerPacket = 160;
  int16_t m_durationSeconds = 10;
  int16_t m_packetsPerSecond = 50;
  int16_t m_discardMs = 50;
  int16_t m_lines = 1;
  uint16_t m_dscp = 0;
  int32_t m_registerTest = 0;
  int32_t m_inviteTest = 0;
  int32_t m_byeTest = 0;
  int64_t m_totalPackets = 0;  // the length of the per-packet lists, at most 600,000
  int32_t m_rttCount = 5;
  int32_t m_sipOverUdp = 0;
  int32_t m_reportAlg = 0;
  int32_t m_testId = -1;
  int32_t m_groupId = -1;
  int32_t m_rfc3550 = 0;
};
