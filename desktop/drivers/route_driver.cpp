#include "desktop/drivers/route_driver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "desktop/drivers/driver_values.h"
#include "desktop/drivers/interface_type.h"
#include "desktop/server/version_check.h"
#include "desktop/server/page_message.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/runtime/interfaces.h"
#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

namespace {

constexpr const char* kProgressDone = "%%010100010401020023100";
constexpr int32_t kDestructorWaitStepMs = 10;

std::string HostOnly(const std::string& text) {
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

std::string Field(const char* text) {
  const std::string s = text != nullptr ? text : "";
  return s.empty() || s == "(null)" ? "-" : s;
}

}  // namespace

CRouteTest::CRouteTest(const TestRequest& request) : CLPBTest(request) {}

CRouteTest::~CRouteTest() {
  if (m_state.load() == TEST_STATE_TESTING) {
    m_stop.store(true);
    while (m_state.load() == TEST_STATE_TESTING) SleepMs(kDestructorWaitStepMs);
  }
  if (RouteTest* h = m_route.exchange(nullptr)) DeleteRouteTest(h);
}

void CRouteTest::ReadParameters() {
  m_allowTraceAny = ParamText("allowtraceany", "yes");
  m_defaultAddress = ParamText("defaultaddress", "CLIENT");
  m_pingsPerHop = ParamNumber("pingsperhop", "7");
  m_pingTimeout = ParamNumber("pingtimeout", "8000");
  m_nodeTimeout = ParamNumber("nodetimeout", "6000");
  m_nullHops = ParamNumber("nullhop", "4");
  m_bidirectional = ParamText("bidirectional", "yes");
  m_traceList = ParamText("tracelist", "CLIENT");
  m_testId = ParamNumber("testid", "-3");
  m_traceFrom = ParamText("tracefrom", "");
  m_groupId = ParamNumber("groupid", "-1");

  const std::string server = HostOnly(m_testServer);
  std::string target;
  if (m_allowTraceAny == "no") {
    if (m_traceList.find('+') == std::string::npos) {
      LogString("Tracelist chosen, but only one address listed\n");
      target = m_traceList == "CLIENT" ? server : m_traceList;
    } else {
      LogString("Multi trace list detected\n");
      const std::string next = m_traceList.substr(0, m_traceList.find('+'));
      LogPrintf("Next Address: %s\n", next.c_str());
      target = next == "CLIENT" ? server : next;
    }
  } else {
    target = m_defaultAddress == "CLIENT" ? server : m_defaultAddress;
  }
  if (m_traceFrom == "CLIENT" && m_bidirectional == "no") {
    LogString("Trace from client and bidir no");
    m_routeTarget = target;
  }
  if (target.find(':') != std::string::npos) {
    LogString("Port number found\n");
    target = HostOnly(target);
    if (!m_routeTarget.empty()) m_routeTarget = target;
  }
  LogPrintf("Address to test to is: %s\n", target.c_str());
  m_target = target;
  m_paramsRead = true;
}

int CRouteTest::Init(const char* sid) {
  if (!m_paramsRead) ReadParameters();
  m_state.store(TEST_STATE_INITIALISING);
  std::string header = "\nRoute Test Audit\n";
  header += "----------------\n";
  header += "LPA Version: " + std::to_string(CurrentVersionNumber.load()) + "\n";
  header += "LPA Build: " + std::to_string(CurrentBuildNumber.load()) + "\n";
  header += "PingsPerHop: " + std::to_string(m_pingsPerHop) + "\n";
  header += "PingTimeout: " + std::to_string(m_pingTimeout) + "ms\n";
  header += "RouteNodeTimeout: " + std::to_string(m_nodeTimeout) + "ms\n";
  header += "RouteEndNullHops: " + std::to_string(m_nullHops) + "\n";
  header += "----------------\n\n";
  ResetLogWithHeader(header.c_str());
  LogPrintf("RouteTestTo: %s\n", m_target.c_str());
  LogPrintf("TestServer: %s\n", m_testServer.c_str());
  LogPrintf("clientToServerAddress: %s\n", m_routeTarget.c_str());

  const bool fromServer =
      m_secondDirection == "false" &&
      (m_bidirectional == "yes" || (m_bidirectional == "no" && m_traceFrom.empty()));
  RouteTest* handle = nullptr;
  const char* report = ReportServer();
  EngineError rc = CreateRouteTest(&handle, sid, fromServer ? "" : m_routeTarget.c_str(),
                                   report != nullptr ? report : "", m_pingsPerHop, m_pingTimeout,
                                   m_nodeTimeout, m_nullHops, -1);
  if (rc != 0 || handle == nullptr) {
    SendToPage(std::string(kHeadError) + "Up Route Test Failed To Initialise");
    return rc != 0 ? rc : ERR_NO_RESOURCE;
  }
  m_route.store(handle);
  if (fromServer) SetRouteTestFromServer(handle, m_testServer.c_str());
  SetRouteTestProxy(handle, m_proxy);
  SetRouteTestTestSpecId(handle, m_testId);
  if (m_groupId != -1) {
    SetRouteTestTestId(handle, m_groupId);
    LogPrintf("Group ID Set %i\n", m_groupId);
  }
  return 0;
}

int CRouteTest::Start() {
  m_state.store(TEST_STATE_TESTING);
  if (StartDetachedThread(&CRouteTest::RunThread, this) == 0) {
    m_state.store(TEST_STATE_INITIALISING);
    return ERR_THREAD_START;
  }
  return 0;
}

void* CRouteTest::RunThread(void* driver) {
  static_cast<CRouteTest*>(driver)->Run();
  return nullptr;
}

void CRouteTest::Run() {
  RouteTest* handle = Handle();
  uint32_t state = TEST_STATE_FAILED;
  if (StartRouteTest(handle, 0) != 0) {
    LogString("Test Start Error\n");
  } else {
    for (;;) {
      SleepMs(kRoutePollMs);
      if (GetRouteTestStatus(handle, &state) != 0) {
        state = TEST_STATE_FAILED;
        break;
      }
      if (state == TEST_STATE_TERMINATED) LogPrintf("Error: %s\n", GetErrorText(GetRouteTestError(handle)));
      if (state >= TEST_STATE_COMPLETE) break;
      if (m_stop.load()) {
        TerminateRouteTest(handle);
        GetRouteTestStatus(handle, &state);
        if (!IsEndState(state)) state = TEST_STATE_TERMINATED;
        break;
      }
    }
  }
  if (!IsEndState(state)) state = TEST_STATE_FAILED;
  // The last access to the driver.
  m_state.store(static_cast<int32_t>(state));
}

int CRouteTest::GetProgress() {
  int32_t percent = 0;
  if (GetRouteTestProgress(Handle(), &percent) != 0) return 0;
  return percent;
}

int CRouteTest::GetState() { return m_state.load(); }

std::string CRouteTest::HopData() {
  RouteTest* h = Handle();
  std::string data = "&hopdata=";
  int32_t count = 0, pph = 0;
  if (GetRouteTestHopCount(h, &count) != 0) return data;
  GetRouteTestPingsPerHop(h, &pph);
  for (int32_t i = 0; i < count; ++i) {
    int32_t done = 0, avg = -1, max = -1, min = -1, loss = 0, ds = -1;
    GetRouteTestHopAvgMs(h, i, &avg);
    std::vector<std::string> slots;
    bool answered = false;
    for (int32_t p = 0; p < pph; ++p) {
      int32_t status = -1, ms = -1;
      char address[20] = {0};
      int32_t length = sizeof address;
      if (GetRouteTestProbeStatus(h, i, p, &status) == 0 && status >= 0 &&
          GetRouteTestProbeMs(h, i, p, &ms) == 0 &&
          GetRouteTestHopAddress(h, i, p, address, &length) == 0 && length > 0) {
        slots.push_back(std::string(address) + "/" + std::to_string(ms));
        answered = true;
      } else {
        slots.push_back("---");
      }
    }
    // A hop the server measured has no probes of ours: its address and average in the first
    // slot.
    char hopAddress[20] = {0};
    int32_t hopLength = sizeof hopAddress;
    if (!answered && !slots.empty() && avg >= 0 &&
        GetRouteTestHopAddress(h, i, -1, hopAddress, &hopLength) == 0 && hopLength > 0) {
      slots[0] = std::string(hopAddress) + "/" + std::to_string(avg);
    }
    std::string probes;
    for (size_t s = 0; s < slots.size(); ++s) probes += (s > 0 ? "|" : "") + slots[s];
    GetRouteTestHopDone(h, i, &done);
    GetRouteTestHopMaxMs(h, i, &max);
    GetRouteTestHopMinMs(h, i, &min);
    GetRouteTestHopLoss(h, i, &loss);
    GetRouteTestHopDsf(h, i, &ds);
    char name[256] = {0}, whois[256] = {0}, geo[256] = {0};
    GetRouteTestHopName(h, i, name, sizeof name);
    GetRouteTestHopWhois(h, i, whois, sizeof whois);
    GetRouteTestHopGeo(h, i, geo, sizeof geo);
    data += std::to_string(i) + "," + probes + "," + std::to_string(done) + "," +
            std::to_string(avg) + "," + std::to_string(max) + "," + std::to_string(min) + "," +
            std::to_string(loss / 10) + "," + Field(name) + "," + Field(whois) + "," + Field(geo) +
            "," + std::to_string(ds) + ";";
  }
  return data;
}

std::string CRouteTest::GetProgressDetail() {
  return "bi=" + std::string(m_bidirectional == "yes" ? "yes" : "no") + "&dir=" +
         (m_secondDirection == "false" ? "from" : "to") + "&address=" + m_target +
         "&pph=" + std::to_string(m_pingsPerHop) + HopData();
}

void CRouteTest::OnTestComplete() {
  LogString("Route Test Complete\n");
  SendToPage(kProgressDone);
  SendToPage(std::string(kHeadResults) + GetProgressDetail());
  RouteTest* h = Handle();
  int32_t reportId = -1;
  GetRouteTestReportId(h, &reportId);
  if (reportId != -1) {
    if (!m_reportIds.empty()) m_reportIds += "|";
    m_reportIds += std::to_string(reportId);
    LogPrintf("Recids value is %s\n", m_reportIds.c_str());
  }
  if (SendAuditText(nullptr)) LogString("Audit Sent\n");
  int32_t groupId = m_groupId;
  if (m_groupId != -1) {
    int32_t id = -1;
    if (GetRouteTestTestId(h, &id) == 0) groupId = id;
    LogPrintf("Group ID Fetched %i\n", groupId);
  }
  const std::string connectionType = ConnectionTypeText(GetInterfaceType().c_str());
  LogPrintf("Connection type: %s\n", connectionType.c_str());
  if (m_groupId != -1) {
    SendGroupReportId(reportId, groupId, connectionType, "&vqsids=" + m_reportIds);
  } else {
    SendReportId(kHeadReportId, reportId);
  }
  if (RouteTest* done = m_route.exchange(nullptr)) DeleteRouteTest(done);
  if (m_secondDirection == "false" && m_bidirectional == "yes") {
    m_secondDirection = "true";
    m_routeTarget = m_target;
    RunLoop(m_sid.c_str());
  }
}
