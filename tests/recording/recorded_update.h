// Updates recorded as a front end records them, on a scripted machine, for
// the recording tests: the images, the scripts and a fixture with a folder
// of its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/history_tee.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/recorder.h"
#include "recording/recording_link.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"
#include "ack_script.h"

namespace varnholt::recording {

namespace fs = std::filesystem;
using test::ScriptedLink;

inline std::vector<std::uint8_t> AsBytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline constexpr std::uint32_t IMAGE_LENGTH = 1000;  // packs of 496, 496 and 8

inline ImageBuffer PatternImage(std::uint8_t seed, std::size_t length = IMAGE_LENGTH) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  ImageBuffer image;
  image.LoadBytes(bytes.data(), bytes.size());
  return image;
}

// A machine that wants pack 1 twice, is silent twice, talks, and is done.
inline void ScriptSuccess(ScriptedLink& link) {
  link.AddDevice("Varnholt Counting Machine");
  link.devices[0].serial = "A1";
  link.Queue(test::AckReply());    // connect
  link.Queue(test::AckReply());    // pack 0
  link.Queue(test::RetryReply());  // pack 1
  link.QueueSilence(2);
  link.Queue(test::AckReply());  // pack 1 again
  link.Queue(test::AckReply());  // pack 2
  link.Queue(test::AckReply());  // end frame
  link.Queue(test::MessageReply("ERASING"));
  link.Queue(test::DoneReply());
}

inline void ScriptFailure(ScriptedLink& link) {
  link.AddDevice("M");
  link.Queue(test::ReplyFrame(0x99));  // an answer that does not belong to the connect frame
}

// Ticks until the update has ended.
inline void RunToEnd(UpdateSequencer& sequencer) {
  for (int tick = 0; tick < 100000 && sequencer.IsRunning(); ++tick) sequencer.RunUpdateTick();
  EXPECT_FALSE(sequencer.IsRunning());
}

// One update as the update session runs it, with a recorder the test sets
// up: history tee and recorder, the decorator between the sequencer and the
// link; at the end the release, the recording, then the history line.
inline void RunRecorded(ScriptedLink& link, const ImageBuffer& sent, Recorder& recorder, const fs::path& state,
                        std::function<void(const std::string&)> warn) {
  test::RecordingView view;
  history::HistoryTee tee(view, history::HistoryFile(state.string()), "cli", std::move(warn));
  RecordingLink recorded(link, recorder);
  const history::ImageFacts facts{"/fw.KVF", sent.Length(), "abc", "00"};
  tee.Begin(facts);
  recorder.BeginRecording(facts);
  UpdateSequencer sequencer(recorded, sent, tee);
  sequencer.SetDeviceCount(recorded.CountDevices());
  EXPECT_TRUE(sequencer.StartUpdate());
  RunToEnd(sequencer);
  recorded.CloseDevice();
  if (tee.Finished() != nullptr) recorder.FinishRecording(*tee.Finished());
  recorder.End();
  tee.Commit(recorder.WrittenPath());
}

class RecordedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("varnholt-recording-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  RecorderOptions Options() {
    RecorderOptions options;
    options.folder = (m_root / "recordings").string();
    options.source = "cli";
    options.tool = "9.9.9";
    // Time moves only when a test moves it, so durations are exact.
    options.clock = [this] { return std::chrono::steady_clock::time_point(m_now); };
    return options;
  }

  std::function<void(const std::string&)> Warnings() {
    return [this](const std::string& why) { m_warnings.push_back(why); };
  }

  void Run(ScriptedLink& link, const ImageBuffer& sent, Recorder& recorder) {
    RunRecorded(link, sent, recorder, m_root / "state", Warnings());
  }

  std::vector<std::string> Names(const char* folder = "recordings") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_root / folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_root;
  std::chrono::steady_clock::duration m_now{};
  std::vector<std::string> m_warnings;
};

}  // namespace varnholt::recording
