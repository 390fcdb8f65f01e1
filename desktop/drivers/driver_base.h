// The base of the desktop test drivers. A driver wraps one engine test family for one test
// request of one page: it holds the request text, the page's connection, the test server and
// the engine handle, and answers the virtual operations that the common run loop calls while
// the test runs (RunLoop, with Execute, lives in test_runner.cpp).
//
// Every page message of a test goes to the requesting page's connection through SendToPage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/server/test_request.h"

// ---- Settings ----

// Host of the test server used when the page names none ("testto"). SetDefaultTestServer
// wins; otherwise the environment variable LPA_DEFAULT_TEST_SERVER; otherwise the built-in one.
constexpr const char* kDefaultTestServer = "testserver.lpa.invalid";
std::string DefaultTestServerSetting();
void SetDefaultTestServerSetting(const std::string& host);
void ClearDefaultTestServerSetting();

// Non-zero: reports go to the test server (1 in this build; the run loop reads it).
extern std::atomic<int32_t> ReportToTestServer;

// ---- Page messages of the drivers ----

// The page message for an engine error code: head 400 ("the page goes on") or 500 ("blocking")
// followed by a fixed text; codes without their own text give head 400, "The test didn't
// complete as expected: " and the engine's text of the code. Sends nothing.
std::string ErrorMessageForCode(int code);

// ---- The base class ----

class CLPBTest {
 public:
  // Copies owner, text, proxy flag and socket of the request (the request stays the caller's).
  explicit CLPBTest(const TestRequest& request);
  virtual ~CLPBTest();
  CLPBTest(const CLPBTest&) = delete;
  CLPBTest& operator=(const CLPBTest&) = delete;

  // Reads the parameters, writes the audit header, creates and configures the engine
  // handle(s); an EngineError code, 0 on success.
  virtual int Init(const char* sid) = 0;
  // Starts the engine test or the driver's own polling thread; an EngineError code.
  virtual int Start() = 0;
  virtual int GetProgress() = 0;  // percent done, 0 to 100
  virtual int GetState() = 0;     // a TestState
  // Results, audit text, report posting and the report-id message; called once, at the end
  // of a run that reached state 7 or 8.
  virtual void OnTestComplete() = 0;

  virtual int GetCurrentBandwidth();             // kbit/s; base: -1
  virtual std::string GetLiveDetail();           // base: ""
  virtual std::string GetDirection();            // "d" or "u"; base: ""
  virtual std::string GetResultSummary();        // base: ""
  virtual std::string FormatPercent(int pct);    // ZeroPad(pct, m_numberWidth): "005", "100"
  virtual std::string GetProgressDetail();       // appended to every progress message; ""
  virtual std::string GetStartText();            // appended to the start message; ""
  virtual std::string FilterResults(std::string results);  // base: ""

  // Hands the text to the owner's SendToSocket for this page's connection; nothing without
  // an owner. The text goes out as it is (a "%%" message, or a plain notice).
  void SendToPage(const std::string& text) const;
  // The audit message ("&ad=" and the test log) when the log has text, else "&ad=" + whenEmpty
  // (nothing when whenEmpty is null); true when the log went out.
  bool SendAuditText(const char* whenEmpty) const;
  // The report-id message of a run outside a group: head + "&repid=" + reportId.
  void SendReportId(const char* head, int64_t reportId) const;
  // The report-id message of a run in a group: "repid=", "&gid=", "&ct=", "&pxy=", then tail.
  void SendGroupReportId(int64_t reportId, int32_t groupId, const std::string& connectionType,
                         const std::string& tail = std::string()) const;

  // Reads "sid" and "testto", starts the interface-type detection, prepares the engine's log
  // and configuration, and runs RunLoop; returns when the run has ended.
  void Execute();
  // Runs one test to its end: Init, Start, the start message, then a poll every 2 ms that
  // turns progress and state into page messages and status codes. All working state is
  // local, so a driver may call it again from inside OnTestComplete (a second direction).
  void RunLoop(const char* sid);

  // The request's value of key, dflt when it has none (GetQueryValue).
  std::string ParamText(const char* key, const char* dflt) const;
  // The same as a number (ToInteger); dflt's own number when the value is not one.
  int32_t ParamNumber(const char* key, const char* dflt) const;

  // The report host as the engine wants it: null when reports do not go to the test server.
  const char* ReportServer() const {
    return m_hasReportServer ? m_reportServer.c_str() : nullptr;
  }

  // The fields as Execute and RunLoop left them (tests, diagnostics).
  const std::string& TestServer() const { return m_testServer; }
  const std::string& Server() const { return m_server; }
  const std::string& Sid() const { return m_sid; }
  const std::string& Params() const { return m_params; }
  uint32_t SocketId() const { return m_socket; }
  uint8_t ProxyFlag() const { return m_proxy; }

 protected:
  int32_t m_numberWidth = 3;
  void* m_handle = nullptr;        // the driver's engine handle (the downstream one of two)
  std::string m_testServer;        // set from m_server by RunLoop before Init
  std::string m_reportServer;      // m_testServer while ReportToTestServer is set
  bool m_hasReportServer = false;  // false: no report host (ReportServer() gives null)
  uint32_t m_waitForThread = 0;    // wait-for-thread argument of the engine starts
  uint8_t m_qmvDetected = 0;       // the server sent TCP metrics: quality report
  uint8_t m_proxy = 0;
  uint32_t m_socket = 0;           // the requesting page's connection id
  std::string m_params;            // the whole request text (a URL query)
  std::string m_server;            // DefaultTestServerSetting(), or the page's "testto"
  LPBTestInstance* m_instance = nullptr;
  std::string m_sid = "-";         // the page's "sid" once Execute has read it
};
