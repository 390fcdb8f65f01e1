#include "desktop/drivers/driver_base.h"

#include <cstdlib>
#include <mutex>

#include "desktop/drivers/driver_values.h"
#include "desktop/server/page_message.h"
#include "desktop/support/setting.h"
#include "desktop/support/support.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"

std::atomic<int32_t> ReportToTestServer{1};

namespace {

CTextSetting& DefaultTestServer() {
  static CTextSetting setting("LPA_DEFAULT_TEST_SERVER", kDefaultTestServer);
  return setting;
}

struct ErrorEntry {
  int code;
  const char* head;
  const char* text;
};

const ErrorEntry kErrorTable[] = {
    {ERR_TEST_BUSY, kHeadFatalError,
     "The test is busy. Please wait then refresh the page and try again."},
    {ERR_INVALID_HANDLE, kHeadError,
     "The test handle is invalid. Please contact the test provider and report the issue."},
    {ERR_NO_RESOURCE, kHeadFatalError,
     "There are not enough resources available to run the test. Please contact the test "
     "provider and report the issue."},
    {ERR_SERVER_UNREACHABLE, kHeadError,
     "The test server cannot be reached. This could be down to a loss of Internet/Network "
     "connectivity. Please contact the test provider and report the issue."},
    {ERR_SOCKET_OPEN, kHeadError,
     "The test could not open a socket. This is likely due to lack of admin privileges. "
     "Please restart the LPA with admin privileges."},
    {ERR_NO_DATA, kHeadFatalError,
     "There is no data available for the test. Please contact the test provider and report "
     "the issue."},
    {ERR_SERVER_BANDWIDTH, kHeadFatalError,
     "There is not enough bandwidth available from the server to complete the test. Please "
     "contact the test provider and report the issue."},
    {ERR_STREAM_LIMIT, kHeadFatalError,
     "The server reached its maximum bandwidth stream limit. Please contact the test provider "
     "and report the issue."},
    {ERR_TERMINATED, kHeadFatalError,
     "The test was terminated.  Please contact the test provider and report the issue."},
    {ERR_SERVER_BUSY, kHeadFatalError,
     "The server is busy. This could be a throttle setting imposed by the provider. Please "
     "contact the test provider and report the issue."},
    {ERR_DNS_LOOKUP, kHeadError,
     "The domain entered could not be resolved. Please double check the domain and try again. "
     "If the problem persists please contact the test provider and report the issue."},
    {ERR_INVALID_PARAM, kHeadError,
     "The parameters used for the test are invalid. Please contact the test provider and "
     "report the issue."},
    {ERR_FILE_ACCESS, kHeadFatalError,
     "A file needed for the test couldn't be retrieved. Please contact the test provider and "
     "report the issue."},
    {ERR_OS_UNSUPPORTED, kHeadError,
     "The operating system does not support time to live. Please restart LPA with admin "
     "privileges."},
    {ERR_THREAD_START, kHeadFatalError,
     "The test failed to start (thread failure). Please contact the test provider and report "
     "the issue."},
};

}  // namespace

std::string DefaultTestServerSetting() { return DefaultTestServer().Value(); }

void SetDefaultTestServerSetting(const std::string& host) { DefaultTestServer().Set(host); }

void ClearDefaultTestServerSetting() { DefaultTestServer().Clear(); }

std::string ErrorMessageForCode(int code) {
  for (const ErrorEntry& e : kErrorTable) {
    if (e.code == code) return std::string(e.head) + e.text;
  }
  return std::string(kHeadError) + "The test didn't complete as expected: " +
         GetErrorText(code);
}

CLPBTest::CLPBTest(const TestRequest& request)
    : m_proxy(request.proxy),
      m_socket(request.socket),
      m_params(request.text),
      m_server(DefaultTestServerSetting()),
      m_instance(request.owner) {}

CLPBTest::~CLPBTest() = default;

int CLPBTest::GetCurrentBandwidth() { return -1; }
std::string CLPBTest::GetLiveDetail() { return std::string(); }
std::string CLPBTest::GetDirection() { return std::string(); }
std::string CLPBTest::GetResultSummary() { return std::string(); }
std::string CLPBTest::FormatPercent(int pct) { return ZeroPad(pct, m_numberWidth); }
std::string CLPBTest::GetProgressDetail() { return std::string(); }
std::string CLPBTest::GetStartText() { return std::string(); }
std::string CLPBTest::FilterResults(std::string results) {
  (void)results;
  return std::string();
}

void CLPBTest::SendToPage(const std::string& text) const {
  SendToRequestingPage(m_instance, m_socket, text);
}

bool CLPBTest::SendAuditText(const char* whenEmpty) const {
  std::string audit;
  if (CopyTestLogText(&audit) == 0 && !audit.empty()) {
    SendToPage(std::string(kHeadAudit) + "&ad=" + audit);
    return true;
  }
  if (whenEmpty != nullptr) SendToPage(std::string(kHeadAudit) + "&ad=" + whenEmpty);
  return false;
}

void CLPBTest::SendReportId(const char* head, int64_t reportId) const {
  SendToPage(std::string(head) + "&repid=" + std::to_string(reportId));
}

void CLPBTest::SendGroupReportId(int64_t reportId, int32_t groupId,
                                 const std::string& connectionType,
                                 const std::string& tail) const {
  SendToPage(std::string(kHeadReportId) + "repid=" + std::to_string(reportId) + "&gid=" +
             std::to_string(groupId) + "&ct=" + connectionType + "&pxy=" +
             std::to_string(m_proxy) + tail);
}

std::string CLPBTest::ParamText(const char* key, const char* dflt) const {
  return GetQueryValue(m_params, key, dflt);
}

int32_t CLPBTest::ParamNumber(const char* key, const char* dflt) const {
  return ToInteger(ParamText(key, dflt), ToInteger(dflt, 0));
}
