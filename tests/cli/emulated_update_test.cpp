// varnholt-updater-cli as a user runs it, with machines played back from
// checked-in recordings (--emulate): the same rows on Linux and on Windows
// (under Wine), and the --json events of each update against the ones the
// Linux tool gave for the same recording (emulated_updates/*.jsonl).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "json/json_line.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t PACK = 496;
// The other image differs from the recorded one inside pack 4, which the
// machine receives as frame 5 (the connect frame is frame 0).
constexpr std::size_t DIFFERING_BYTE = PACK * 4 + 17;
// Outside every ANSI code page: only a wide command line and wide file
// calls carry it on Windows.
constexpr char UNUSUAL_NAME[] = "m\xC3\xA4schine_\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.KVF";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What must match across platforms and runs: each event's outcome, phase,
// reason and frames in their order; no timing and no paths.
std::vector<std::string> Normalised(const std::string& jsonLines) {
  std::vector<std::string> events;
  for (const std::string& line : Lines(jsonLines)) {
    std::optional<json::Object> event = json::ParseLine(line);
    if (!event) {
      ADD_FAILURE() << "not one JSON object: " << line;
      continue;
    }
    for (auto it = event->begin(); it != event->end();) {
      const std::string& key = it.key();
      const bool dropped = key.ends_with("_ms") || key == "path" || key == "recording" || key == "history";
      it = dropped ? event->erase(it) : std::next(it);
    }
    std::string encoded = json::EncodeLine(*event);
    encoded.pop_back();  // its '\n'
    events.push_back(std::move(encoded));
  }
  return events;
}

fs::path SourceFile(const std::string& relative) { return files::PathOf(SOURCE_DIR) / files::PathOf(relative); }
fs::path EventsFile(const std::string& name) { return SourceFile("tests/cli/emulated_updates/" + name + ".jsonl"); }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class EmulatedUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = fs::temp_directory_path() / files::PathOf("varnholt-emulated-update-" + std::to_string(getpid()));
    fs::remove_all(s_dir);
    fs::create_directories(s_dir);
    const fs::path image = SourceFile("tests/recording/kernel_recordings/image.KVF");
    fs::copy_file(image, s_dir / files::PathOf(UNUSUAL_NAME));
    std::string bytes = ReadAll(image);
    ASSERT_GT(bytes.size(), DIFFERING_BYTE);
    bytes[DIFFERING_BYTE] = static_cast<char>(bytes[DIFFERING_BYTE] ^ 0x5A);
    std::ofstream(s_dir / "other.KVF", std::ios::binary) << bytes;
  }
  static void TearDownTestSuite() { fs::remove_all(s_dir); }

  void SetUp() override {
    // Each test its own history, never the real user's.
    m_state = s_dir / files::PathOf(std::string("state-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
    fs::remove_all(m_state);
  }

  // "@name" stands for a file: a checked-in one or one the suite made.
  static std::string File(const std::string& arg) {
    static const std::map<std::string, std::string> FILES = {
        {"@image", "tests/recording/kernel_recordings/image.KVF"},
        {"@success", "tests/recording/kernel_recordings/success.jsonl.gz"},
        {"@retry", "tests/recording/kernel_recordings/retry_on_a_data_frame.jsonl.gz"},
        {"@silent", "tests/recording/kernel_recordings/silent_from_a_data_frame.jsonl.gz"},
        {"@sample_image", "data/samples/sample-MQ4725.KVF"},
        {"@sample_success", "data/samples/sample-success.jsonl.gz"},
        {"@sample_no_reply", "data/samples/sample-no-reply.jsonl.gz"},
    };
    if (arg == "@other") return files::Utf8Of(s_dir / "other.KVF");
    if (arg == "@unusual") return files::Utf8Of(s_dir / files::PathOf(UNUSUAL_NAME));
    const auto known = FILES.find(arg);
    return known == FILES.end() ? arg : files::Utf8Of(SourceFile(known->second));
  }

  ProcessResult Cli(const std::vector<std::string>& cliArgs) const {
    std::vector<std::string> args{CLI_PATH};
    for (const std::string& arg : cliArgs) {
      const std::size_t colon = arg.find(":@");
      args.push_back(colon == std::string::npos ? File(arg) : arg.substr(0, colon + 1) + File(arg.substr(colon + 1)));
    }
    return RunProcess(args, ProcessOptions{{StateFolderVariable(m_state)}, {}, NO_TIME_LIMIT});
  }

  std::vector<std::string> HistoryLines() const { return Lines(ReadAll(HistoryFileUnder(m_state))); }

  static inline fs::path s_dir;
  fs::path m_state;
};

struct UpdateCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* events;      // the file of the Linux tool's events for these arguments
  const char* reason;      // the failed result's; "" for a success or no update
  const char* difference;  // what the first difference names; "" when there must be none
};
inline void PrintTo(const UpdateCase& row, std::ostream* os) { *os << row.name; }

class UpdateRowTest : public EmulatedUpdateTest, public ::testing::WithParamInterface<UpdateCase> {};

// Each run ends as its recording says, gives the Linux tool's events, says
// what the played-back machine did not expect, and an update is recorded.
TEST_P(UpdateRowTest, EndsAsRecordedWithTheLinuxToolsEvents) {
  const UpdateCase& row = GetParam();
  const ProcessResult r = Cli(row.args);
  ASSERT_EQ(r.exitCode, row.exitCode) << r.out << r.err;

  const std::vector<std::string> events = Normalised(r.out);
  if (std::getenv("VARNHOLT_REMAKE_EVENTS")) {
    std::ofstream out(EventsFile(row.events), std::ios::binary);
    for (const std::string& e : events) out << e << '\n';
  }
  EXPECT_EQ(events, Lines(ReadAll(EventsFile(row.events)))) << r.out;

  const bool update = row.args.front() == "update";
  if (row.difference[0] == '\0') {
    EXPECT_EQ(r.err.find("the emulated machine"), std::string::npos) << r.err;
  } else {
    EXPECT_NE(r.err.find("varnholt-updater-cli: the emulated machine: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.difference), std::string::npos) << r.err;
  }
  const std::vector<std::string> history = HistoryLines();
  if (!update) {
    EXPECT_TRUE(history.empty()) << "nothing is updated by " << row.args.front();
    return;
  }
  ASSERT_EQ(history.size(), 1u);
  const std::optional<json::Object> record = json::ParseLine(history[0]);
  ASSERT_TRUE(record) << history[0];
  EXPECT_EQ(record->value("emulated", false), true) << history[0];
  EXPECT_EQ(json::StringAt(*record, "reason"), row.reason) << history[0];
  EXPECT_EQ(json::StringAt(*record, "result") == "success", row.exitCode == 0) << history[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateRowTest,
    ::testing::Values(
        UpdateCase{"info", {"info", "@image", "--json"}, 0, "info", "", ""},
        UpdateCase{"info_of_a_name_outside_the_ansi_code_page", {"info", "@unusual", "--json"}, 0, "info", "", ""},
        UpdateCase{"success", {"update", "@image", "--emulate", "@success", "--json"}, 0, "success", "", ""},
        UpdateCase{"a_retried_pack", {"update", "@image", "--emulate", "@retry", "--json"}, 0, "retry_on_a_data_frame",
                   "", ""},
        UpdateCase{"a_machine_falling_silent", {"update", "@image", "--emulate", "@silent", "--json"}, 1,
                   "silent_from_a_data_frame", "no_reply", ""},
        UpdateCase{"another_image_caught_at_its_frame", {"update", "@other", "--emulate", "@success", "--json"}, 1,
                   "another_image", "no_reply", "frame 5 (pack 4)"},
        UpdateCase{"an_image_named_outside_the_ansi_code_page",
                   {"update", "@unusual", "--emulate", "@success", "--json"}, 0, "success", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The text form of info names the same length, model and digest.
TEST_F(EmulatedUpdateTest, InfoTextOfANameOutsideTheAnsiCodePage) {
  const ProcessResult r = Cli({"info", "@unusual"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "File Length: 0xFA0 (4000 bytes)", "Device Model: Varnholt 7341-QT",
                              "SHA-256: 7eba326a58d28cda0d5a2670419334313baca6c3c0dca4e54de8511ebe0871ea"}))
      << r.out;
}

TEST_F(EmulatedUpdateTest, VersionIsTheProjects) {
  const ProcessResult r = Cli({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string("varnholt-updater-cli ") + PROJECT_VERSION + "\n");
}

// A machine arriving two seconds in is updated after the first, each under
// its own place and serial, and the batch ends with its count.
TEST_F(EmulatedUpdateTest, AStationRunWithALaterArrivalEndsWithItsSummary) {
  const ProcessResult r = Cli({"station", "@sample_image", "--emulate", "@sample_success", "--emulate-at",
                               "2:@sample_no_reply", "--count", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> verdicts;
  for (const std::string& line : lines) {
    if (line.ends_with(": arrived") || line.ends_with(": PASS") || line.find(": FAIL ") != std::string::npos)
      verdicts.push_back(line.substr(0, line.find(": FAIL ") == std::string::npos ? line.size() : line.find(" no_reply")));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{
                          "1-1 (emulated) serial SAMPLE-0001: arrived", "1-1 (emulated) serial SAMPLE-0001: PASS",
                          "1-2 (emulated) serial SAMPLE-0002: arrived", "1-2 (emulated) serial SAMPLE-0002: FAIL"}))
      << r.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "passed 1, failed 1, already done 0, refused 0") << r.out;
  EXPECT_EQ(HistoryLines().size(), 2u);
}

}  // namespace
}  // namespace varnholt::test
