// The desktop driver of the DHCP probe (test type "dhcp"): reads the probe's settings from the
// page's request, lets the engine run one DhcpTest on its own thread (the engine posts the
// report), and at the end sends the offer result, the requested and received option lists,
// the audit text and the report id. It has no thread and no state of its own.
//
// Page bounds (else the invalid-parameter message and no test): "options" holds only digits
// and '+' with at most 255 codes, "retry" 0-9, "timeo" 1-60 seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/drivers/driver_base.h"

struct DhcpTest;  // engine/measure/dhcp_test.h

class CDhcpTest : public CLPBTest {
 public:
  explicit CDhcpTest(const TestRequest& request);
  ~CDhcpTest() override;

  int Init(const char* sid) override;
  int Start() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestComplete() override;
  std::string FilterResults(std::string results) override;

  // Read-outs for tests.
  int32_t GroupId() const { return m_groupId; }
  int32_t Retries() const { return m_retries; }
  int32_t TimeoutS() const { return m_timeout; }
  int32_t TestSpecId() const { return m_testSpecId; }
  const std::string& OptionsText() const { return m_optionsText; }
  const std::vector<int32_t>& OptionList() const { return m_optionList; }
  DhcpTest* Handle() const { return static_cast<DhcpTest*>(m_handle); }

 private:
  int32_t m_groupId = -1;
  int32_t m_reportId = -1;
  int32_t m_retries = 2;
  int32_t m_timeout = 4;
  std::string m_optionsText;
  int32_t m_testSpecId = 0;
  std::vector<int32_t> m_optionList;
};

// The page's option text split at '+', each piece a decimal number; an empty piece (also a
// final one) gives -1.
std::vector<int32_t> SplitDhcpOptionList(const std::string& text);
// True for a text of digits and '+' naming at most 255 codes (empty included).
bool IsValidDhcpOptionsText(const std::string& text);
