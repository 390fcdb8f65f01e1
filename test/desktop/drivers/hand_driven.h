// Drivers run by hand, Init and Start without the run loop that would set the test server, and
// the fixture of their lifetime tests: page text goes nowhere, requests name one dispatcher.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/shell/agent.h"
#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"

namespace drivertest {

template <typename Driver>
class HandDriven : public Driver {
 public:
  HandDriven(const TestRequest& request, const std::string& server) : Driver(request) {
    this->m_testServer = server;
  }
};

inline void Quiet(const std::string&) {}

class DriverLifetimeTest : public ::testing::Test {
 protected:
  // For SetUpTestSuite: a work folder of the name and a test log.
  static void EnterLifetimeWorkDir(const char* name) {
    test_common::EnterWorkDir(name);
    InitLogBuffer(32000);
  }
  void SetUp() override { SetSendPageTextOverride(Quiet); }
  void TearDown() override { SetSendPageTextOverride(nullptr); }

  TestRequest Request(const std::string& text) {
    TestRequest r;
    r.owner = &dispatcher_;
    r.text = text;
    r.socket = 7;
    return r;
  }
  LPBTestInstance dispatcher_;
};

}  // namespace drivertest
