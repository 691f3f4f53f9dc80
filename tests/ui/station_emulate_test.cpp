// varnholt-updater --station with --emulate, run as a user runs it: the
// station window takes the machine played back from the sample recording,
// updates it with the sample image and records it as emulated; SIGTERM then
// ends the idle window with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/steered_process.h"
#include "history/history_file.h"
#include "history/history_record.h"

namespace fs = std::filesystem;
using varnholt::test::SteeredProcess;

namespace {

// Only guards against hanging the suite; nothing is measured.
constexpr std::chrono::seconds GUARD{120};

class StationEmulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-station-emulate-" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::vector<varnholt::history::UpdateRecord> History() const {
    return varnholt::history::HistoryFile((m_dir / "state" / "varnholt-updater").string()).Read().records;
  }

  fs::path m_dir;
};

TEST_F(StationEmulateTest, UpdatesThePlayedBackMachineAndRecordsItEmulated) {
  SteeredProcess window({UPDATER_PATH, "--station", "--emulate", SAMPLES_DIR "/sample-success.jsonl.gz",
                         SAMPLES_DIR "/sample-MQ4725.KVF"});
  ASSERT_TRUE(window.WaitUntil([this] { return !History().empty(); }, GUARD)) << window.Err();
  kill(window.Pid(), SIGTERM);
  const std::optional<int> status = window.WaitForExit(GUARD);
  ASSERT_TRUE(status.has_value()) << window.Err();
  EXPECT_EQ(*status, 0) << window.Err();

  const auto records = History();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "station");
  EXPECT_EQ(records[0].result, varnholt::history::RESULT_SUCCESS);
  EXPECT_EQ(records[0].location, "1-1");
  EXPECT_EQ(records[0].serial, "SAMPLE-0001");
  EXPECT_TRUE(records[0].emulated);
}

}  // namespace
