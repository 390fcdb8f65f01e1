#include "desktop/drivers/firewall_driver.h"

#include <cctype>
#include <cstdlib>

#include "desktop/drivers/test_runner.h"
#include "desktop/server/version_check.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/measure/firewall_test.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/interfaces.h"
#include "engine/runtime/log.h"

namespace {

constexpr const char* kProgressDone = "%%010100010401020023100";
constexpr const char* kInitFailed = "%%010100040001020000The Firewall test failed to initialize";
// A number beyond any bound, for a field too long to be one.
constexpr int64_t kHuge = int64_t{1} << 40;

// Decimal as the page gives it (blanks, a sign, digits); no digits: 0; saturated far above
// every bound instead of overflowing.
int64_t Decimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kHuge) value = kHuge;
  }
  return negative ? -value : value;
}

int32_t Int32(int64_t value) {
  return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

FirewallBlock ParseFirewallBlock(const std::string& text) {
  FirewallBlock block;
  size_t pos = 0;
  bool more = true;  // a '/' followed the last field read
  std::string fields[4];
  for (std::string& field : fields) {
    const size_t slash = text.find('/', pos);
    if (slash == std::string::npos) {
      // No '/' after it: the next field reads the same text again.
      field = text.substr(pos);
      more = false;
    } else {
      field = text.substr(pos, slash - pos);
      pos = slash + 1;
    }
  }
  block.first = Decimal(fields[0]);
  block.last = Decimal(fields[1]);
  block.udp = !(fields[2] == "tcp" || fields[2] == "TCP");
  block.probes = Decimal(fields[3]);
  if (!more) return block;
  // The time-out counts only when a check field follows it.
  const size_t timeoutEnd = text.find('/', pos);
  if (timeoutEnd == std::string::npos) return block;
  const std::string timeout = text.substr(pos, timeoutEnd - pos);
  pos = timeoutEnd + 1;
  const size_t checkEnd = text.find('/', pos);
  const std::string check = text.substr(pos, checkEnd == std::string::npos ? std::string::npos : checkEnd - pos);
  block.timeoutMs = Decimal(timeout);
  block.check = check == "yes";
  if (checkEnd != std::string::npos) block.targetHost = text.substr(checkEnd + 1);
  return block;
}

CFirewallTest::CFirewallTest(const TestRequest& request) : CLPBTest(request) {
  SendToPage("Firewall test created");
}

CFirewallTest::~CFirewallTest() {
  // Stops a test still running before its handle goes.
  if (Handle() != nullptr) DeleteFirewallTest(Handle());
  m_handle = nullptr;
}

int CFirewallTest::Init(const char* sid) {
  SendToPage("Test Params: " + m_params);
  m_portList = ParamText("testports", "");
  m_tcpPortList = ParamText("tcpports", "");
  m_udpPortList = ParamText("udpports", "");
  m_testSpecId = Int32(Decimal(ParamText("testid", "-12")));
  m_groupId = Int32(Decimal(ParamText("groupid", "-1")));

  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    const size_t plus = m_portList.find('+', pos);
    blocks.push_back(m_portList.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos));
    if (plus == std::string::npos) break;
    pos = plus + 1;
  }
  m_blockCount = static_cast<int32_t>(blocks.size());
  m_stateWord.store(TEST_STATE_INITIALISING);

  // Every block is checked before anything is added, so a refused list starts no test.
  std::vector<FirewallBlock> parsed;
  int64_t ports = 0;
  for (const std::string& text : blocks) {
    if (text.empty()) continue;
    FirewallBlock b = ParseFirewallBlock(text);
    if (b.last == 0) b.last = b.first;
    if (b.last < b.first) std::swap(b.first, b.last);
    const int64_t lo = b.first > 1 ? b.first : 1;
    const int64_t hi = b.last < 65535 ? b.last : 65535;
    ports += hi >= lo ? hi - lo + 1 : 0;
    const bool ok = b.probes >= 0 && b.probes <= kFirewallMaxProbes &&
                    b.timeoutMs <= kFirewallMaxTimeoutMs && b.first >= INT32_MIN &&
                    b.last <= INT32_MAX && b.last - b.first < kFirewallMaxPorts &&
                    ports <= kFirewallMaxPorts &&
                    (b.targetHost.empty() || (b.targetHost.size() <= static_cast<size_t>(kFirewallMaxTargetHost) &&
                                              IsValidTestServer(b.targetHost) &&
                                              b.targetHost.find(':') == std::string::npos));
    if (!ok) {
      DebugLog("Firewall test refused: a port block is out of bounds\n");
      SendToPage(ErrorMessageForCode(ERR_INVALID_PARAM));
      return ERR_INVALID_PARAM;
    }
    parsed.push_back(b);
  }

  std::string header = "\nFirewall Test Audit\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "----------------\n\n";
  ResetLogWithHeader(header.c_str());

  FirewallTestHandle* handle = nullptr;
  const EngineError rc = CreateFirewallTest(&handle, m_testServer.c_str(), ReportServer(), -1);
  if (rc != 0 || handle == nullptr) {
    SendToPage(kInitFailed);
    return rc != 0 ? rc : ERR_NO_RESOURCE;
  }
  m_handle = handle;
  DebugLog("numports %i\n", m_blockCount);

  for (const FirewallBlock& b : parsed) {
    ++m_nonEmptyBlocks;
    const int32_t first = Int32(b.first), last = Int32(b.last);
    const int32_t probes = static_cast<int32_t>(b.probes);
    const uint8_t udp = b.udp ? 1 : 0;
    EngineError added;
    if (!b.targetHost.empty())
      added = AddFirewallTestPortsToHost(handle, udp, first, last, probes,
                                         static_cast<int32_t>(b.timeoutMs), b.targetHost.c_str());
    else if (b.timeoutMs >= 1)
      added = AddFirewallTestPortsWithCheck(handle, udp, first, last, probes,
                                            static_cast<int32_t>(b.timeoutMs), b.check ? 1 : 0);
    else
      added = AddFirewallTestPorts(handle, udp, first, last, probes);
    if (added != 0) {
      SendToPage(ErrorMessageForCode(added));
      return added;
    }
    for (int64_t port = b.first; port <= b.last; ++port) {
      if (!ValidPort(port)) continue;  // the engine skips it
      ++m_portTotal;
      m_portProbes.push_back(std::to_string(b.probes));
      m_portTargets.push_back(b.targetHost);
      m_portNames.push_back(std::to_string(port) + (b.udp ? " UDP" : " TCP"));
    }
    m_blockTotals.push_back(m_portTotal);
    ++m_lastBlockIndex;
  }
  DebugLog("Vector Size is %i\n", static_cast<int>(m_blockTotals.size()));
  for (int64_t total : m_blockTotals) DebugLog("portsPerBlock: %i\n", Int32(total));
  DebugLog("Ports to be tested: %i\n", PortsToTest());

  SetFirewallTestSid(handle, sid);
  SetFirewallTestTestSpecId(handle, m_testSpecId);
  SetFirewallTestProxy(handle, m_proxy);
  if (m_groupId != -1) {
    SetFirewallTestTestId(handle, m_groupId);
    DebugLog("Group ID Set %i\n", m_groupId);
  }
  return 0;
}

int CFirewallTest::Start() { return StartFirewallTest(Handle(), 0); }

int CFirewallTest::GetProgress() {
  uint32_t open = 0, blocked = 0;
  if (GetFirewallTestOpenCount(Handle(), &open) != 0) open = 0;
  if (GetFirewallTestBlockedCount(Handle(), &blocked) != 0) blocked = 0;
  const int64_t n = static_cast<int64_t>(open) + blocked;
  if (n == 0 || m_portTotal <= 0) {
    m_progress = 0;
    return 0;
  }
  int pct = static_cast<int>(Decimal(FormatFixed(static_cast<double>(n) / static_cast<double>(m_portTotal) * 100.0, 0)));
  if (pct >= 100 && n < m_portTotal) pct = 99;
  if (pct > 100) pct = 100;
  m_progress = pct;
  return pct;
}

int CFirewallTest::GetState() {
  uint32_t state = 0;
  GetFirewallTestStatus(Handle(), &state);
  m_stateWord.store(state);
  return static_cast<int>(state);
}

std::string CFirewallTest::GetResultSummary() {
  uint32_t open = 0, blocked = 0;
  const bool openOk = GetFirewallTestOpenCount(Handle(), &open) == 0;
  const bool blockedOk = GetFirewallTestBlockedCount(Handle(), &blocked) == 0;
  std::string text = openOk ? "po=" + std::to_string(open) : "po=error";
  text += blockedOk ? "&pb=" + std::to_string(blocked) : "&pb=error";
  const int64_t i = static_cast<int64_t>(openOk ? open : 0) + (blockedOk ? blocked : 0);
  if (i < PortsToTest()) {
    const size_t at = static_cast<size_t>(i);
    text += "&info=" + m_portNames[at] + "&tgt=" + m_portTargets[at] + "&tpp=" + m_portProbes[at];
  }
  if (GetState() != static_cast<int>(TEST_STATE_COMPLETE)) {
    int32_t posted = 0;
    uint32_t id = 0;
    for (int32_t index = 0; index < m_portTotal && GetFirewallTestRangeReportId(Handle(), index, &id) == 0;
         ++index) {
      if (id > 0) ++posted;
    }
    if (posted <= m_summaryThreshold) return text;
    m_summaryThreshold += m_summaryStep;
  }
  text += "&blk=comp&vqsids=";
  uint32_t id = 0;
  for (int64_t index = 0; index < i && GetFirewallTestRangeReportId(Handle(), Int32(index), &id) == 0;
       ++index) {
    if (id < 1) continue;
    if (index != 0) text += "|";
    text += std::to_string(id);
    DebugLog("test %i\n", Int32(index));
  }
  return text;
}

std::string CFirewallTest::GetProgressDetail() { return GetResultSummary(); }

std::string CFirewallTest::GetStartText() { return "ptbt=" + std::to_string(PortsToTest()); }

std::string CFirewallTest::BuildPortStatusText() {
  std::string openList, blockedList;
  int64_t openCount = 0, blockedCount = 0;
  bool failed = false;
  for (int pass = 0; pass < 2 && !failed; ++pass) {
    const uint8_t udp = pass == 1 ? 1 : 0;
    const char* name = udp ? "UDP" : "TCP";
    for (int32_t port = 0; port <= 65535; ++port) {
      int32_t status = -1;
      if (GetFirewallTestPortStatus(Handle(), port, udp, &status) != 0) {
        failed = true;
        break;
      }
      if (status == 1) {
        openList += std::to_string(port) + ":" + name + ";";
        ++openCount;
      } else if (status == 0) {
        blockedList += std::to_string(port) + ":" + name + ";";
        ++blockedCount;
      }
    }
  }
  if (!openList.empty()) openList.pop_back();
  if (!blockedList.empty()) blockedList.pop_back();
  return "op=" + openList + "&bp=" + blockedList + "&popen=" + std::to_string(openCount) +
         "&pblock=" + std::to_string(blockedCount);
}

void CFirewallTest::OnTestComplete() {
  const std::string summary = GetResultSummary();
  if (!summary.empty()) SendToPage(kProgressDone + summary);
  SendToPage(std::string(kHeadResults) + BuildPortStatusText());
  SendAuditText(nullptr);
  DebugLog("portsTestedForReport: %i\n", m_lastBlockIndex);
  uint32_t id = 0;
  const int64_t reportId =
      GetFirewallTestRangeReportId(Handle(), m_lastBlockIndex, &id) == 0 ? static_cast<int64_t>(id) : -1;
  if (m_groupId != -1) {
    int32_t group = -1;
    m_groupId = GetFirewallTestTestId(Handle(), &group) == 0 ? group : -1;
  }
  const std::string connectionType = ConnectionTypeText(GetInterfaceType().c_str());
  DebugLog("Connection type:\n----------------------\n\n %s\n\n", connectionType.c_str());
  if (m_groupId == -1) {
    SendReportId(kHeadReportId, reportId);
  } else {
    DebugLog("Group ID Fetched %i\n", m_groupId);
    SendGroupReportId(reportId, m_groupId, connectionType);
  }
}
