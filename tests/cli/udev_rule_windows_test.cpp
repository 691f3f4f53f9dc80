// udev-rule on Windows: no udev there, so the command says it is for Linux
// and what to do instead, with the usage status.
#include <gtest/gtest.h>

#include <string>

#include "support/run_process.h"

namespace varnholt::test {
namespace {

TEST(UdevRuleOnWindows, SaysItIsForLinuxWithTheUsageStatus) {
  const ProcessResult r = RunProcess({CLI_PATH, "udev-rule"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("varnholt-updater-cli: udev-rule is for Linux")) << r.err;
  EXPECT_NE(r.err.find("WinUSB"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varnholt::test
