// The capacity report posted to the stand-in test server and read back as its form parser sees
// it: key order, one or both directions, QoS rounding, loss and rate formats, 64-bit rates.
#include "engine/measure/capacity_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/form_body.h"
#include "test/peers/standin.h"

namespace {

using test_common::FormItems;
using test_common::FormValue;

std::vector<std::string> KeysFrom(const std::string& body, const std::string& from) {
  std::vector<std::string> keys;
  bool on = false;
  for (auto& [k, v] : FormItems(body)) {
    if (k == from) on = true;
    if (on && k.rfind("detail.console", 0) != 0 && k.rfind("detail.log", 0) != 0) keys.push_back(k);
  }
  return keys;
}

int CountKey(const std::string& body, const std::string& key) {
  int n = 0;
  for (auto& [k, v] : FormItems(body)) n += k == key;
  return n;
}

const DataTimePair kPairs[] = {{0, 1000}, {1, 1000}, {2, 1000}};

class CapacityReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::FreshEngineLog();
    test_common::DirectEngineSettings();
    ClearServerConfigCache();
    ASSERT_EQ(CreateCapacityReport(&report_), ERR_NONE);
    SetCapacityReportTestTo(report_, server_.hostPort().c_str());
    SetCapacityReportTestSpecId(report_, -7);
  }
  void TearDown() override {
    if (report_ != nullptr) DeleteCapacityReport(report_);
  }
  // Posts and returns the one body the stand-in kept.
  std::string Post(int32_t* id) {
    EXPECT_EQ(SendCapacityTestReport(report_, server_.hostPort().c_str(), "agent/7", id), ERR_NONE);
    std::vector<peers::StandinReport> reports = server_.Reports();
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return "";
    EXPECT_TRUE(reports[0].lengthOk);
    EXPECT_EQ(reports[0].path, "/tallyrun/TallyrunServer/report");
    return reports[0].body;
  }
  peers::Standin server_;
  CapacityReport* report_ = nullptr;
};

TEST_F(CapacityReportTest, UploadOnlyTakesSizeAndQosFromTheUploadRecord) {
  ASSERT_TRUE(server_.ok());
  SetCapacityReportUpResult(report_, 8000, 876, 0xFFFF, 0xFFFF, 1001, 1000, kPairs, 3);
  const uint64_t targets[] = {1500000, 1800000};
  const uint64_t achieved[] = {1496000, 1700008};
  const uint32_t losses[] = {5, 10000};
  SetCapacityReportCycles(report_, 1, targets, achieved, losses, 2);
  SetCapacityReportMaxBandwidth(report_, 1, 6000);
  int32_t id = 0;
  const std::string body = Post(&id);
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(FormValue(body, "plugin"), "capacity");
  EXPECT_EQ(KeysFrom(body, "capacity.ucapacity"),
            (std::vector<std::string>{"capacity.ucapacity", "capacity.upackets", "capacity.umaxbandwidth",
                                      "capacity.packetsize", "capacity.qos", "detail.packetsize",
                                      "detail.utg", "detail.uac", "detail.ulo"}));
  EXPECT_EQ(CountKey(body, "capacity.dcapacity"), 0);
  EXPECT_EQ(FormValue(body, "capacity.ucapacity"), "8000000");
  EXPECT_EQ(FormValue(body, "capacity.upackets"), "1001");
  EXPECT_EQ(FormValue(body, "capacity.umaxbandwidth"), "48000000");
  EXPECT_EQ(FormValue(body, "capacity.packetsize"), "1000");
  EXPECT_EQ(FormValue(body, "capacity.qos"), "88");
  EXPECT_EQ(FormValue(body, "detail.utg"), "187500,225000");
  EXPECT_EQ(FormValue(body, "detail.uac"), "187000,212501");
  EXPECT_EQ(FormValue(body, "detail.ulo"), "0.05,100.00");
}

TEST_F(CapacityReportTest, BothDirectionsWriteThePacketSizeBeforeEachTargetList) {
  ASSERT_TRUE(server_.ok());
  SetCapacityReportDownResult(report_, 40000000, 874, 0xFFFF, 0xFFFF, 3333334, 1500, kPairs, 3);
  SetCapacityReportUpResult(report_, 9000, 500, 0xFFFF, 0xFFFF, 1125, 1000, kPairs, 3);
  // 40 Gbit/s: rates and products past 2^32.
  const uint64_t targets[] = {40000000000ull};
  const uint64_t achieved[] = {39999999992ull};
  const uint32_t losses[] = {0};
  SetCapacityReportCycles(report_, 0, targets, achieved, losses, 1);
  const uint64_t upTargets[] = {8000000, 9600000, 9000000};
  const uint64_t upAchieved[] = {8000000, 9000000, 9000000};
  const uint32_t upLosses[] = {0, 620, 0};
  SetCapacityReportCycles(report_, 1, upTargets, upAchieved, upLosses, 3);
  SetCapacityReportMaxBandwidth(report_, 0, 4000000000u);
  int32_t id = 0;
  const std::string body = Post(&id);
  EXPECT_EQ(KeysFrom(body, "capacity.dcapacity"),
            (std::vector<std::string>{"capacity.dcapacity", "capacity.dpackets", "capacity.dmaxbandwidth",
                                      "capacity.ucapacity", "capacity.upackets", "capacity.umaxbandwidth",
                                      "capacity.packetsize", "capacity.qos", "detail.packetsize",
                                      "detail.dtg", "detail.dac", "detail.dlo", "detail.packetsize",
                                      "detail.utg", "detail.uac", "detail.ulo"}));
  EXPECT_EQ(FormValue(body, "capacity.dcapacity"), "40000000000");
  EXPECT_EQ(FormValue(body, "capacity.dmaxbandwidth"), "32000000000000");
  EXPECT_EQ(FormValue(body, "capacity.packetsize"), "1500");
  EXPECT_EQ(FormValue(body, "capacity.qos"), "87");
  EXPECT_EQ(FormValue(body, "detail.dtg"), "5000000000");
  EXPECT_EQ(FormValue(body, "detail.dac"), "4999999999");
  EXPECT_EQ(FormValue(body, "detail.ulo"), "0.00,6.20,0.00");
  EXPECT_EQ(CountKey(body, "detail.packetsize"), 2);
}

TEST_F(CapacityReportTest, NoResultsGiveOnlyTheDefaults) {
  ASSERT_TRUE(server_.ok());
  int32_t id = 0;
  const std::string body = Post(&id);
  EXPECT_EQ(CountKey(body, "capacity.dcapacity"), 0);
  EXPECT_EQ(CountKey(body, "capacity.ucapacity"), 0);
  EXPECT_EQ(FormValue(body, "capacity.packetsize"), "-1");
  EXPECT_EQ(FormValue(body, "capacity.qos"), "0");
  EXPECT_EQ(CountKey(body, "detail.packetsize"), 0);
}

TEST(CapacityReportPost, AnUnreachableServerGivesMinusOne) {
  test_common::FreshEngineLog();
  test_common::DirectEngineSettings();
  CapacityReport* report = nullptr;
  ASSERT_EQ(CreateCapacityReport(&report), ERR_NONE);
  int32_t id = 0;
  EXPECT_EQ(SendCapacityTestReport(report, "127.0.0.1:1", nullptr, &id), ERR_NONE);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(SendCapacityTestReport(nullptr, "127.0.0.1:1", nullptr, &id), ERR_INVALID_HANDLE);
  DeleteCapacityReport(report);
}

TEST(CapacityReportFormat, Losses) {
  EXPECT_EQ(FormatCapacityLoss(5), "0.05");
  EXPECT_EQ(FormatCapacityLoss(10000), "100.00");
  EXPECT_EQ(FormatCapacityLoss(0), "0.00");
  EXPECT_EQ(FormatCapacityLoss(-100), "0.00");
  EXPECT_EQ(FormatCapacityLoss(1234), "12.34");
}

}  // namespace
