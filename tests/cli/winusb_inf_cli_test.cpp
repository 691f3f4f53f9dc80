// winusb-inf run as an administrator would: the INF reaches stdout byte for
// byte (Windows' C runtime would turn each '\n' into "\r\n" in text mode), and
// a bad id is refused with the usage status and nothing on stdout.
#include <gtest/gtest.h>

#include <string>

#include "support/run_process.h"

namespace varnholt::test {
namespace {

TEST(WinUsbInfCommand, WritesTheInfToStdoutWithCrlfOnly) {
  const ProcessResult r = RunProcess({CLI_PATH, "winusb-inf", "--id", "1209:0001", "--id", "1209:0001"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\r\nMachine = \"Varnholt counting machine\"\r\n")) << r.out;
  EXPECT_EQ(r.out.find("\r\r"), std::string::npos) << r.out;
  // Twice: once per architecture, the id given twice kept once.
  std::size_t lines = 0;
  for (std::size_t at = r.out.find("= Install, USB\\VID_1209&PID_0001\r\n"); at != std::string::npos;
       at = r.out.find("= Install, USB\\VID_1209&PID_0001\r\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << r.out;
}

TEST(WinUsbInfCommand, RefusesABadIdWithTheUsageStatus) {
  const ProcessResult r = RunProcess({CLI_PATH, "winusb-inf", "--id", "1209:0001", "--id", "USB\\Class_FF"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not 'USB\\Class_FF'"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace varnholt::test
