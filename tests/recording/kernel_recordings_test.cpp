// Updates recorded on the real kernel (kernel_recordings/, and the usbmon
// capture in usbmon_fixtures/) played back under umockdev beside today's
// command-line tool: it must end as it ended then, with the same outcome,
// reason and phase, and send the recorded frames exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_line.h"
#include "recording/recording_reader.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

// Replays recorded updates against the command-line tool in separate processes and compares the
// new run with the recording. Each row names the tool's own recording, which supplies the expected
// outcome and frame count, and optionally a bus capture that is converted first and played in its
// place. The emulator runs the tool and leaves a summary file; the tool prints its result as JSON
// lines. The test then checks three things in turn: the exit code, the result line and the replay
// summary.
struct KernelRecording {
  const char* name;
  const char* recording;  // the tool's own recording: what the replay must match
  const char* image;
  const char* capture;    // when set, the usbmon capture of the same update is what is played
};
inline void PrintTo(const KernelRecording& row, std::ostream* os) { *os << row.name; }

std::string Fixture(const char* relative) { return std::string(RECORDINGS_DIR) + "/" + relative; }

// The frames the recorded tool sent to the machine it updated.
std::size_t SentFrames(const recording::Recording& r) {
  std::size_t frames = 0;
  bool target = false;
  for (const recording::Event& e : r.events) {
    // An Open event switches the counting on or off, so sends to another machine opened during the
    // same session are left out. Sends before the first Open are not counted either.
    if (e.kind == recording::EventKind::Open) target = e.machine.location == r.header.machine.location;
    if (e.kind == recording::EventKind::Send && target) ++frames;
  }
  return frames;
}

// A file that cannot be opened gives an empty string; for the summary this ends in the test's
// assertion that the line was found, not in an exception here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parses just the first line that contains the marker, so other output around it need not be JSON.
// An empty result means that no line matched or that the matching line did not parse.
std::optional<json::Object> LineWith(const std::string& text, const std::string& marker) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(marker) != std::string::npos) return json::ParseLine(line);
  }
  return std::nullopt;
}

class KernelRecordingTest : public ::testing::TestWithParam<KernelRecording> {
 protected:
  void SetUp() override {
    // Process id and row name together keep rows apart when several test processes run at once.
    m_dir = fs::temp_directory_path() / ("varnholt-kernel-recordings-" + std::to_string(getpid()) + "-" +
                                         GetParam().name);
    // A process id can come round again, so files left by an aborted earlier run are removed
    // before the directory is made.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // Processes that inherit this environment put their state under the row's own directory
    // instead of the user's, and TearDown removes it with the rest.
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

TEST_P(KernelRecordingTest, PlaysBackAsItEnded) {
  const KernelRecording& row = GetParam();
  const recording::ReadResult recorded = recording::ReadRecordingFile(Fixture(row.recording));
  // The assertion has to come before the header is used, since a failed read leaves the recording
  // empty.
  ASSERT_TRUE(recorded.recording) << recorded.error;
  const recording::Outcome& then = recorded.recording->header.outcome;

  std::string played = Fixture(row.recording);
  // A capture is turned into a recording first, limited to the device at the location the tool's
  // own recording names. What is expected still comes from that recording, so the row tests the
  // import as well as the replay.
  if (row.capture != nullptr) {
    played = (m_dir / "imported.jsonl.gz").string();
    const ProcessResult imported = RunProcess({EMULATOR_PATH, "--import-usbmon", Fixture(row.capture), "--device",
                                               recorded.recording->header.machine.location, "-o", played});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
  }
  const std::string image = Fixture(row.image);
  const std::string summaryPath = (m_dir / "summary.json").string();
  // Arguments before "--" belong to the emulator and those after it are the command it runs. The
  // image is given to both sides: the emulator needs it for the replay and the tool sends it.
  const ProcessResult now = RunProcess({EMULATOR_PATH, "--replay", played, "--replay-image", image, "--record-summary",
                                        summaryPath, "--", CLI_PATH, "update", image, "--json"});
  // The emulator's exit code is expected to follow the tool's outcome: 0 for a recorded success
  // and 1 for any other recorded result, so a replayed failure is a pass.
  EXPECT_EQ(now.exitCode, then.result == "success" ? 0 : 1) << now.err;

  // The marker is matched as plain text, so it relies on the tool writing its JSON without spaces
  // around the colon.
  const std::optional<json::Object> result = LineWith(now.out, "\"event\":\"result\"");
  ASSERT_TRUE(result) << now.out;
  EXPECT_EQ(result->value("success", false), then.result == "success") << result->dump();
  EXPECT_EQ(json::StringAt(*result, "phase"), then.phase) << result->dump();
  EXPECT_EQ(json::StringAt(*result, "reason"), then.reason) << result->dump();
  EXPECT_EQ(json::StringAt(*result, "message"), then.message) << result->dump();

  const std::optional<json::Object> summary = LineWith(ReadFile(summaryPath), "\"replay\"");
  ASSERT_TRUE(summary) << now.err;
  const json::Object& replay = summary->at("replay");
  // The fallbacks of false here and zero below make a missing key fail, given that the recording
  // holds at least one sent frame.
  EXPECT_EQ(replay.value("same", false), true) << replay.dump();
  // Both figures are compared with a count made here from the recording, so the summary cannot
  // agree merely with itself.
  EXPECT_EQ(replay.value("frames_received", 0u), SentFrames(*recorded.recording)) << replay.dump();
  EXPECT_EQ(replay.value("frames_recorded", 0u), SentFrames(*recorded.recording)) << replay.dump();
}

// The rows cover a clean update, late replies, a retry, a machine that falls silent and two kinds
// of unplugging. The last row alone sets a capture and so takes the import path. Row names also
// become part of the temporary directory's name, so they must be usable as file names.
INSTANTIATE_TEST_SUITE_P(
    RealKernel, KernelRecordingTest,
    ::testing::Values(
        KernelRecording{"success", "kernel_recordings/success.jsonl.gz", "kernel_recordings/image.KVF", nullptr},
        KernelRecording{"replies_15_to_25ms_late", "kernel_recordings/replies_15_to_25ms_late.jsonl.gz",
                        "kernel_recordings/image.KVF", nullptr},
        KernelRecording{"retry_on_a_data_frame", "kernel_recordings/retry_on_a_data_frame.jsonl.gz",
                        "kernel_recordings/image.KVF", nullptr},
        KernelRecording{"silent_from_a_data_frame", "kernel_recordings/silent_from_a_data_frame.jsonl.gz",
                        "kernel_recordings/image.KVF", nullptr},
        KernelRecording{"unplug_after_first_message", "kernel_recordings/unplug_after_first_message.jsonl.gz",
                        "kernel_recordings/image.KVF", nullptr},
        // The kernel ended the reads in flight with protocol errors before "no device".
        KernelRecording{"unplug_during_a_read", "kernel_recordings/unplug_during_a_read.jsonl.gz",
                        "kernel_recordings/unplug_during_a_read.KVF", nullptr},
        KernelRecording{"usbmon_capture", "usbmon_fixtures/kernel_update_recorded.jsonl.gz",
                        "usbmon_fixtures/kernel_update.KVF", "usbmon_fixtures/kernel_update.pcap"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::test
