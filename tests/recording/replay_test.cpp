// Recorded updates played back under umockdev: the command-line tool,
// recorded beside a misbehaving emulated machine, meets the recording
// instead and ends the same way; a build that sends one byte differently is
// caught at that frame and offset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "json/json_line.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-replay-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
  std::string Image(const std::string& name, unsigned seed) const {
    std::mt19937 random(seed);
    std::string bytes = "ABC";
    bytes.push_back('\0');
    while (bytes.size() < 496 * 20 + 11) bytes.push_back(static_cast<char>(random() & 0xFF));
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

  // varnholt-emulator EMULATOR -- varnholt-updater-cli update IMAGE CLI
  static ProcessResult Update(std::vector<std::string> emulator, const std::string& image,
                              const std::vector<std::string>& cli = {}) {
    std::vector<std::string> args{EMULATOR_PATH};
    args.insert(args.end(), emulator.begin(), emulator.end());
    args.insert(args.end(), {"--", CLI_PATH, "update", image});
    args.insert(args.end(), cli.begin(), cli.end());
    return RunProcess(args);
  }

  json::Object Replay(const std::string& summaryPath) const {
    std::ifstream in(summaryPath);
    std::string line;
    std::getline(in, line);
    const std::optional<json::Object> summary = json::ParseLine(line);
    if (!summary || !summary->contains("replay")) {
      ADD_FAILURE() << "no replay in the summary: " << line;
      return json::Object::object();
    }
    return summary->at("replay");
  }

  fs::path m_dir;
};

// The line that starts with marker, without the recording's own path that follows.
std::string LineOf(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

struct RecordedCase {
  const char* name;
  std::vector<std::string> machine;  // the emulated machine that was recorded
  int exitCode;                      // the tool's, both times
};
inline void PrintTo(const RecordedCase& row, std::ostream* os) { *os << row.name; }

class ReplayedCaseTest : public ReplayTest, public ::testing::WithParamInterface<RecordedCase> {};

TEST_P(ReplayedCaseTest, EndsAsRecordedFrameForFrame) {
  const RecordedCase& c = GetParam();
  const std::string image = Image("fw.KVF", 7);
  const ProcessResult recorded = Update(c.machine, image, {"--record", Path("update.jsonl.gz")});
  ASSERT_EQ(recorded.exitCode, c.exitCode) << recorded.err;

  const ProcessResult replayed = Update({"--replay", Path("update.jsonl.gz"), "--replay-image", image,
                                         "--record-summary", Path("summary.json"), "--record-frames", Path("frames")},
                                        image);
  EXPECT_EQ(replayed.exitCode, c.exitCode) << replayed.err;
  EXPECT_EQ(LineOf(replayed.err, "varnholt-updater-cli: update failed"),
            LineOf(recorded.err, "varnholt-updater-cli: update failed"))
      << replayed.err;
  // The same machine: place, ids, product and serial.
  EXPECT_EQ(LineOf(replayed.out, "updating the machine at"), LineOf(recorded.out, "updating the machine at"))
      << replayed.out;
  const json::Object replay = Replay(Path("summary.json"));
  EXPECT_EQ(replay.value("same", false), true) << replay.dump();
  EXPECT_NE(replayed.err.find("varnholt-emulator: replay: the program talked as recorded"), std::string::npos)
      << replayed.err;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, ReplayedCaseTest,
    ::testing::Values(
        RecordedCase{"late_replies_and_retry",
                     {"--latency", "3-25", "--retry-at", "4", "--serial", "SN-7", "--location", "1-3"}, 0},
        RecordedCase{"silent_from_a_data_frame", {"--silent-from", "6"}, 1},
        RecordedCase{"unexpected_code", {"--unexpected-at", "5:0x84"}, 1},
        RecordedCase{"stalled_reply_endpoint", {"--stall-at", "3"}, 1},
        RecordedCase{"unplugged_mid_transfer", {"--unplug-at", "8"}, 1},
        RecordedCase{"unplugged_in_the_result_phase",
                     {"--messages", "3", "--message-interval", "40", "--unplug-after-messages", "1"}, 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReplayTest, ABuildThatSendsAnotherImageOfTheSameLengthIsCaughtAtItsFrameAndOffset) {
  const std::string image = Image("fw.KVF", 7);
  ASSERT_EQ(Update({}, image, {"--record", Path("update.jsonl.gz")}).exitCode, 0);
  // The same bytes but one, in pack 3.
  std::string bytes;
  {
    std::ifstream in(image, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes[3 * 496 + 17] ^= 0x20;
  std::ofstream(Path("other.KVF"), std::ios::binary) << bytes;

  const ProcessResult r = Update({"--replay", Path("update.jsonl.gz"), "--replay-image", image, "--record-summary",
                                  Path("summary.json")},
                                 Path("other.KVF"));
  EXPECT_EQ(r.exitCode, 120) << r.err;
  const json::Object replay = Replay(Path("summary.json"));
  ASSERT_TRUE(replay.contains("divergence")) << replay.dump();
  const json::Object& d = replay.at("divergence");
  EXPECT_EQ(d.value("frame", 0u), 4u);
  EXPECT_EQ(d.value("pack", 0u), 3u);
  EXPECT_EQ(d.value("byte", 0u), 6u + 17u);
  EXPECT_NE(d.value("message", std::string()).find("frame 4 (pack 3) differs at byte 23 (image offset 1505)"),
            std::string::npos)
      << d.dump();
}

struct BadFileCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;  // the good file's bytes -> the file played
  const char* says;
};
inline void PrintTo(const BadFileCase& row, std::ostream* os) { *os << row.name; }

class BadRecordingTest : public ReplayTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadRecordingTest, IsRefusedWithAClearMessageBeforeAnyMachine) {
  const std::string image = Image("fw.KVF", 7);
  ASSERT_EQ(Update({}, image, {"--record", Path("good.jsonl.gz")}).exitCode, 0);
  std::string bytes;
  {
    std::ifstream in(Path("good.jsonl.gz"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(Path("bad.jsonl.gz"), std::ios::binary) << GetParam().damage(bytes);
  const ProcessResult r = RunProcess({EMULATOR_PATH, "--replay", Path("bad.jsonl.gz"), "--", CLI_PATH, "list"});
  EXPECT_EQ(r.exitCode, 125) << r.err;
  EXPECT_EQ(r.err, "varnholt-emulator: cannot replay: " + Path("bad.jsonl.gz") + ": " + GetParam().says + "\n");
  EXPECT_EQ(r.out, "") << "the program never ran";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadRecordingTest,
    ::testing::Values(
        BadFileCase{"truncated", [](const std::string& f) { return f.substr(0, f.size() / 2); },
                    "the gzip data is cut short (truncated file)"},
        BadFileCase{"not_gzip", [](const std::string&) { return std::string("{}\n"); }, "not a gzip file"},
        BadFileCase{"empty", [](const std::string&) { return std::string(); }, "the file is empty"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::test
