// --expect-sha256 as people paste it, --timeout at its bounds, and image names
// as the bytes given.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace varnholt::cli {
namespace {

const std::string SHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA_UPPER = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

struct ShaCase {
  const char* name;
  std::string text;
  std::string hex;    // what is accepted; empty when refused
  std::string error;  // the reason when refused
};
inline void PrintTo(const ShaCase& row, std::ostream* os) { *os << row.name; }

class ExpectedSha256Test : public ::testing::TestWithParam<ShaCase> {};

TEST_P(ExpectedSha256Test, AcceptsExactly64HexDigitsAndSaysWhatIsWrong) {
  const Sha256Argument parsed = ParseExpectedSha256(GetParam().text);
  EXPECT_EQ(parsed.hex, GetParam().hex);
  EXPECT_EQ(parsed.error, GetParam().error);
}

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
  double seconds;  // 0 when refused
};
inline void PrintTo(const TimeoutCase& row, std::ostream* os) { *os << row.name; }

class TimeoutArgumentTest : public ::testing::TestWithParam<TimeoutCase> {};

// A refusal names the real rule: above 0 and at most a year.
TEST_P(TimeoutArgumentTest, TakesAboveZeroUpToAYearAndSaysTheRule) {
  const TimeoutArgument parsed = ParseTimeoutSeconds(GetParam().text);
  EXPECT_EQ(parsed.seconds, GetParam().seconds);
  if (GetParam().seconds > 0) {
    EXPECT_EQ(parsed.error, "");
  } else {
    EXPECT_EQ(parsed.error, std::string("--timeout wants a number of seconds above 0 and at most a year (31622400), "
                                        "not '") + GetParam().text + "'");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutArgumentTest,
    ::testing::Values(TimeoutCase{"whole", "30", 30}, TimeoutCase{"fraction", "0.5", 0.5},
                      TimeoutCase{"a_year", "31622400", 31622400}, TimeoutCase{"a_year_and_a_second", "31622401", 0},
                      TimeoutCase{"zero", "0", 0}, TimeoutCase{"negative", "-1", 0}, TimeoutCase{"not_a_number", "nan", 0},
                      TimeoutCase{"infinite", "inf", 0}, TimeoutCase{"words", "ten", 0}, TimeoutCase{"empty", "", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// A tiny limit rounds up to a millisecond, never down to "no limit".
TEST(TimeLimitOf, RoundsUpToWholeMilliseconds) {
  EXPECT_EQ(TimeLimitOf(0.0001), std::chrono::milliseconds(1));
  EXPECT_EQ(TimeLimitOf(0.9999999), std::chrono::milliseconds(1000));
  EXPECT_EQ(TimeLimitOf(31622400), std::chrono::milliseconds(31622400000));
}

struct PositionalCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> positional;
};
inline void PrintTo(const PositionalCase& row, std::ostream* os) { *os << row.name; }

class RawPositionalTest : public ::testing::TestWithParam<PositionalCase> {};

QStringList Decoded(const std::vector<std::string>& words) {
  QStringList decoded;
  for (const std::string& w : words) decoded += QString::fromLocal8Bit(QByteArray::fromStdString(w));
  return decoded;
}

const QStringList VALUE_OPTIONS = {"device", "serial", "timeout", "expect-sha256"};

// Qt reads "l1\xe9.KVF" as "l1\uFFFD.KVF", a file that is not there.
TEST_P(RawPositionalTest, GivesTheBytesOfEachPositionalArgument) {
  EXPECT_EQ(RawPositionalArguments(GetParam().arguments, VALUE_OPTIONS, Decoded(GetParam().positional)),
            GetParam().positional);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RawPositionalTest,
    ::testing::Values(
        PositionalCase{"plain", {"info", "fw.KVF"}, {"info", "fw.KVF"}},
        PositionalCase{"latin1_name", {"update", "l1\xe9.KVF", "--json"}, {"update", "l1\xe9.KVF"}},
        // The option's value decodes just as the image name does; only its place tells them apart.
        PositionalCase{"value_of_an_option_first", {"update", "--serial", "\xe8", "x\xe9"}, {"update", "x\xe9"}},
        PositionalCase{"value_after_equals", {"update", "--timeout=3", "x\xe9"}, {"update", "x\xe9"}},
        PositionalCase{"after_double_dash", {"update", "--", "-x\xe9"}, {"update", "-x\xe9"}},
        PositionalCase{"short_options", {"-qv", "update", "x\xe9"}, {"update", "x\xe9"}},
        PositionalCase{"lone_dash", {"info", "-"}, {"info", "-"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RawPositionalArguments, FallsBackToTheParsedWordsWhenTheyCannotBeMatched) {
  const QStringList parsed = {"update", QString::fromUtf8("caf\xc3\xa9.KVF")};
  EXPECT_EQ(RawPositionalArguments({"update", "--unknown-value", "other.KVF"}, VALUE_OPTIONS, parsed),
            (std::vector<std::string>{"update", "caf\xc3\xa9.KVF"}));
}

struct OptionValueCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string value;  // the bytes --record was given
};
inline void PrintTo(const OptionValueCase& row, std::ostream* os) { *os << row.name; }

class RawOptionValueTest : public ::testing::TestWithParam<OptionValueCase> {};

// --record FILE is a file name too: bytes, which Qt would turn into U+FFFD.
TEST_P(RawOptionValueTest, GivesTheBytesOfTheOptionsValue) {
  const QString parsed = QString::fromLocal8Bit(QByteArray::fromStdString(GetParam().value));
  EXPECT_EQ(RawOptionValue(GetParam().arguments, "record", parsed), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RawOptionValueTest,
    ::testing::Values(
        OptionValueCase{"separate_word", {"update", "fw.KVF", "--record", "r\xe9.gz"}, "r\xe9.gz"},
        OptionValueCase{"after_equals", {"update", "--record=r\xe9.gz", "fw.KVF"}, "r\xe9.gz"},
        OptionValueCase{"the_last_one_counts", {"update", "--record", "a\xe9", "--record=b\xe9", "fw.KVF"}, "b\xe9"},
        OptionValueCase{"not_after_double_dash", {"update", "--record", "a\xe9", "--", "--record=b"}, "a\xe9"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RawOptionValue, FallsBackToTheParsedValueWhenTheBytesDoNotMatchIt) {
  EXPECT_EQ(RawOptionValue({"update", "--record", "a.gz"}, "record", QString::fromUtf8("caf\xc3\xa9")), "caf\xc3\xa9");
}

}  // namespace
}  // namespace varnholt::cli
