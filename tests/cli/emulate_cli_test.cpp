// varnholt-updater-cli with machines played back in the process (--emulate):
// recordings taken by the real tool beside the umockdev emulator, played
// back with their image, another image, a silence and an unplug; the events
// as the same recording played by the umockdev emulator gives them; and
// list and update choosing among several recorded machines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_line.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t PACK = 496;
constexpr std::size_t IMAGE_LENGTH = PACK * 12;
// The other image differs from the first inside pack 4, which the machine
// receives as frame 5 (the connect frame is frame 0).
constexpr std::size_t DIFFERING_BYTE = PACK * 4 + 17;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json::Object> Events(const std::string& out) {
  std::vector<json::Object> events;
  for (const std::string& line : Lines(out)) {
    std::optional<json::Object> event = json::ParseLine(line);
    if (!event) ADD_FAILURE() << "not one JSON object: " << line;
    else events.push_back(std::move(*event));
  }
  return events;
}

std::optional<json::Object> EventNamed(const std::vector<json::Object>& events, const std::string& name) {
  for (const json::Object& e : events) {
    if (json::StringAt(e, "event") == name) return e;
  }
  return std::nullopt;
}

// What two runs of one update must share: every event, less the marks of a
// machine played back and any timing.
std::vector<std::string> Comparable(const std::vector<json::Object>& events) {
  std::vector<std::string> lines;
  for (json::Object e : events) {
    e.erase("emulated");
    e.erase("difference");
    for (auto it = e.begin(); it != e.end();) {
      it = it.key().ends_with("_ms") ? e.erase(it) : std::next(it);
    }
    lines.push_back(e.dump());
  }
  return lines;
}

// A recording, taken by the real tool beside the umockdev emulator.
struct Take {
  const char* file;
  std::vector<std::string> machine;  // the emulator's machine options
  int exitCode;                      // the update's
};
const std::vector<Take> TAKES = {
    {"ok.jsonl.gz", {"--serial", "SN-E"}, 0},
    {"silent.jsonl.gz", {"--silent-from", "6"}, 1},
    {"unplug.jsonl.gz", {"--serial", "SN-E", "--location", "1-3", "--unplug-at", "6"}, 1},
};

// Each test (one process each under ctest) takes only the recordings it
// plays, once; the tests of one process share them.
class EmulateCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = fs::temp_directory_path() / ("varnholt-emulate-cli-" + std::to_string(getpid()));
    fs::remove_all(s_dir);
    fs::create_directories(s_dir);
    // Every update records itself; never in the real user's history.
    setenv("XDG_STATE_HOME", (s_dir / "state").c_str(), 1);

    std::mt19937 random(7);
    std::string bytes = std::string("abc") + '\0';
    while (bytes.size() < IMAGE_LENGTH) bytes.push_back(static_cast<char>(random() & 0xFF));
    std::ofstream(Path("fw.KVF"), std::ios::binary) << bytes;
    bytes[DIFFERING_BYTE] = static_cast<char>(bytes[DIFFERING_BYTE] ^ 0x5A);
    std::ofstream(Path("other.KVF"), std::ios::binary) << bytes;
  }
  static void TearDownTestSuite() { fs::remove_all(s_dir); }

  static std::string Path(const std::string& name) { return (s_dir / name).string(); }
  // The path of a recording in TAKES, taken now unless it was already.
  static std::string Recorded(const std::string& file) {
    const std::string path = Path(file);
    if (fs::exists(path)) return path;
    for (const Take& take : TAKES) {
      if (file != take.file) continue;
      std::vector<std::string> args{EMULATOR_PATH, "--machines", "1"};
      args.insert(args.end(), take.machine.begin(), take.machine.end());
      args.insert(args.end(), {"--", CLI_PATH, "update", Path("fw.KVF"), "--record", path, "-q"});
      const ProcessResult r = RunProcess(args);
      EXPECT_EQ(r.exitCode, take.exitCode) << "taking " << file << ": " << r.err;
      EXPECT_TRUE(fs::is_regular_file(path)) << "taking " << file << ": " << r.err;
    }
    return path;
  }
  static std::string LastHistoryLine() {
    std::ifstream in(s_dir / "state" / "varnholt-updater" / "history.jsonl");
    std::string line;
    for (std::string next; std::getline(in, next);) line = next;
    return line;
  }

  static ProcessResult Cli(const std::vector<std::string>& cliArgs) {
    std::vector<std::string> args{CLI_PATH};
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    return RunProcess(args);
  }

  static inline fs::path s_dir;
};

struct PlaybackCase {
  const char* name;
  const char* recording;
  const char* image;
  int exitCode;
  const char* reason;      // the failed result's; "" for a success
  int pack;                // the failed result's pack; -1: not checked
  const char* difference;  // what the first difference names; "" when there must be none
};
inline void PrintTo(const PlaybackCase& row, std::ostream* os) { *os << row.name; }

class PlaybackTest : public EmulateCliTest, public ::testing::WithParamInterface<PlaybackCase> {};

// The update played back in the process ends as the recording says, marked
// emulated everywhere, and gives the events that the same recording played by
// the umockdev emulator gives.
TEST_P(PlaybackTest, EndsAsRecordedAndGivesTheEventsOfTheEmulatorsPlayback) {
  const PlaybackCase& row = GetParam();
  const std::string recording = Recorded(row.recording);
  const ProcessResult r = Cli({"update", Path(row.image), "--emulate", recording, "--json"});
  ASSERT_EQ(r.exitCode, row.exitCode) << r.err;
  const std::vector<json::Object> events = Events(r.out);
  const std::optional<json::Object> target = EventNamed(events, "target");
  const std::optional<json::Object> result = EventNamed(events, "result");
  ASSERT_TRUE(target && result) << r.out;
  EXPECT_EQ(target->value("emulated", false), true) << target->dump();
  EXPECT_EQ(result->value("emulated", false), true) << result->dump();
  EXPECT_EQ(result->value("success", false), row.exitCode == 0) << result->dump();
  EXPECT_EQ(json::StringAt(*result, "reason"), row.reason) << result->dump();
  if (row.pack >= 0) {
    EXPECT_EQ(result->value("pack", -1), row.pack) << result->dump();
  }
  const std::string difference = json::StringAt(*result, "difference");
  if (row.difference[0] == '\0') {
    EXPECT_FALSE(result->contains("difference")) << result->dump();
    EXPECT_EQ(r.err.find("the emulated machine"), std::string::npos) << r.err;
  } else {
    EXPECT_NE(difference.find(row.difference), std::string::npos) << result->dump();
    EXPECT_NE(r.err.find("varnholt-updater-cli: the emulated machine: " + difference + "\n"), std::string::npos)
        << r.err;
  }
  const std::optional<json::Object> history = json::ParseLine(LastHistoryLine());
  ASSERT_TRUE(history) << LastHistoryLine();
  EXPECT_EQ(history->value("emulated", false), true) << LastHistoryLine();

  // The emulator's own verdict (120) when the tool did not talk as recorded.
  const ProcessResult replay = RunProcess({EMULATOR_PATH, "--replay", recording, "--", CLI_PATH, "update",
                                    Path(row.image), "--json"});
  EXPECT_EQ(replay.exitCode, row.difference[0] == '\0' ? row.exitCode : 120) << replay.err;
  const std::vector<json::Object> replayed = Events(replay.out);
  EXPECT_EQ(Comparable(events), Comparable(replayed));
  for (const json::Object& e : replayed) EXPECT_FALSE(e.contains("emulated")) << "a machine on USB: " << e.dump();
  const std::optional<json::Object> realHistory = json::ParseLine(LastHistoryLine());
  ASSERT_TRUE(realHistory) << LastHistoryLine();
  EXPECT_FALSE(realHistory->contains("emulated")) << LastHistoryLine();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlaybackTest,
    ::testing::Values(PlaybackCase{"the_recording_with_its_image", "ok.jsonl.gz", "fw.KVF", 0, "", -1, ""},
                      PlaybackCase{"another_image_of_the_same_length", "ok.jsonl.gz", "other.KVF", 1, "no_reply", 4,
                                   "frame 5 (pack 4)"},
                      PlaybackCase{"a_silent_machine", "silent.jsonl.gz", "fw.KVF", 1, "no_reply", 5, ""},
                      PlaybackCase{"an_unplug", "unplug.jsonl.gz", "fw.KVF", 1, "disconnected", -1, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// In text the target line says the machine is emulated, and a failure at a
// difference names the frame on stderr.
TEST_F(EmulateCliTest, TextSaysEmulatedAndNamesTheFirstDifference) {
  const ProcessResult r = Cli({"update", Path("other.KVF"), "--emulate", Recorded("ok.jsonl.gz")});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("updating the machine at 1-1: 1209:0001 Varnholt Counting Machine, serial SN-E (emulated)\n"),
            std::string::npos)
      << r.out;
  std::vector<std::string> named;
  for (const std::string& line : Lines(r.err)) {
    if (line.starts_with("varnholt-updater-cli: the emulated machine: ")) named.push_back(line);
  }
  ASSERT_EQ(named.size(), 1u) << r.err;
  EXPECT_NE(named[0].find("frame 5 (pack 4)"), std::string::npos) << named[0];
}

// No recorded machine at the place asked for: the history's line still says
// the run was among recordings, so it never reads as a real machine missing.
TEST_F(EmulateCliTest, NoMachineAmongRecordingsIsStillEmulatedInTheHistory) {
  const ProcessResult r = Cli({"update", Path("fw.KVF"), "--emulate", Recorded("ok.jsonl.gz"), "--device", "1-9"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const std::optional<json::Object> history = json::ParseLine(LastHistoryLine());
  ASSERT_TRUE(history) << LastHistoryLine();
  EXPECT_EQ(history->value("reason", ""), "no_machine") << LastHistoryLine();
  EXPECT_EQ(history->value("emulated", false), true) << LastHistoryLine();
}

struct BusCase {
  const char* name;
  std::vector<std::string> args;  // after the command's name
  int exitCode;
  std::vector<std::string> out;   // stdout's lines; for update, only the ones starting "updating "
  const char* stderrHas;          // "" when stderr is not checked
};
inline void PrintTo(const BusCase& row, std::ostream* os) { *os << row.name; }

class BusTest : public EmulateCliTest, public ::testing::WithParamInterface<BusCase> {};

// Several recorded machines on one bus: list shows them marked, the filters
// pick among them as among machines on USB, and what cannot be played is
// refused before anything is opened.
TEST_P(BusTest, ListsAndPicksTheRecordedMachines) {
  const BusCase& row = GetParam();
  std::vector<std::string> args;
  // "@name": a file of the fixture; a recording is taken first.
  for (const std::string& a : row.args) {
    if (!a.starts_with("@")) args.push_back(a);
    else if (a.ends_with(".jsonl.gz")) args.push_back(Recorded(a.substr(1)));
    else args.push_back(Path(a.substr(1)));
  }
  const ProcessResult r = Cli(args);
  EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
  std::vector<std::string> out;
  for (const std::string& line : Lines(r.out)) {
    if (args[0] != "update" || line.starts_with("updating ")) out.push_back(line);
  }
  EXPECT_EQ(out, row.out) << r.err;
  EXPECT_NE(r.err.find(row.stderrHas), std::string::npos) << r.err;
}

const std::string LISTED_1_1 = "  0  1-1          1209:0001  Varnholt Counting Machine  serial SN-E  (emulated)";

INSTANTIATE_TEST_SUITE_P(
    Rows, BusTest,
    ::testing::Values(
        BusCase{"list_two_machines",
                {"list", "--emulate", "@ok.jsonl.gz", "--emulate", "@unplug.jsonl.gz"},
                0,
                {LISTED_1_1, "  1  1-3          1209:0001  Varnholt Counting Machine  serial SN-E  (emulated)"},
                ""},
        BusCase{"list_json",
                {"list", "--emulate", "@silent.jsonl.gz", "--json"},
                0,
                {R"({"event":"device","index":0,"location":"1-1","id":"1209:0001","name":"Varnholt Counting Machine",)"
                 R"("serial":"","machine":true,"reason":"","emulated":true})"},
                ""},
        BusCase{"list_by_place",
                {"list", "--emulate", "@ok.jsonl.gz", "--emulate", "@unplug.jsonl.gz", "--device", "1-3", "--all"},
                0,
                {"  -  1-1          1209:0001  Varnholt Counting Machine  (machine outside --device or --serial)  "
                 "(emulated)",
                 "  0  1-3          1209:0001  Varnholt Counting Machine  serial SN-E  (emulated)"},
                ""},
        BusCase{"update_by_serial_and_place",
                {"update", "@fw.KVF", "--emulate", "@ok.jsonl.gz", "--emulate", "@unplug.jsonl.gz", "--serial", "SN-E",
                 "--device", "1-3"},
                1,
                {"updating the machine at 1-3: 1209:0001 Varnholt Counting Machine, serial SN-E (emulated)"},
                "the machine disconnected"},
        BusCase{"update_serial_of_two_machines",
                {"update", "@fw.KVF", "--emulate", "@ok.jsonl.gz", "--emulate", "@unplug.jsonl.gz", "--serial", "SN-E"},
                2,
                {},
                "serial number 'SN-E' matches 2 machines, at 1-1 and 1-3; pick one with --device; nothing was opened"},
        BusCase{"update_no_such_recording",
                {"update", "@fw.KVF", "--emulate", "@missing"},
                2,
                {},
                "varnholt-updater-cli: --emulate: "},
        BusCase{"list_two_machines_at_one_place",
                {"list", "--emulate", "@ok.jsonl.gz", "--emulate", "@silent.jsonl.gz"},
                2,
                {},
                "varnholt-updater-cli: --emulate: "}),
    [](const auto& row) { return std::string(row.param.name); });

// The shell completion offers the places of the machines that the
// recordings on the line play, not those on USB.
TEST_F(EmulateCliTest, CompletionOffersThePlacesOfTheRecordedMachines) {
  Recorded("ok.jsonl.gz");
  Recorded("unplug.jsonl.gz");
  const std::string script =
      "cd '" + s_dir.string() + "' && PATH='" + fs::path(CLI_PATH).parent_path().string() +
      "':$PATH && source /usr/share/bash-completion/bash_completion && source '" + COMPLETION_PATH +
      "' && COMP_WORDS=(varnholt-updater-cli update fw.KVF --emulate ok.jsonl.gz --emulate unplug.jsonl.gz --device '')"
      " && COMP_CWORD=8 && COMP_LINE=\"${COMP_WORDS[*]}\" && COMP_POINT=${#COMP_LINE} && _varnholt_updater_cli && "
      "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  const ProcessResult r = RunProcess({"/bin/bash", "-c", script});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"1-1", "1-3"})) << r.err;
}

}  // namespace
}  // namespace varnholt::test
