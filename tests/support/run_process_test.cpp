// The tests' process runner on this platform: arguments arrive as given
// (quotes, backslashes, blanks, text outside the ANSI code page), the
// environment reaches the child, both pipes are drained at once, the exit
// status comes back, and a child that hangs is killed at its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "files/native_path.h"
#include "json/json_line.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

constexpr char MODE_VARIABLE[] = "VARNHOLT_CHILD_MODE";
// The child is this test program: what it says comes after GoogleTest's own lines.
constexpr char MARK[] = "\x1E";

std::string Said(const std::string& out) {
  const std::size_t mark = out.find(MARK);
  return mark == std::string::npos ? "(nothing said)" : out.substr(mark + 1);
}

ProcessResult RunChild(const std::string& mode, std::vector<std::string> args = {},
                       std::vector<std::pair<std::string, std::string>> environment = {},
                       std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  std::vector<std::string> all{files::Utf8Of(CurrentProgram()), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=RunProcessChild.DISABLED_Child", "--"};
  all.insert(all.end(), args.begin(), args.end());
  environment.emplace_back(MODE_VARIABLE, mode);
  return RunProcess(all, ProcessOptions{environment, {}, limit});
}

// What the child does, chosen by its environment; run only by the tests below.
TEST(RunProcessChild, DISABLED_Child) {
  const char* mode = std::getenv(MODE_VARIABLE);
  ASSERT_NE(mode, nullptr);
  const std::string m = mode;
  if (m == "echo") {
    // Its arguments after "--", as one JSON array, and a variable it was given.
    const std::vector<std::string> args = CommandLineArguments();
    json::Object list = json::Object::array();
    bool after = false;
    for (const std::string& a : args) {
      if (after) list.push_back(a);
      after = after || a == "--";
    }
    // No line end: stdout is in text mode on Windows, and "\n" would become "\r\n".
    std::fputs((MARK + list.dump()).c_str(), stdout);
    const char* value = std::getenv("VARNHOLT_ECHO");
    std::fputs((MARK + std::string(value ? value : "(unset)")).c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(std::atoi(std::getenv("VARNHOLT_EXIT")));
  }
  if (m == "flood") {
    // More than any pipe holds, on both at once: a runner that drains one
    // pipe to its end before the other waits forever.
    const std::string chunk(4096, 'Q');
    for (int i = 0; i < 256; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (m == "hang") {
    std::fputs(MARK, stdout);
    std::fputs("hanging", stdout);
    std::fflush(nullptr);
    std::this_thread::sleep_for(std::chrono::minutes(10));
    std::_Exit(0);
  }
  FAIL() << "no such mode: " << m;
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const ArgumentsCase& row, std::ostream* os) { *os << row.name; }

class ArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, ArriveAsGivenWithTheEnvironmentAndTheExitStatus) {
  const ProcessResult r =
      RunChild("echo", GetParam().args, {{"VARNHOLT_ECHO", "a value with blanks"}, {"VARNHOLT_EXIT", "42"}});
  ASSERT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 42) << r.err;
  json::Object expected = json::Object::array();
  for (const std::string& a : GetParam().args) expected.push_back(a);
  EXPECT_EQ(Said(r.out), expected.dump());
  EXPECT_EQ(Said(r.err), "a value with blanks");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"plain", {"update", "image.KVF", "--json"}},
        ArgumentsCase{"empty_and_blank", {"", " ", "a b", "\t"}},
        ArgumentsCase{"quotes", {"\"", "say \"hi\"", "\"\"", "a\"b"}},
        ArgumentsCase{"backslashes", {"C:\\fw\\", "C:\\my fw\\", "\\\\server\\share", "a\\\"b", "end\\\\"}},
        ArgumentsCase{"outside_the_ansi_code_page",
                      {"m\xC3\xA4schine_\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.KVF", "\xE2\x9C\x93 \xF0\x9F\x98\x80"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunProcess, DrainsBothPipesAtOnce) {
  const ProcessResult r = RunChild("flood");
  ASSERT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'Q'), 256 * 4096);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'Q'), 256 * 4096);
}

TEST(RunProcess, KillsAChildThatOutlivesItsLimit) {
  const ProcessResult r = RunChild("hang", {}, {}, std::chrono::seconds(3));
  EXPECT_TRUE(r.killed);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(Said(r.out), "hanging");
}

TEST(RunProcess, AProgramThatIsNotThereIsAnError) {
  EXPECT_THROW(RunProcess({files::Utf8Of(CurrentProgram().parent_path() / "no-such-program")}), std::runtime_error);
}

}  // namespace
}  // namespace varnholt::test
