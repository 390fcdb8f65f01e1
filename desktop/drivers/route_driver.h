// The desktop driver of the route test (test type "route", code 03): by default the test server
// first traces the route back to this agent, then the agent traces to the chosen target itself
// (ICMP); each run sends live hop data, its results, the audit text and the report ids.
//
// Lifetime: as the speed driver, the polling thread's final store of m_state is its last access
// to the driver; the destructor asks a running thread to stop and waits for that store.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/drivers/driver_base.h"

struct RouteTest;  // engine/measure/route_test.h

constexpr int32_t kRoutePollMs = 500;

class CRouteTest : public CLPBTest {
 public:
  explicit CRouteTest(const TestRequest& request);
  ~CRouteTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  std::string GetProgressDetail() override;
  std::string FilterResults(std::string results) override { return results; }

  void Run();
  static void* RunThread(void* driver);

  // Read-outs for tests.
  const std::string& ChosenTarget() const { return m_target; }
  const std::string& ReportIds() const { return m_reportIds; }

 private:
  RouteTest* Handle() const { return m_route.load(); }
  void ReadParameters();
  std::string HopData();

  std::atomic<RouteTest*> m_route{nullptr};
  std::string m_target;       // the chosen address (":port" cut)
  std::string m_routeTarget;  // the route test's own target ("" for a trace from the server)
  int32_t m_pingsPerHop = 7;
  int32_t m_pingTimeout = 8000;
  int32_t m_nodeTimeout = 6000;
  int32_t m_nullHops = 4;
  int32_t m_testId = -3;
  int32_t m_groupId = -1;
  std::string m_allowTraceAny = "yes";
  std::string m_defaultAddress = "CLIENT";
  std::string m_bidirectional = "yes";
  std::string m_traceList = "CLIENT";
  std::string m_traceFrom;
  bool m_paramsRead = false;
  std::string m_secondDirection = "false";
  std::string m_reportIds;
  std::atomic<int32_t> m_state{0};
  std::atomic<bool> m_stop{false};
};
