// The desktop driver of the firewall test (test type "firewall", code 12): the page's
// "testports" list becomes the port ranges of one FirewallTestHandle; the run loop shows how
// many ports are open and blocked, which port comes next and the report ids of the ranges the
// engine has posted; the end sends the open and blocked ports, the audit text and the report id.
//
// The driver counts and names ports as the engine tests them: a last port of 0 is the first
// port alone, a last port below the first swaps them, and ports outside 1-65535 are neither
// counted, named nor listed. Page bounds (else the -15 message): probes 0-300, a time-out up
// to 120,000 ms, at most 131,072 ports per test, a target host that is a plain host name.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/drivers/driver_base.h"

struct FirewallTestHandle;  // engine/measure/firewall_test.h

// One block of the page's list, desktop form: first/last/protocol/probes[/time-out/check[/host]].
struct FirewallBlock {
  int64_t first = 0, last = 0;  // as the page gave them
  bool udp = true;
  int64_t probes = 0;
  int64_t timeoutMs = 0;  // 0: the engine's 2000 ms
  bool check = false;
  std::string targetHost;
};
// Reads one block's fields.
FirewallBlock ParseFirewallBlock(const std::string& text);

class CFirewallTest : public CLPBTest {
 public:
  explicit CFirewallTest(const TestRequest& request);
  ~CFirewallTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  std::string GetResultSummary() override;
  std::string GetProgressDetail() override;
  std::string GetStartText() override;

  // "op=...&bp=...&popen=N&pblock=N" from the engine's port status.
  std::string BuildPortStatusText();

  // Read-outs for tests.
  int64_t PortTotal() const { return m_portTotal; }
  int32_t PortsToTest() const { return static_cast<int32_t>(m_portNames.size()); }
  const std::vector<std::string>& PortNames() const { return m_portNames; }
  int32_t LastBlockIndex() const { return m_lastBlockIndex; }
  FirewallTestHandle* Handle() const { return static_cast<FirewallTestHandle*>(m_handle); }

 private:
  int32_t m_blockCount = 0;
  std::string m_portList;
  std::string m_tcpPortList, m_udpPortList;  // stored, not used
  int32_t m_lastBlockIndex = -1;
  int32_t m_testSpecId = -12;
  int64_t m_portTotal = 0;
  int32_t m_progress = 1;
  int32_t m_nonEmptyBlocks = 0;
  std::vector<std::string> m_portNames;
  std::vector<std::string> m_portTargets;
  std::vector<std::string> m_portProbes;
  std::vector<int64_t> m_blockTotals;
  int32_t m_summaryStep = 100;
  int32_t m_summaryThreshold = 100;
  int32_t m_groupId = -1;
  std::atomic<uint32_t> m_stateWord{0};
};
