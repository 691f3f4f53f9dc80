// varnholt-updater's own options: --help and --version answer on stdout, and a
// wrong argument is refused with status 2, with no display at all and no
// platform chosen, so Qt cannot have started; Qt's own options are let through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace {

// A null rather than an empty string, so the test can tell "remove the variable" from "set it to
// this value".
constexpr const char* NONE = nullptr;  // QT_QPA_PLATFORM unset, as on a machine without a desktop

// One run of the program and what it must answer. The expected texts are matched in part, so a row
// can state just the piece that matters to it.
struct ArgumentCase {
  const char* name;
  // Without the program's own path, which the test puts in front. Each element reaches the program
  // as one argument, so "--timeout=31622401" and the pair "--timeout", "0" try the two spellings
  // of an option with a value.
  std::vector<std::string> arguments;
  const char* platform;  // QT_QPA_PLATFORM, or unset: with no display Qt cannot start either way
  int exitCode;
  // Only the beginning is compared, so the help rows need not repeat the whole help text. An empty
  // string fits any output.
  const char* outStart;  // what stdout begins with
  const char* errHas;    // what stderr holds; empty: nothing
};

// Keeps GoogleTest from dumping the struct's bytes; a failure is reported under the row's name.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class AppArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(AppArgumentsTest, AnswersWithoutAWindow) {
  const ArgumentCase& c = GetParam();
  // These calls change the test process's own environment, so they must come before RunProcess for
  // a child that inherits it to find no display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  if (c.platform != nullptr) {
    // The 1 overwrites: a value from the caller's environment or from an earlier row must not
    // survive.
    setenv("QT_QPA_PLATFORM", c.platform, 1);
  } else {
    // Needed even though nothing may have been set outside: rows can share a process, and one that
    // ran with "xcb" would otherwise leave it to the next, as "V" would to "help_no_platform".
    unsetenv("QT_QPA_PLATFORM");
  }
  std::vector<std::string> command{VARNHOLT_UPDATER};
  // The order is kept, and some rows depend on it. In "qt_options_then_unknown", -qwindowtitle
  // takes the "--bogus" after it as its value, so the option reported as unknown is "--bogus2".
  command.insert(command.end(), c.arguments.begin(), c.arguments.end());
  const varnholt::test::ProcessResult r = varnholt::test::RunProcess(command);
  // Qt aborts the process when it can load no platform plugin, so a start of Qt before the answer
  // would show up as neither 0 nor 2. The program's stderr is printed on a mismatch to tell the
  // two apart.
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // Searching backwards from position 0 can only match at the very start, so this is a "begins
  // with" test: the result is 0 for a match and npos otherwise, even if the text turns up later.
  EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
  // A row that expects no message demands an empty stderr, so a stray warning beside a correct
  // answer fails as well.
  if (c.errHas[0] == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    // A search for a part, so "not '0'" is found inside the long --timeout message. The rows with
    // control characters stop just before the first one, as in "not '1" for "1\x1b[2J", and leave
    // what stands in its place open.
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // Whatever the argument held, no control character reaches the terminal.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores. Limits are tried at their edge: 31622400 is 366 days of 86400 seconds, and 31622401
// is the first whole number past it. In "emulate_at_missing_recording" the value is split at its
// first colon only, since the file name in the message keeps its own: "1.5:/nonexistent/b:c.jsonl"
// gives 1.5 and "/nonexistent/b:c.jsonl".
INSTANTIATE_TEST_SUITE_P(
    Options, AppArgumentsTest,
    ::testing::Values(
        ArgumentCase{"help", {"--help"}, "xcb", 0, "Usage: varnholt-updater [--emulate FILE] [IMAGE]\n", ""},
        ArgumentCase{"h", {"-h"}, "xcb", 0, "Usage: varnholt-updater [--emulate FILE] [IMAGE]\n", ""},
        ArgumentCase{"version", {"--version"}, "xcb", 0, "varnholt-updater 1.0.0\n", ""},
        ArgumentCase{"V", {"-V"}, "xcb", 0, "varnholt-updater 1.0.0\n", ""},
        ArgumentCase{"help_no_platform", {"--help"}, NONE, 0, "Usage: varnholt-updater [--emulate", ""},
        ArgumentCase{"help_after_a_wrong_option", {"--bogus", "--help"}, NONE, 0, "Usage: varnholt-updater", ""},
        ArgumentCase{"unknown_option", {"--bogus"}, NONE, 2, "",
                     "varnholt-updater: unknown option '--bogus'; see 'varnholt-updater --help'"},
        ArgumentCase{"unknown_option_xcb", {"--bogus"}, "xcb", 2, "", "unknown option '--bogus'"},
        ArgumentCase{"unknown_option_unsafe_text", {"--\x1b]0;owned\x07"}, NONE, 2, "", "unknown option '--"},
        ArgumentCase{"station_unexpected_second_image", {"--station", "a.bin", "b.bin"}, NONE, 2, "",
                     "varnholt-updater: unexpected argument 'b.bin'"},
        ArgumentCase{"main_window_unexpected_second_image", {"a.bin", "b.bin"}, NONE, 2, "",
                     "varnholt-updater: unexpected argument 'b.bin'"},
        // Qt's own options and their values are passed over, in either spelling;
        // what follows them is still read.
        ArgumentCase{"qt_options_then_unknown",
                     {"-platform", "xcb", "--style", "Fusion", "-reverse", "-stylesheet=a.qss", "-qwindowtitle",
                      "--bogus", "--bogus2"},
                     NONE, 2, "", "unknown option '--bogus2'"},
        ArgumentCase{"qt_options_then_station_timeout",
                     {"--platform", "offscreen", "--station", "-qwindowgeometry", "640x480", "--timeout", "0"},
                     NONE, 2, "", "not '0'"},
        ArgumentCase{"qt_option_without_value", {"--station", "-platform"}, NONE, 2, "",
                     "varnholt-updater: '-platform' wants a value; see"},
        // --timeout: the command line's rule, above 0 and at most a year.
        ArgumentCase{"timeout_zero", {"--station", "--timeout", "0"}, NONE, 2, "",
                     "varnholt-updater: --timeout wants a number of seconds above 0 and at most 31622400 (a year), "
                     "not '0'; see 'varnholt-updater --help'"},
        ArgumentCase{"timeout_past_a_year", {"--station", "--timeout=31622401"}, NONE, 2, "",
                     "--timeout wants a number of seconds above 0 and at most 31622400 (a year), not '31622401'"},
        ArgumentCase{"timeout_negative", {"--station", "--timeout", "-5"}, NONE, 2, "", "not '-5'"},
        ArgumentCase{"timeout_not_a_number", {"--station", "--timeout", "5s"}, NONE, 2, "", "not '5s'"},
        ArgumentCase{"timeout_not_finite", {"--station", "--timeout", "inf"}, NONE, 2, "", "not 'inf'"},
        ArgumentCase{"timeout_nan", {"--station", "--timeout", "nan"}, NONE, 2, "", "not 'nan'"},
        ArgumentCase{"timeout_empty", {"--station", "--timeout="}, NONE, 2, "", "not ''"},
        ArgumentCase{"timeout_unsafe_text", {"--station", "--timeout", "1\x1b[2J"}, NONE, 2, "", "not '1"},
        ArgumentCase{"timeout_without_value", {"--station", "--timeout"}, NONE, 2, "",
                     "varnholt-updater: --timeout wants a number of seconds; see"},
        ArgumentCase{"timeout_twice", {"--station", "--timeout", "5", "--timeout", "6"}, NONE, 2, "",
                     "unknown option '--timeout'"},
        ArgumentCase{"timeout_without_station", {"--timeout", "60"}, NONE, 2, "",
                     "varnholt-updater: --timeout is for the station window (--station)"},
        // --emulate: refused before Qt starts, a recording that cannot be played as well.
        ArgumentCase{"emulate_without_value", {"--emulate"}, NONE, 2, "",
                     "varnholt-updater: --emulate wants a recording file; see"},
        ArgumentCase{"emulate_empty", {"--station", "--emulate="}, NONE, 2, "", "--emulate wants a recording file"},
        ArgumentCase{"emulate_twice_for_the_main_window", {"--emulate", "a.jsonl", "--emulate", "b.jsonl"}, NONE, 2,
                     "", "the main window plays one recording"},
        ArgumentCase{"emulate_at_for_the_main_window", {"--emulate-at", "2:a.jsonl"}, NONE, 2, "",
                     "varnholt-updater: --emulate-at is for the station window (--station)"},
        ArgumentCase{"emulate_at_without_value", {"--station", "--emulate-at"}, NONE, 2, "",
                     "--emulate-at wants SECONDS:FILE"},
        ArgumentCase{"emulate_at_without_seconds", {"--station", "--emulate-at", "soon:a.jsonl"}, NONE, 2, "",
                     "varnholt-updater: --emulate-at wants SECONDS as a number such as 2 or 0.5, not \"soon\"; see"},
        ArgumentCase{"emulate_missing_recording", {"--emulate", "/nonexistent/rec.jsonl", "a.bin"}, NONE, 2, "",
                     "varnholt-updater: --emulate: /nonexistent/rec.jsonl"},
        ArgumentCase{"emulate_at_missing_recording", {"--station", "--emulate-at=1.5:/nonexistent/b:c.jsonl"}, NONE,
                     2, "", "/nonexistent/b:c.jsonl"},
        ArgumentCase{"emulate_not_a_recording", {"--emulate", SAMPLES_DIR "/sample-MQ4725.KVF"}, NONE, 2, "",
                     "sample-MQ4725.KVF"},
        ArgumentCase{"emulate_unsafe_name", {"--emulate", "/nonexistent/\x1b]0;owned\x07.jsonl"}, NONE, 2, "",
                     "--emulate: "}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
