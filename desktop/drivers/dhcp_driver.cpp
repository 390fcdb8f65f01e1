#include "desktop/drivers/dhcp_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "desktop/drivers/driver_values.h"
#include "desktop/drivers/interface_type.h"
#include "desktop/server/version_check.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/runtime/interfaces.h"
#include "engine/measure/dhcp_api.h"
#include "engine/measure/dhcp_offer.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

constexpr const char* kProgressDone = "%%010100010401020023100";

// A whole text of 1 to 5 digits within [low, high] into *out.
bool BoundedNumber(const std::string& text, int32_t low, int32_t high, int32_t* out) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

std::vector<int32_t> SplitDhcpOptionList(const std::string& text) {
  std::vector<int32_t> list;
  if (text.empty()) return list;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    const std::string piece = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    list.push_back(piece.empty() ? -1 : ToInteger(piece, -1));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return list;
}

bool IsValidDhcpOptionsText(const std::string& text) {
  uint32_t codes = 0;
  bool inDigits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (!inDigits) ++codes;
      inDigits = true;
    } else if (c == '+') {
      inDigits = false;
    } else {
      return false;
    }
  }
  return codes <= kDhcpMaxRequestedOptions;
}

CDhcpTest::CDhcpTest(const TestRequest& request) : CLPBTest(request) {}

CDhcpTest::~CDhcpTest() {
  if (Handle() != nullptr) DeleteDhcpTest(Handle());
  m_handle = nullptr;
}

int CDhcpTest::Init(const char* sid) {
  DebugLog("DHCP Test Init being called\n");
  m_optionsText = ParamText("options", "");
  m_testSpecId = ParamNumber("testid", "0");
  m_groupId = ParamNumber("groupid", "-1");
  // The wait is retries + 1 times the time-out: both bounded, so is the run.
  if (!IsValidDhcpOptionsText(m_optionsText) ||
      !BoundedNumber(ParamText("retry", "2"), 0, kDhcpMaxRetries, &m_retries) ||
      !BoundedNumber(ParamText("timeo", "4"), 1, kDhcpMaxTimeoutS, &m_timeout)) {
    DebugLog("DHCP Test refused: options, retry or timeo out of bounds\n");
    SendToPage(ErrorMessageForCode(ERR_INVALID_PARAM));
    return ERR_INVALID_PARAM;
  }
  m_optionList = SplitDhcpOptionList(m_optionsText);
  for (int32_t option : m_optionList) DebugLog("Options Requested Vector %i\n", option);
  DebugLog("TestSpecId: %i\n", m_testSpecId);
  DebugLog("groupid: %i\n", m_groupId);
  DebugLog("dhcpoptions: %s\n", m_optionsText.c_str());

  std::string header = "\nDHCP Test Audit\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "Options Requested: " + m_optionsText + "\n";
  header += "----------------\n\n";
  ResetLogWithHeader(header.c_str());

  DhcpTest* test = nullptr;
  const EngineError rc = CreateDhcpTest(&test, m_optionsText.c_str(), sid, m_testSpecId,
                                        m_testServer.c_str(), -1);
  if (rc == 0) {
    m_handle = test;
    SetDhcpTestSid(test, sid);
    SetDhcpTestRetries(test, m_retries, m_timeout);
    if (m_groupId != -1) {
      SetDhcpTestTestId(test, m_groupId);
      DebugLog("Group ID Set %i\n", m_groupId);
    }
  }
  SetDhcpTestTestSpecId(Handle(), m_testSpecId);
  SetDhcpTestProxy(Handle(), m_proxy);
  return rc;
}

int CDhcpTest::Start() { return StartDhcpTest(Handle(), static_cast<uint8_t>(m_waitForThread)); }

int CDhcpTest::GetProgress() {
  uint32_t percent = 0;
  if (GetDhcpTestProgress(Handle(), &percent) != 0) return 0;
  return static_cast<int>(percent);
}

int CDhcpTest::GetState() {
  uint32_t state = 0;
  GetDhcpTestStatus(Handle(), &state);
  return static_cast<int>(state);
}

std::string CDhcpTest::FilterResults(std::string results) { return results; }

void CDhcpTest::OnTestComplete() {
  SendToPage(kProgressDone);

  const char* received = nullptr;
  const EngineError receivedRc = GetDhcpTestOptionsReceived(Handle(), &received);
  DebugLog("Opt Rec Enum: %i\n", receivedRc);
  const char* requested = nullptr;
  const EngineError requestedRc = GetDhcpTestOptionsRequested(Handle(), &requested);
  DebugLog("Opt Req Enum: %i\n", requestedRc);
  uint32_t offer = 0;
  const EngineError offerRc = GetDhcpTestOfferReceived(Handle(), &offer);
  DebugLog("IP Enum: %i\n", offerRc);
  const int32_t offerValue = offerRc == 0 ? static_cast<int32_t>(offer) : -1;

  std::string results = "&ip=" + std::to_string(offerValue);
  DebugLog("IP Offered: %i\n", offerValue);
  DebugLog("Options Requested: %s\n", requestedRc == 0 ? requested : "");
  DebugLog("Options Received: %s\n", receivedRc == 0 ? received : "");
  if (requestedRc == 0)
    results += std::string("&optreq=") + requested;
  else
    results += requestedRc == ERR_NO_DATA ? "&optreq=" : "&optreq=-1";
  if (receivedRc == 0)
    results += std::string("&optrec=") + received;
  else
    results += receivedRc == ERR_NO_DATA ? "&optrec=" : "&optrec=-1";
  SendToPage(std::string(kHeadResults) + FilterResults(results));

  int32_t reportId = -1;
  if (GetDhcpTestReportId(Handle(), &reportId) != 0) reportId = -1;
  m_reportId = reportId;
  if (m_groupId != -1) {
    int32_t id = -1;
    m_groupId = GetDhcpTestTestId(Handle(), &id) == 0 ? id : -1;
    DebugLog("Group ID Fetched %i\n", m_groupId);
  }

  if (SendAuditText("audit error")) DebugLog("Audit Posted\n");

  const std::string connectionType = ConnectionTypeText(GetInterfaceType().c_str());
  DebugLog("Connection type:\n----------------------\n\n %s\n\n", connectionType.c_str());
  if (m_groupId < 0) {
    DebugLog("GroupId < 0\n");
    SendReportId(kHeadReportIdChannel2, m_reportId);
  } else {
    DebugLog("GroupId > -1\n");
    SendGroupReportId(m_reportId, m_groupId, connectionType);
  }
}
