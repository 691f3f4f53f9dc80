// Recorded updates played back under umockdev: the command-line tool,
// recorded beside a misbehaving emulated machine, meets the recording
// instead and ends the same way; a build that sends one byte differently is
// caught at that frame and offset.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// ---- files the emulator is given ----

// What stands where the emulator expects a file.
enum class NotAFile { Fifo, DevZero, Folder, LinkToFifo };

struct FileInputCase {
  const char* name;
  // The emulator's arguments, with the path in place of the file given.
  std::function<std::vector<std::string>(const std::string& path, const std::string& out)> args;
  NotAFile input;
};
inline void PrintTo(const FileInputCase& row, std::ostream* os) { *os << row.name; }

class FileInputTest : public ReplayTest, public ::testing::WithParamInterface<FileInputCase> {
 protected:
  std::string NotAFilePath(NotAFile kind) const {
    switch (kind) {
      case NotAFile::Fifo:
        mkfifo(Path("fifo").c_str(), 0600);
        return Path("fifo");
      case NotAFile::DevZero:
        return "/dev/zero";
      case NotAFile::Folder:
        fs::create_directories(Path("folder"));
        return Path("folder");
      case NotAFile::LinkToFifo:
        mkfifo(Path("fifo").c_str(), 0600);
        fs::create_symlink(Path("fifo"), Path("link"));
        return Path("link");
    }
    return {};
  }
};

// A FIFO would hold the emulator forever (it waits for a writer or a reader),
// /dev/zero never ends, a folder cannot be read: each is refused at once with
// one sentence, before anything runs.
TEST_P(FileInputTest, AnythingButARegularFileIsRefusedAtOnce) {
  const std::string path = NotAFilePath(GetParam().input);
  std::vector<std::string> args{EMULATOR_PATH};
  const std::vector<std::string> rest = GetParam().args(path, Path("out.jsonl.gz"));
  args.insert(args.end(), rest.begin(), rest.end());
  // Generous: a loaded machine under sanitizers; a hang is killed and fails.
  const ProcessResult r = RunProcess(args, {}, std::chrono::seconds(60));
  EXPECT_FALSE(r.killed) << "the emulator hung on " << path;
  EXPECT_EQ(r.exitCode, 125) << r.err;
  EXPECT_EQ(r.err.rfind("varnholt-emulator: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one sentence: " << r.err;
  EXPECT_EQ(r.out, "");
}

std::vector<FileInputCase> FileInputCases() {
  const std::string recording = std::string(RECORDINGS_DIR) + "/kernel_recordings/success.jsonl.gz";
  const std::string capture = std::string(RECORDINGS_DIR) + "/usbmon_fixtures/kernel_update.pcap";
  struct Option {
    const char* name;
    std::function<std::vector<std::string>(const std::string&, const std::string&)> args;
  };
  const std::vector<Option> options = {
      {"replay", [](const std::string& path, const std::string&) {
         return std::vector<std::string>{"--replay", path, "--", "true"};
       }},
      {"replay_image", [recording](const std::string& path, const std::string&) {
         return std::vector<std::string>{"--replay", recording, "--replay-image", path, "--", "true"};
       }},
      {"import_usbmon", [](const std::string& path, const std::string& out) {
         return std::vector<std::string>{"--import-usbmon", path, "--device", "1-1", "-o", out};
       }},
      {"output", [capture](const std::string& path, const std::string&) {
         return std::vector<std::string>{"--import-usbmon", capture, "--device", "1-1", "-o", path};
       }},
  };
  const std::vector<std::pair<const char*, NotAFile>> inputs = {{"fifo", NotAFile::Fifo},
                                                                {"dev_zero", NotAFile::DevZero},
                                                                {"folder", NotAFile::Folder},
                                                                {"link_to_fifo", NotAFile::LinkToFifo}};
  static std::vector<std::string> names;  // the rows keep pointers to their names
  names.reserve(options.size() * inputs.size());
  std::vector<FileInputCase> rows;
  for (const Option& option : options) {
    for (const auto& [input, kind] : inputs) {
      names.push_back(std::string(option.name) + "_" + input);
      rows.push_back({names.back().c_str(), option.args, kind});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FileInputTest, ::testing::ValuesIn(FileInputCases()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::test
