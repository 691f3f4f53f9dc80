// "SECONDS:FILE" for a machine that comes late: split at the first colon,
// the seconds plain and bounded, every refusal safe to print.
#include <gtest/gtest.h>

#include <ostream>

#include "emulation/emulated_bus.h"

namespace varnholt::emulation {
namespace {

using namespace std::chrono_literals;

// One row: a text and what must come of it. A null path marks a refusal, and then says is compared
// whole; with a path set, arrival and path are compared and says stays null, unread.
struct EmulateAtCase {
  const char* text;
  // Left {} in the refused rows, where nothing reads it.
  std::chrono::milliseconds arrival;
  const char* path;  // nullptr: refused
  const char* says;  // the refusal
};
// GoogleTest finds this by argument lookup, so it has to sit in the namespace of EmulateAtCase. A
// failing row is then named by its text instead of by raw bytes.
inline void PrintTo(const EmulateAtCase& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class EmulateAtTest : public ::testing::TestWithParam<EmulateAtCase> {};

TEST_P(EmulateAtTest, GivesTheSourceOrSaysWhyNot) {
  const EmulateAtCase& c = GetParam();
  const auto parsed = ParseEmulateAt(c.text);
  // The row's path picks the branch. A text wrongly accepted stops at the ASSERT, before std::get
  // could throw for the alternative that isn't held.
  if (c.path == nullptr) {
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.says);
    return;
  }
  // The streamed std::get runs only when the assertion fails, and then the variant holds the
  // refusal, which tells why a good text was turned down.
  ASSERT_TRUE(std::holds_alternative<EmulatedMachineSource>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<EmulatedMachineSource>(parsed).path, c.path);
  EXPECT_EQ(std::get<EmulatedMachineSource>(parsed).arrival, c.arrival);
}

// The bound is tried from both sides: 86400 passes as 86400000ms, 86400.001 is refused. A missing
// colon or an empty side gets the SECONDS:FILE message, quoting the whole text; a bad number gets
// the message about SECONDS, quoting only what stood before the first colon, so "1e3:a" is
// answered with "1e3". Spaces after the colon belong to the file's name, but one before the number
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, EmulateAtTest,
    ::testing::Values(
        EmulateAtCase{"2:a.jsonl.gz", 2000ms, "a.jsonl.gz", nullptr},
        EmulateAtCase{"0.5:b", 500ms, "b", nullptr},
        EmulateAtCase{"0:x", 0ms, "x", nullptr},
        EmulateAtCase{"1.25:x", 1250ms, "x", nullptr},
        EmulateAtCase{".5:x", 500ms, "x", nullptr},
        // Split at the first colon: the file's name may hold any.
        EmulateAtCase{"3:C:\\rec:1.jsonl.gz", 3000ms, "C:\\rec:1.jsonl.gz", nullptr},
        EmulateAtCase{"1: spaced ", 1000ms, " spaced ", nullptr},
        EmulateAtCase{"86400:x", 86400000ms, "x", nullptr},
        EmulateAtCase{"", {}, nullptr, "--emulate-at wants SECONDS:FILE, not \"\""},
        EmulateAtCase{"a.jsonl.gz", {}, nullptr, "--emulate-at wants SECONDS:FILE, not \"a.jsonl.gz\""},
        EmulateAtCase{":a", {}, nullptr, "--emulate-at wants SECONDS:FILE, not \":a\""},
        EmulateAtCase{"2:", {}, nullptr, "--emulate-at wants SECONDS:FILE, not \"2:\""},
        EmulateAtCase{"-1:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"-1\""},
        EmulateAtCase{"+1:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"+1\""},
        EmulateAtCase{"1e3:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"1e3\""},
        EmulateAtCase{"inf:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"inf\""},
        EmulateAtCase{"nan:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"nan\""},
        EmulateAtCase{"0x10:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"0x10\""},
        EmulateAtCase{".:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \".\""},
        EmulateAtCase{"1.2.3:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"1.2.3\""},
        EmulateAtCase{" 2:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \" 2\""},
        // What is quoted back cannot drive a terminal.
        EmulateAtCase{"\x1b[2J:a", {}, nullptr, "--emulate-at wants SECONDS as a number such as 2 or 0.5, not \"?[2J\""},
        EmulateAtCase{"86400.001:a", {}, nullptr, "--emulate-at waits at most 86400 seconds, not \"86400.001\""},
        EmulateAtCase{"99999999999999999999999:a", {}, nullptr,
                      "--emulate-at waits at most 86400 seconds, not \"99999999999999999999999\""}));

}  // namespace
}  // namespace varnholt::emulation
