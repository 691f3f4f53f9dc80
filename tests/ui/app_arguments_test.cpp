// varnholt-updater's own options: --help and --version answer on stdout with
// no display at all, so no window can have been opened; anything else unknown
// is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "support/run_process.h"

namespace {

struct ArgumentCase {
  const char* name;
  const char* argument;
  const char* platform;  // QT_QPA_PLATFORM; "xcb" with no DISPLAY: Qt cannot start
  int exitCode;
  const char* outStart;  // what stdout begins with
  const char* errHas;    // what stderr holds; empty: nothing
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class AppArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(AppArgumentsTest, AnswersWithoutAWindow) {
  const ArgumentCase& c = GetParam();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", c.platform, 1);
  const varnholt::test::ProcessResult r = varnholt::test::RunProcess({VARNHOLT_UPDATER, c.argument});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
  if (c.errHas[0] == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, AppArgumentsTest,
    ::testing::Values(
        ArgumentCase{"help", "--help", "xcb", 0, "Usage: varnholt-updater [--station [IMAGE]]\n", ""},
        ArgumentCase{"h", "-h", "xcb", 0, "Usage: varnholt-updater [--station [IMAGE]]\n", ""},
        ArgumentCase{"version", "--version", "xcb", 0, "varnholt-updater 1.0.0\n", ""},
        ArgumentCase{"V", "-V", "xcb", 0, "varnholt-updater 1.0.0\n", ""},
        ArgumentCase{"unknown_option", "--bogus", "offscreen", 2, "",
                     "varnholt-updater: unknown option '--bogus'; see 'varnholt-updater --help'"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
