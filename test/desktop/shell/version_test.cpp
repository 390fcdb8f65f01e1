#include <gtest/gtest.h>

#include "desktop/shell/app_delegate.h"
#include "desktop/support/version.h"

TEST(VersionTest, Texts) {
  EXPECT_EQ(PageVersionText(), "5.60");
  EXPECT_EQ(VersionText(), "5.60 (56001)");
  EXPECT_EQ(WindowHeaderText(), "LPA V5.60 (Build 56001) is running");
}

TEST(VersionTest, ComparisonNumberIsTheDigitsOfMajorThenMinor) {
  EXPECT_EQ(kAgentVersionNumber, 560);
  EXPECT_EQ(MakeVersionNumber(kAgentMajorVersion, kAgentMinorVersion), kAgentVersionNumber);
  EXPECT_EQ(MakeVersionNumber(5, 6), 56);   // not 506: digits, not a scaled sum
  EXPECT_EQ(MakeVersionNumber(5, 61), 561);
  EXPECT_EQ(MakeVersionNumber(10, 0), 100);
  EXPECT_EQ(MakeVersionNumber(0, 0), 0);
  EXPECT_EQ(MakeVersionNumber(-1, 60), -1);
  EXPECT_EQ(MakeVersionNumber(5, -1), -1);
  EXPECT_EQ(MakeVersionNumber(21474, 83647), 2147483647);
  EXPECT_EQ(MakeVersionNumber(21474, 83648), -1);  // does not fit
}
