// The session tests' fixture: a state folder of the test's own, random
// images, a machine that takes every frame, and a look at what the history
// names.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "files/native_path.h"
#include "history/history_file.h"
#include "image/image_buffer.h"
#include "session/update_session.h"
#include "support/environment.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt {

namespace fs = std::filesystem;

inline ImageBuffer Image(std::size_t length) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(length);
  // Random, so that the recording does not compress to nothing.
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  ImageBuffer image;
  image.LoadBytes(bytes.data(), bytes.size());
  return image;
}

// A machine that takes every frame and says it is done.
inline void ScriptSuccess(test::ScriptedLink& link, std::size_t length) {
  link.AddDevice("Counting");
  for (std::size_t i = 0; i < 2 + (length + CHUNK_SIZE - 1) / CHUNK_SIZE; ++i) link.Queue(test::AckReply());
  link.Queue(test::DoneReply());
}

// Whatever each history line names as its recording is a regular file that is there.
inline void ExpectEveryNamedRecordingExists(const history::ReadResult& read) {
  for (const history::UpdateRecord& r : read.records) {
    if (r.recording.empty()) continue;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(files::PathOf(r.recording), error);
    ASSERT_TRUE(fs::exists(status)) << "the history names " << r.recording << ", which is not there";
    EXPECT_TRUE(fs::is_regular_file(status)) << r.recording;
  }
}

class UpdateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("varnholt-session-" + std::to_string(test::ProcessId()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  SessionOptions Options(const fs::path& state) {
    SessionOptions options;
    options.source = "cli";
    options.historyFolder = files::Utf8Of(state);
    options.recording.folder = files::Utf8Of(state / "recordings");
    options.recording.tool = "9.9.9";
    options.tickPeriod = std::chrono::milliseconds(0);
    return options;
  }

  // One whole update as a front end runs it.
  SessionEnd RunOne(DeviceLink& link, const ImageBuffer& image, const SessionOptions& options) {
    UpdateSession session(link, image, m_view, options, [this](const std::string& w) { m_warnings.push_back(w); });
    session.Begin({"/fw.KVF", image.Length(), "abc", "00"});
    session.CountDevices();
    EXPECT_TRUE(session.Start());
    session.Run();
    return session.Finish();
  }

  fs::path m_root;
  test::RecordingView m_view;
  std::vector<std::string> m_warnings;
};

}  // namespace varnholt
