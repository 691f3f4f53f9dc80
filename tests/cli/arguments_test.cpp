// The command line read against its table: where options go, values as the
// bytes given, each usage error; --expect-sha256 as people paste it, --timeout
// at its bounds; and the help generated from the same table.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/udev_rule.h"
#include "history/history_query.h"

namespace varnholt::cli {
namespace {

const std::string SHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same digits as SHA with the letters in upper case; rows that pass this one in expect SHA
// back, which pins the lower-casing.
const std::string SHA_UPPER = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// One row: each fills either hex or error and leaves the other empty, and the test compares both.
// An accepted value must therefore carry no error, and a refused one must not leak a partly read
// hash.
struct ShaCase {
  const char* name;
  std::string text;
  std::string hex;    // what is accepted; empty when refused
  std::string error;  // the reason when refused
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ShaCase.
// Failures then show the row's name instead of a dump of the struct's bytes.
inline void PrintTo(const ShaCase& row, std::ostream* os) { *os << row.name; }

class ExpectedSha256Test : public ::testing::TestWithParam<ShaCase> {};

TEST_P(ExpectedSha256Test, AcceptsExactly64HexDigitsAndSaysWhatIsWrong) {
  const Sha256Argument parsed = ParseExpectedSha256(GetParam().text);
  EXPECT_EQ(parsed.hex, GetParam().hex);
  EXPECT_EQ(parsed.error, GetParam().error);
}

// White space is trimmed at both ends only. A character that is no hex digit is reported before a
// wrong length: the sha256sum line is 72 characters long, yet the message names character 65, the
// first space after the 64 digits. Positions count from 1 and in characters, not bytes, so the two
// bytes c3 a9 are character 1, U+00E9. The 'g' is quoted as it is, while the space, the newline
// and the non-ASCII letter appear as code points. The last argument makes the row's name part of
// the test's name, so names must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, ExpectedSha256Test,
    ::testing::Values(
        ShaCase{"lower_case", SHA, SHA, ""},
        ShaCase{"upper_case", SHA_UPPER, SHA, ""},
        // It once passed the check with its newline and then refused the right image.
        ShaCase{"trailing_newline", SHA + "\n", SHA, ""},
        ShaCase{"surrounding_space", " \t" + SHA_UPPER + " \r\n", SHA, ""},
        ShaCase{"empty", "", "", "--expect-sha256 wants 64 hex digits, got 0"},
        ShaCase{"too_short", SHA.substr(1), "", "--expect-sha256 wants 64 hex digits, got 63"},
        ShaCase{"too_long", SHA + "0", "", "--expect-sha256 wants 64 hex digits, got 65"},
        ShaCase{"letter", "ba78g" + SHA.substr(5), "", "--expect-sha256 wants 64 hex digits; character 5 ('g') is not one"},
        ShaCase{"sha256sum_line", SHA + "  fw.KVF", "",
                "--expect-sha256 wants 64 hex digits; character 65 (U+0020) is not one"},
        ShaCase{"newline_inside", SHA.substr(0, 10) + "\n" + SHA.substr(10), "",
                "--expect-sha256 wants 64 hex digits; character 11 (U+000A) is not one"},
        ShaCase{"not_ascii", "\xc3\xa9" + SHA, "", "--expect-sha256 wants 64 hex digits; character 1 (U+00E9) is not one"}),
    [](const auto& row) { return std::string(row.param.name); });

struct TimeoutCase {
  const char* name;
  const char* text;
  // Zero can stand for "refused" because it is itself outside the accepted range, so no valid row
  // needs it.
  double seconds;  // 0 when refused
};
inline void PrintTo(const TimeoutCase& row, std::ostream* os) { *os << row.name; }

class TimeoutArgumentTest : public ::testing::TestWithParam<TimeoutCase> {};

// A refusal names the real rule: above 0 and at most a year.
TEST_P(TimeoutArgumentTest, TakesAboveZeroUpToAYearAndSaysTheRule) {
  const TimeoutArgument parsed = ParseTimeoutSeconds(GetParam().text);
  // Exact comparison of doubles is fine here: 30, 0.5 and 31622400 all have exact binary forms. A
  // new row such as 0.1 would match only if the parser rounds as the compiler does.
  EXPECT_EQ(parsed.seconds, GetParam().seconds);
  if (GetParam().seconds > 0) {
    EXPECT_EQ(parsed.error, "");
  } else {
    // The whole message is compared, with the text quoted back unchanged; an empty argument
    // therefore ends in "not ''".
    EXPECT_EQ(parsed.error, std::string("--timeout wants a number of seconds above 0 and at most a year (31622400), "
                                        "not '") + GetParam().text + "'");
  }
}

// The upper bound is 366 days of 86400 seconds, 31622400, and is itself accepted; one second more
// is refused. The "nan" row matters because NaN compares false with everything: a check that only
// refuses values too small or too large would let it through. "inf" may likewise be read as a
// number, and has to fail at the upper bound.
INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutArgumentTest,
    ::testing::Values(TimeoutCase{"whole", "30", 30}, TimeoutCase{"fraction", "0.5", 0.5},
                      TimeoutCase{"a_year", "31622400", 31622400}, TimeoutCase{"a_year_and_a_second", "31622401", 0},
                      TimeoutCase{"zero", "0", 0}, TimeoutCase{"negative", "-1", 0}, TimeoutCase{"not_a_number", "nan", 0},
                      TimeoutCase{"infinite", "inf", 0}, TimeoutCase{"words", "ten", 0}, TimeoutCase{"empty", "", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// A tiny limit rounds up to a millisecond, never down to "no limit".
TEST(TimeLimitOf, RoundsUpToWholeMilliseconds) {
  // 0.0001 s is 0.1 ms, which truncation or rounding to nearest would turn into 0.
  EXPECT_EQ(TimeLimitOf(0.0001), std::chrono::milliseconds(1));
  // 999.9999 ms goes up to the next whole millisecond, a full second.
  EXPECT_EQ(TimeLimitOf(0.9999999), std::chrono::milliseconds(1000));
  // The largest accepted timeout comes through exactly, with nothing added by the rounding up; its
  // count of milliseconds no longer fits in 32 bits.
  EXPECT_EQ(TimeLimitOf(31622400), std::chrono::milliseconds(31622400000));
}

// ---- the command line ----

constexpr std::int64_t NOW_MS = 1'797'000'000'000;

// What a parsed command line asks for, in one line to compare.
std::string Summary(const CommandLine& line) {
  // Only a Run request goes on to the options below. The other three return here, so rows for them
  // check the error or the command and nothing about the options.
  switch (line.request) {
    case Request::Usage:
      return "usage: " + line.error;
    case Request::Help:
      // General help has an empty command, which leaves the trailing space that the "general_help"
      // row expects.
      return "help " + line.command;
    case Request::Version:
      return "version";
    case Request::Run:
      break;
  }
  std::ostringstream out;
  out << line.command;
  // Only what is set gets printed, so a row also proves that no other printed option was switched
  // on. The order of the words is fixed by this function, not by the command line: "--timeout=2.5
  // --device=3-1.4" comes out with the device first.
  const auto flag = [&](const char* name, bool set) {
    if (set) out << " " << name;
  };
  const auto value = [&](const char* name, const std::string& text) {
    // An empty text is left out, so a summary cannot tell an option that was not given from one
    // stored as empty.
    if (!text.empty()) out << " " << name << "=" << text;
  };
  // Each machine played back as FILE@arrival in milliseconds, in order.
  const auto emulate = [&](const std::vector<emulation::EmulatedMachineSource>& sources) {
    // A plain --emulate shows as @0, and "--emulate-at 2:b.gz" as b.gz@2000. The list is not
    // sorted, so the output shows the order in which the sources were stored.
    for (const auto& source : sources) out << " emulate=" << source.path << "@" << source.arrival.count();
  };
  // The options are a variant holding one command's struct, so at most one branch matches. A field
  // added to one of these structs stays untested by the rows until it is printed here.
  if (const auto* list = std::get_if<ListOptions>(&line.options)) {
    flag("all", list->all);
    value("device", list->deviceLocation);
    value("serial", list->serial);
    flag("json", list->json);
    emulate(list->emulate);
  } else if (const auto* info = std::get_if<InfoOptions>(&line.options)) {
    value("image", info->imagePath);
    flag("json", info->json);
  } else if (const auto* update = std::get_if<UpdateOptions>(&line.options)) {
    value("image", update->imagePath);
    value("device", update->deviceLocation);
    value("serial", update->serial);
    // Eight digits are enough to recognise the hash and keep the rows short. On an empty string
    // substr(0, 8) is valid and gives an empty text, so nothing is printed without a hash.
    value("sha", update->expectSha256.substr(0, 8));
    flag("json", update->json);
    flag("quiet", update->quiet);
    flag("verbose", update->verbose);
    // Zero means that no timeout was given, which works because the parser refuses 0 as a value.
    // The stream prints six significant digits: 2.5 and 60 read as written, but a long number
    // would show rounded or with an exponent.
    if (update->timeoutSeconds > 0) out << " timeout=" << update->timeoutSeconds;
    value("record", update->recordPath);
    emulate(update->emulate);
  } else if (const auto* station = std::get_if<StationCommandOptions>(&line.options)) {
    value("image", station->imagePath);
    value("sha", station->expectSha256.substr(0, 8));
    // As with the timeout, 0 marks a number that was not given; "--count 0" and "--count +3" are
    // usage errors and never get this far.
    if (station->maxParallel > 0) out << " max-parallel=" << station->maxParallel;
    flag("again", station->again);
    if (station->count > 0) out << " count=" << station->count;
    flag("json", station->json);
    flag("quiet", station->quiet);
    if (station->timeoutSeconds > 0) out << " timeout=" << station->timeoutSeconds;
    emulate(station->emulate);
  } else if (const auto* search = std::get_if<HistoryOptions>(&line.options)) {
    flag("json", search->json);
    value("serial", search->serial);
    flag("failed", search->failedOnly);
    // Tested as an optional rather than against 0, so a time of exactly 0 would still be shown.
    if (search->sinceMs) out << " since=" << *search->sinceMs;
  } else if (const auto* rule = std::get_if<UdevRuleOptions>(&line.options)) {
    flag("install", rule->install);
    // The ids print in stored order. The rows expect lower case whatever was typed, and one entry
    // for 1209:abcd followed by 1209:ABCD, so duplicates are judged without regard to case.
    for (const UsbId& id : rule->ids) out << " id=" << FormatUsbId(id);
  } else if (const auto* inf = std::get_if<WinUsbInfOptions>(&line.options)) {
    for (const UsbId& id : inf->ids) out << " id=" << FormatUsbId(id);
    value("output", inf->outputPath);
    flag("force", inf->force);
  } else {
    // Reached when the variant holds none of the types above; a new command's rows show this text
    // until it gets its own branch.
    out << " (no options)";
  }
  return out.str();
}

// The arguments start at the first word after the program's name, and summary is the exact line
// that Summary must return.
struct LineCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string summary;
};
inline void PrintTo(const LineCase& row, std::ostream* os) { *os << row.name; }

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, ReadsWhatWasAskedOrSaysWhatIsWrong) {
  // The time is passed in as a constant, so the result does not depend on when the test runs.
  EXPECT_EQ(Summary(ParseCommandLine(GetParam().arguments, NOW_MS)), GetParam().summary);
}

// Several rows pin the order of the checks. An unknown option wins even over help ("--help
// --fast"), and so does an unknown command, but an option that merely belongs to another command
// does not: "list --help --timeout 5" is still help. Letters after one dash are separate flags, so
// "-qx" fails at -x and "-json" already at -j. An option that needs a value takes the next word
// even if it starts with a dash, as "--serial -q" shows. The SECONDS:FILE form is split at its
// first colon: "0.5:c:d.gz" is c:d.gz after 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineTest,
    ::testing::Values(
        // Where options go and how values are written.
        LineCase{"options_after_the_command", {"update", "fw.KVF", "--json", "-q"}, "update image=fw.KVF json quiet"},
        LineCase{"options_before_the_command", {"--json", "-q", "update", "fw.KVF"}, "update image=fw.KVF json quiet"},
        LineCase{"value_after_equals", {"update", "--timeout=2.5", "--device=3-1.4", "x"},
                 "update image=x device=3-1.4 timeout=2.5"},
        LineCase{"value_that_looks_like_an_option", {"update", "--serial", "-q", "x"}, "update image=x serial=-q"},
        LineCase{"equals_inside_a_value", {"update", "--record=a=b", "x"}, "update image=x record=a=b"},
        LineCase{"the_last_value_counts", {"update", "--record", "a", "--record=b", "x"}, "update image=x record=b"},
        LineCase{"double_dash_ends_options", {"update", "--", "-x.KVF"}, "update image=-x.KVF"},
        LineCase{"nothing_after_double_dash_is_an_option", {"update", "x", "--", "--json"}, "usage: update takes one IMAGE"},
        LineCase{"lone_dash_is_a_word", {"info", "-"}, "info image=-"},
        // File names are bytes; they need not be UTF-8.
        LineCase{"latin1_names", {"update", "l1\xe9.KVF", "--record", "r\xe9.gz", "--serial", "\xe8"},
                 "update image=l1\xe9.KVF serial=\xe8 record=r\xe9.gz"},
        LineCase{"short_flags_together", {"-qv", "update", "x"}, "usage: --quiet and --verbose cannot be used together"},
        LineCase{"sha256_lower_cased", {"update", "x", "--expect-sha256", SHA_UPPER}, "update image=x sha=ba7816bf"},
        // Help and version come before the command's own checks.
        LineCase{"general_help", {"-h"}, "help "},
        LineCase{"command_help", {"update", "--help"}, "help update"},
        LineCase{"help_with_an_option_of_another_command", {"list", "--help", "--timeout", "5"}, "help list"},
        LineCase{"help_of_an_unknown_command", {"flash", "--help"}, "usage: unknown command 'flash'"},
        LineCase{"version", {"list", "-V"}, "version"},
        // Usage errors.
        LineCase{"no_command", {}, "usage: no command given"},
        LineCase{"only_options", {"--json"}, "usage: no command given"},
        LineCase{"unknown_command", {"flash"}, "usage: unknown command 'flash'"},
        LineCase{"unknown_option", {"list", "--fast"}, "usage: unknown option '--fast'"},
        LineCase{"unknown_option_before_help", {"--help", "--fast"}, "usage: unknown option '--fast'"},
        LineCase{"help_all_is_not_an_option", {"--help-all"}, "usage: unknown option '--help-all'"},
        LineCase{"unknown_short_option", {"-qx", "update", "x"}, "usage: unknown option '-x'"},
        LineCase{"long_option_with_one_dash", {"-json", "list"}, "usage: unknown option '-j'"},
        LineCase{"missing_value", {"update", "x", "--device"}, "usage: --device needs a value: BUS-PORT"},
        LineCase{"flag_with_a_value", {"list", "--json=yes"}, "usage: --json takes no value"},
        LineCase{"option_of_another_command", {"list", "--timeout", "5"},
                 "usage: --timeout does not apply to list; see 'varnholt-updater-cli list --help'"},
        LineCase{"short_option_of_another_command", {"history", "-q"},
                 "usage: -q does not apply to history; see 'varnholt-updater-cli history --help'"},
        LineCase{"no_image", {"update"}, "usage: update takes one IMAGE"},
        LineCase{"two_images", {"info", "a", "b"}, "usage: info takes one IMAGE"},
        LineCase{"extra_argument", {"history", "extra"}, "usage: history takes no arguments"},
        LineCase{"bad_device", {"list", "--device", "/dev/sda"},
                 "usage: --device wants BUS-PORT as `list` prints it, e.g. 1-2 or 3-1.4, not '/dev/sda'"},
        LineCase{"empty_serial", {"update", "x", "--serial="}, "usage: --serial wants the serial number `list` prints"},
        LineCase{"empty_record", {"update", "x", "--record="}, "usage: --record wants a file name"},
        LineCase{"bad_timeout", {"station", "x", "--timeout", "0"},
                 "usage: --timeout wants a number of seconds above 0 and at most a year (31622400), not '0'"},
        // Each command's own options.
        LineCase{"list", {"list", "--all", "--serial", "SN 1", "--json"}, "list all serial=SN 1 json"},
        LineCase{"station", {"station", "x", "--max-parallel", "4", "--count=20", "--again", "-q", "--timeout", "60"},
                 "station image=x max-parallel=4 again count=20 quiet timeout=60"},
        LineCase{"station_count_zero", {"station", "x", "--count", "0"}, "usage: --count wants a whole number above 0, not '0'"},
        LineCase{"station_count_signed", {"station", "x", "--count", "+3"}, "usage: --count wants a whole number above 0, not '+3'"},
        LineCase{"station_parallel_not_whole", {"station", "x", "--max-parallel", "2x"},
                 "usage: --max-parallel wants a whole number above 0, not '2x'"},
        LineCase{"history", {"history", "--serial", "SN 1", "--failed", "--json"}, "history json serial=SN 1 failed"},
        // Machines played back: every recording kept, in the order given, names as the bytes given.
        LineCase{"list_emulate", {"list", "--emulate", "a.gz", "--emulate=b:c.gz", "--serial", "S"},
                 "list serial=S emulate=a.gz@0 emulate=b:c.gz@0"},
        LineCase{"update_emulate", {"update", "x", "--emulate", "r\xe9.gz", "--json"}, "update image=x json emulate=r\xe9.gz@0"},
        LineCase{"station_emulate_and_arrivals_in_order",
                 {"station", "x", "--emulate-at", "2:b.gz", "--emulate", "a.gz", "--emulate-at=0.5:c:d.gz"},
                 "station image=x emulate=b.gz@2000 emulate=a.gz@0 emulate=c:d.gz@500"},
        LineCase{"emulate_empty", {"update", "x", "--emulate="}, "usage: --emulate wants a recording file"},
        LineCase{"emulate_missing_value", {"list", "--emulate"}, "usage: --emulate needs a value: FILE"},
        LineCase{"emulate_at_on_update", {"update", "x", "--emulate-at", "1:a.gz"},
                 "usage: --emulate-at does not apply to update; see 'varnholt-updater-cli update --help'"},
        LineCase{"emulate_on_history", {"history", "--emulate", "a.gz"},
                 "usage: --emulate does not apply to history; see 'varnholt-updater-cli history --help'"},
        LineCase{"udev_rule_ids", {"udev-rule", "--id", "1209:ABCD", "--id=dead:beef", "--install"},
                 "udev-rule install id=1209:abcd id=dead:beef"},
        LineCase{"udev_rule_same_id_twice", {"udev-rule", "--id", "1209:abcd", "--id", "1209:ABCD"},
                 "udev-rule id=1209:abcd"},
        LineCase{"udev_rule_no_id", {"udev-rule"}, "udev-rule"},
        LineCase{"udev_rule_short_id", {"udev-rule", "--id", "12:34"},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not '12:34'"},
        LineCase{"udev_rule_id_not_hex", {"udev-rule", "--id", "1209:00g1"},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not '1209:00g1'"},
        LineCase{"udev_rule_id_dash", {"udev-rule", "--id", "1209-0001"},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not '1209-0001'"},
        LineCase{"udev_rule_id_too_long", {"udev-rule", "--id", "1209:00011"},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not '1209:00011'"},
        // winusb-inf binds exactly the ids given, so it needs at least one and refuses a bad one.
        LineCase{"winusb_inf_one_id", {"winusb-inf", "--id", "1209:ABCD"}, "winusb-inf id=1209:abcd"},
        LineCase{"winusb_inf_ids_in_order", {"winusb-inf", "--id=dead:beef", "--id", "1209:0001", "--output", "m.inf"},
                 "winusb-inf id=dead:beef id=1209:0001 output=m.inf"},
        LineCase{"winusb_inf_same_id_twice", {"winusb-inf", "--id", "1209:abcd", "--id", "1209:ABCD"},
                 "winusb-inf id=1209:abcd"},
        LineCase{"winusb_inf_force", {"winusb-inf", "--id", "1209:0001", "--output=C:\\inf\\m.inf", "--force"},
                 "winusb-inf id=1209:0001 output=C:\\inf\\m.inf force"},
        LineCase{"winusb_inf_no_id", {"winusb-inf"}, "usage: winusb-inf needs the machines' ids: --id VID:PID, once for each"},
        LineCase{"winusb_inf_bad_id_among_good", {"winusb-inf", "--id", "1209:0001", "--id", "*:*"},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not '*:*'"},
        LineCase{"winusb_inf_id_empty", {"winusb-inf", "--id="},
                 "usage: --id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not ''"},
        LineCase{"winusb_inf_empty_output", {"winusb-inf", "--id", "1209:0001", "--output="},
                 "usage: --output wants a file name"},
        LineCase{"winusb_inf_force_without_output", {"winusb-inf", "--id", "1209:0001", "--force"},
                 "usage: --force needs --output FILE"},
        LineCase{"winusb_inf_install", {"winusb-inf", "--id", "1209:0001", "--install"},
                 "usage: --install does not apply to winusb-inf; see 'varnholt-updater-cli winusb-inf --help'"},
        LineCase{"winusb_inf_argument", {"winusb-inf", "--id", "1209:0001", "m.inf"},
                 "usage: winusb-inf takes no arguments"}),
    [](const auto& row) { return std::string(row.param.name); });

// --since means what the history's own reading of WHEN says, its refusal included.
TEST(CommandLine, SinceIsReadByTheHistory) {
  // The expected result comes from the history's own parser, so this list does not state which
  // texts are valid. It mixes spans, dates and doubtful words to exercise both branches; a change
  // to the accepted forms needs no change here.
  for (const char* when : {"30m", "2d", "2026-12-01", "2026-12-01T08:30:00+01:00", "yesterday", ""}) {
    // Both readings get the same NOW_MS; with two different clocks a relative time would differ
    // between them.
    const history::SinceArgument expected = history::ParseSince(when, NOW_MS);
    const CommandLine line = ParseCommandLine({"history", "--since", when}, NOW_MS);
    if (expected.error.empty()) {
      // Has to be an ASSERT: std::get below throws when the variant holds another command's
      // options. A failure here ends the whole test, so the remaining texts are not tried.
      ASSERT_EQ(line.request, Request::Run) << when << ": " << line.error;
      EXPECT_EQ(std::get<HistoryOptions>(line.options).sinceMs, expected.sinceMs) << when;
    } else {
      EXPECT_EQ(line.request, Request::Usage) << when;
      // The message has to open with the option's name and contain the history's reason somewhere
      // after it; the words between the two are left free.
      EXPECT_TRUE(line.error.starts_with("--since")) << line.error;
      EXPECT_NE(line.error.find(expected.error), std::string::npos) << line.error;
    }
  }
}

// --emulate-at means what the emulation's own reading of SECONDS:FILE says,
// its refusal included, and the refusal is a usage error naming the option.
TEST(CommandLine, EmulateAtIsReadByTheEmulation) {
  // The texts vary each side of the colon: whole, fractional, wordy and negative seconds, either
  // side left empty, a doubled colon and no colon at all. Which of them are accepted is again left
  // to the parser under test.
  for (const char* text : {"3:a.gz", "0:a.gz", "1.5::b", "soon:a.gz", "-1:a.gz", "2:", ":a.gz", "a.gz"}) {
    const auto expected = emulation::ParseEmulateAt(text);
    const CommandLine line = ParseCommandLine({"station", "x", "--emulate-at", text}, NOW_MS);
    // The parser returns either a source or the text of its refusal, so a null pointer here means
    // that the text was refused.
    if (const auto* source = std::get_if<emulation::EmulatedMachineSource>(&expected)) {
      ASSERT_EQ(line.request, Request::Run) << text << ": " << line.error;
      const auto& emulate = std::get<StationCommandOptions>(line.options).emulate;
      // Stops before emulate[0] is read, since indexing an empty vector is undefined. It also
      // shows that one option adds exactly one machine.
      ASSERT_EQ(emulate.size(), 1u) << text;
      EXPECT_EQ(emulate[0].path, source->path) << text;
      EXPECT_EQ(emulate[0].arrival, source->arrival) << text;
    } else {
      EXPECT_EQ(line.request, Request::Usage) << text;
      EXPECT_TRUE(line.error.starts_with("--emulate-at")) << line.error;
      // The parser's reason must reach the user word for word, not be replaced by a general
      // message.
      EXPECT_NE(line.error.find(std::get<std::string>(expected)), std::string::npos) << line.error;
    }
  }
}

// ---- help ----

std::string NameInHelp(const OptionSpec& option) {
  // Builds the left column as the help should print it: short name q, name quiet and no value give
  // "-q, --quiet", while name output with value FILE and no short name gives "--output <FILE>". It
  // has to follow any change in the layout of CommandHelp.
  std::string name = std::string("--") + option.name;
  if (option.shortName != '\0') name = std::string("-") + option.shortName + ", " + name;
  if (option.valueName != nullptr) name += std::string(" <") + option.valueName + ">";
  return name;
}

// The parameter is an entry of the command table itself, so a new command gets its own test
// without a row being written for it.
class CommandHelpTest : public ::testing::TestWithParam<CommandSpec> {};

// From the table, so an option added to a command cannot be left out of its help.
TEST_P(CommandHelpTest, NamesEveryOptionTheCommandTakes) {
  const std::string help = CommandHelp(GetParam().name);
  // With a wrong first line the searches below would say little, so the test stops here and prints
  // the whole help.
  ASSERT_TRUE(help.starts_with(std::string("Usage: varnholt-updater-cli ") + GetParam().name + " [OPTIONS]")) << help;
  for (const CommandOption& o : GetParam().options) {
    // A name too long for the column stands on its own line, its text below.
    const std::string row = "\n  " + NameInHelp(*o.option);
    // The line break and two spaces tie the name to the start of a row, and the space after it
    // stops a longer name from passing for a shorter one: "--emulate-at" cannot satisfy a search
    // for "--emulate". In the second form the text follows on the next line, which must be
    // indented.
    EXPECT_TRUE(help.find(row + " ") != std::string::npos || help.find(row + "\n ") != std::string::npos)
        << NameInHelp(*o.option) << "\n" << help;
  }
  // The general help must list the command too, again at the start of a row and followed by a
  // space, so a mention inside a sentence does not count.
  EXPECT_NE(GeneralHelp().find(std::string("\n  ") + GetParam().name + " "), std::string::npos) << GeneralHelp();
}

INSTANTIATE_TEST_SUITE_P(Table, CommandHelpTest, ::testing::ValuesIn(Commands()),
                         [](const auto& row) {
                           std::string name = row.param.name;
                           // GoogleTest allows only letters, digits and underscores in a test's
                           // name, so "udev-rule" becomes "udev_rule". Two commands that differed
                           // only in '-' and '_' would clash.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Help, EveryLineFitsBelow80Columns) {
  std::vector<std::string> helps = {GeneralHelp()};
  // The commands come from the table, so the help of a new one is measured as well.
  for (const CommandSpec& c : Commands()) helps.push_back(CommandHelp(c.name));
  for (const std::string& help : helps) {
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
      // getline has removed the line break, so it is not counted. The size is in bytes: a
      // character outside ASCII counts more than once, which can make a line fail early but never
      // pass wrongly.
      EXPECT_LT(line.size(), HELP_COLUMNS) << line;
      // An empty line passes, while one made only of spaces fails; the quotes in the message make
      // the trailing space visible.
      EXPECT_FALSE(line.ends_with(" ")) << "'" << line << "'";
    }
  }
}

// The parser reads a short option as a flag only.
TEST(Help, EveryShortOptionIsAFlag) {
  for (const OptionSpec& option : Options()) {
    if (option.shortName != '\0') {
      // A null valueName is what marks a flag, so this compares the pointer and not a text. In a
      // group such as "-qv" each letter is an option of its own, which leaves no place for a
      // value.
      EXPECT_EQ(option.valueName, nullptr) << option.name;
    }
  }
}

}  // namespace
}  // namespace varnholt::cli
