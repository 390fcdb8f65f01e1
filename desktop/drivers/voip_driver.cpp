#include "desktop/drivers/voip_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/drivers/driver_values.h"
#include "desktop/drivers/interface_type.h"
#include "desktop/server/version_check.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/runtime/interfaces.h"
#include "engine/measure/voip_test.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

constexpr const char* kProgressDone = "%%010100010401020000100";
constexpr const char* kResultsHead = "%%010100010701020000100";
constexpr int kMaxProgress = 90;

int16_t ToShort(int32_t value) {
  if (value > INT16_MAX) return INT16_MAX;
  if (value < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(value);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ",";
    out += items[i];
  }
  return out;
}

}  // namespace

CVoIPTest::CVoIPTest(const TestRequest& request) : CLPBTest(request) {}

CVoIPTest::~CVoIPTest() {
  if (m_handle != nullptr) {
    // A failed delete is logged: ending the process would end every other test with it.
    if (DeleteVoipTest(Handle()) != 0) DebugLog("VoIP test handle could not be deleted\n");
    m_handle = nullptr;
  }
}

int CVoIPTest::Init(const char* sid) {
  m_rttCount = ParamNumber("rttnumtests", "5");
  m_bytesPerPacket = ToShort(ParamNumber("bytesperpacket", "160"));
  m_durationSeconds = ToShort(ParamNumber("simulationseconds", "10"));
  m_packetsPerSecond = ToShort(ParamNumber("packetspersecond", "50"));
  m_discardMs = ToShort(ParamNumber("discardms", "50"));
  m_lines = ToShort(ParamNumber("lines", "1"));
  m_sipOverUdp = ParamText("siptype", "tcp") == "tcp" ? 0 : 1;
  m_dscp = static_cast<uint16_t>(ParamNumber("dscp", "0"));
  const std::string sipTests = ParamText("siptests", "");
  m_registerTest = sipTests.find('R') != std::string::npos ? 1 : 0;
  m_inviteTest = sipTests.find('I') != std::string::npos ? 1 : 0;
  m_byeTest = sipTests.find('B') != std::string::npos ? 1 : 0;
  m_reportAlg = sipTests.find('F') != std::string::npos ? 1 : 0;
  m_testId = ParamNumber("testid", "-1");
  m_groupId = ParamNumber("groupid", "-1");
  m_rfc3550 = ParamText("r3", "no") == "no" ? 0 : 1;

  DebugLog("Value of DscpBits: %i\n", m_dscp);
  m_dscp = 0;
  int64_t total = static_cast<int64_t>(m_lines) * m_durationSeconds * m_packetsPerSecond;
  if (total < 0) total = 0;
  m_totalPackets = total > kVoipDriverMaxListEntries ? kVoipDriverMaxListEntries : total;

  std::string header = "\nVoIP Test Audit\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "VoIP Lines Simulated: " + std::to_string(m_lines) + "\n";
  header += "----------------\n\n";
  ResetLogWithHeader(header.c_str());

  VoipTest* handle = nullptr;
  const int result = CreateVoipTestHandle(
      &handle, sid, m_testServer.c_str(), ReportServer(), m_bytesPerPacket, m_durationSeconds,
      m_packetsPerSecond, m_discardMs, m_lines, m_dscp, m_registerTest, m_inviteTest, m_byeTest, -1);
  if (result != 0) {
    SendToPage(ErrorMessageForCode(result));
    return result;
  }
  m_handle = handle;
  SetVoipTestRttCount(handle, ToShort(m_rttCount));
  SetVoipTestJitterMethod(handle, m_rfc3550);
  SetVoipTestSipOptions(handle, m_sipOverUdp, m_reportAlg);
  SetVoipTestTestSpecId(handle, m_testId);
  SetVoipTestProxy(handle, m_proxy);
  if (m_groupId != -1) {
    SetVoipTestTestId(handle, m_groupId);
    DebugLog("Group ID Set %i\n", m_groupId);
  }
  return 0;
}

int CVoIPTest::Start() { return StartVoipTest(Handle(), static_cast<uint8_t>(m_waitForThread)); }

int CVoIPTest::GetProgress() {
  uint32_t percent = 0;
  if (GetVoipTestProgress(Handle(), &percent) != 0) return 0;
  return percent > static_cast<uint32_t>(kMaxProgress) ? kMaxProgress : static_cast<int>(percent);
}

int CVoIPTest::GetState() {
  uint32_t state = 0;
  GetVoipTestStatus(Handle(), &state);
  return static_cast<int>(state);
}

std::string CVoIPTest::FilterResults(std::string results) { return results; }

std::string CVoIPTest::JitterList(bool upstream) {
  const uint32_t n = static_cast<uint32_t>(m_totalPackets);
  std::vector<int32_t> jitter(n), loss(n);
  VoipTest* h = Handle();
  const int a = upstream ? GetVoipTestUpJitterDetail(h, jitter.data(), 0, n)
                         : GetVoipTestDownJitterDetail(h, jitter.data(), 0, n);
  const int b = upstream ? GetVoipTestUpLossDetail(h, loss.data(), 0, n)
                         : GetVoipTestDownLossDetail(h, loss.data(), 0, n);
  if (a != 0 || b != 0) return "error";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 6);
  for (uint32_t i = 0; i < n; ++i) {
    if (i != 0) out += ",";
    if (loss[i] == 1) {
      out += "-";
    } else if (loss[i] < 0) {
      out += "?";
    } else {
      out += FormatFixed(jitter[i] / 10.0, 2);
    }
  }
  return out;
}

std::string CVoIPTest::LossList(bool upstream) {
  const uint32_t n = static_cast<uint32_t>(m_totalPackets);
  std::vector<int32_t> loss(n);
  const int r = upstream ? GetVoipTestUpLossDetail(Handle(), loss.data(), 0, n)
                         : GetVoipTestDownLossDetail(Handle(), loss.data(), 0, n);
  if (r != 0) return "error";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 5);
  for (uint32_t i = 0; i < n; ++i) {
    if (i != 0) out += ",";
    out += loss[i] == 1 ? "-" : loss[i] < 0 ? "?" : "0.00";
  }
  return out;
}

std::string CVoIPTest::FormatJitterLists() {
  return "&jdu=" + JitterList(true) + "&jdd=" + JitterList(false);
}

std::string CVoIPTest::FormatLossLists() {
  return "&vlu=" + LossList(true) + "&vld=" + LossList(false);
}

std::string CVoIPTest::SendResults() {
  VoipTest* h = Handle();
  std::string m = kResultsHead;
  std::vector<std::string> notices;

  int32_t rttMin = -1, rttAvg = -1, rttMax = -1, rttCount = 0;
  const int32_t* samples = nullptr;
  const bool rttOk = GetVoipTestRtt(h, &rttMin, &rttAvg, &rttMax, &samples, &rttCount) == 0;
  if (rttOk) {
    m += "&rttmin=" + std::to_string(rttMin) + "&rttav=" + std::to_string(rttAvg) +
         "&rttmax=" + std::to_string(rttMax);
  } else {
    SendToPage(std::string(kHeadError) + "The test failed to retrieve the round trip time results");
  }
  int32_t upAvg = 0, upMax = 0, downAvg = 0, downMax = 0;
  const bool upJitter = GetVoipTestUpJitter(h, &upAvg, &upMax) == 0;
  if (upJitter) {
    m += "&upmaxjit=" + FormatFixed(upMax / 10.0, 2) + "&upavgjit=" + FormatFixed(upAvg / 10.0, 2);
  }
  const bool downJitter = GetVoipTestDownJitter(h, &downAvg, &downMax) == 0;
  if (downJitter) {
    m += "&dwmaxjit=" + FormatFixed(downMax / 10.0, 2) + "&dwavgjit=" + FormatFixed(downAvg / 10.0, 2);
  }
  uint32_t upOrder = 0, upLoss = 0, upDisc = 0, dwOrder = 0, dwLoss = 0, dwDisc = 0;
  const bool upPackets = GetVoipTestUpPacketStats(h, &upOrder, &upLoss, &upDisc) == 0;
  if (upPackets) {
    m += "&uporder=" + FormatFixed(upOrder / 100.0, 1) + "&uploss=" + FormatFixed(upLoss / 100.0, 1) +
         "&updisc=" + FormatFixed(upDisc / 100.0, 1);
  }
  const bool downPackets = GetVoipTestDownPacketStats(h, &dwOrder, &dwLoss, &dwDisc) == 0;
  if (downPackets) {
    m += "&dworder=" + FormatFixed(dwOrder / 100.0, 1) + "&dwloss=" + FormatFixed(dwLoss / 100.0, 1) +
         "&dwdisc=" + FormatFixed(dwDisc / 100.0, 1);
  }
  uint32_t upMos = 0, downMos = 0;
  if (GetVoipTestUpMos(h, &upMos) == 0 && GetVoipTestDownMos(h, &downMos) == 0) {
    m += "&mos=" + FormatFixed(upMos / 10.0, 1) + "&dmos=" + FormatFixed(downMos / 10.0, 1);
  } else {
    SendToPage(std::string(kHeadError) + "The MOS score could not be retrieved");
  }
  int32_t reg = -1, inv = -1, bye = -1;
  GetVoipTestSipTimes(h, &reg, &inv, &bye);
  if (reg >= 0) m += "&reg=" + std::to_string(reg);
  if (inv >= 0) m += "&inv=" + std::to_string(inv);
  if (bye >= 0) m += "&bye=" + std::to_string(bye);
  int32_t alg = -1;
  GetVoipTestSipAlg(h, &alg);
  m += alg == 0 ? "&alg=N" : alg == 1 ? "&alg=Y" : "&alg=NA";
  if (rttOk && rttCount >= 1 && samples != nullptr) {
    std::vector<std::string> raw;
    for (int32_t i = 0; i < rttCount; ++i) raw.push_back(std::to_string(samples[i]));
    m += "&rttraw=" + Join(raw);
  }
  m += "&vlines=" + std::to_string(m_lines);
  m += FormatJitterLists();
  m += FormatLossLists();
  m += "&lines=" + std::to_string(m_lines);

  if (reg < 0 || inv < 0 || bye < 0) {
    SendToPage(std::string(kHeadError) +
               "Some SIP results could not be retrieved. This could be due to a timeout or a port "
               "being blocked.");
  }
  if (!upJitter || !upPackets) {
    SendToPage(std::string(kHeadError) +
               "Some upstream results could not be retrieved. This indicates that the port "
               "required for testing is blocked.");
  }
  if (!downJitter || !downPackets) {
    SendToPage(std::string(kHeadError) +
               "Some downstream results could not be retrieved. This indicates that the port "
               "required for testing is blocked.");
  }
  DebugLog("VoIP Results to Server%s\n", m.c_str());
  SendToPage(m);

  printf("\nVoIP test results\n");
  printf("Rtt \t: Min: %d, Av: %d, Max: %d\n", rttMin, rttAvg, rttMax);
  printf("Upstream jitter  \t: %0.1fms(Av) %0.1fms(Max)\n", upAvg / 10.0, upMax / 10.0);
  printf("Downstream jitter\t: %0.1fms(Av) %0.1fms(Max)\n", downAvg / 10.0, downMax / 10.0);
  printf("Upstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n", upOrder / 100.0,
         upLoss / 100.0, upDisc / 100.0);
  printf("Downstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n", dwOrder / 100.0,
         dwLoss / 100.0, dwDisc / 100.0);
  printf("MOS score \t\t: %0.1f\n", upMos / 10.0);
  fflush(stdout);
  return m;
}

void CVoIPTest::OnTestComplete() {
  SendToPage(kProgressDone);
  SendToPage(kHeadReporting);
  DebugLog("On Test Complete");
  SendResults();

  int32_t reportId = -1;
  if (GetVoipTestReportId(Handle(), &reportId) != 0) reportId = -1;
  if (m_groupId != -1) {
    int32_t id = -1;
    m_groupId = GetVoipTestTestId(Handle(), &id) == 0 ? id : -1;
    DebugLog("Group ID Fetched %i\n", m_groupId);
  }
  if (SendAuditText("error")) DebugLog("Audit Posted");
  if (m_groupId < 0) {
    DebugLog("GroupId < 0");
    SendReportId(kHeadReportIdChannel2, reportId);
  } else {
    DebugLog("GroupId > -1");
    SendGroupReportId(reportId, m_groupId, ConnectionTypeText(GetInterfaceType().c_str()));
  }
}
