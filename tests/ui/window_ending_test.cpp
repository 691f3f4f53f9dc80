// varnholt-updater's two windows when the system asks them to end, run as a
// user runs them beside an emulated machine: SIGTERM and a display that goes
// away stop the running update and record it, a hang-up waits for it, and
// the station window's --timeout ends a machine that never says done.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/steered_process.h"
#include "history/history_record.h"

namespace fs = std::filesystem;
using varnholt::test::SteeredProcess;

namespace {

// Only guards against hanging the suite; nothing is measured.
constexpr std::chrono::seconds GUARD{120};

enum class Window { Main, Station };
enum class Ending { Terminate, DisplayLost };

void PrintTo(Window window, std::ostream* os) { *os << (window == Window::Main ? "main window" : "station window"); }

// A machine that takes the image and then never says done: its update runs
// until it is stopped. --verbose: the emulator tells on stderr when the end
// frame has come, so a signal comes while the window waits for the result.
const std::vector<std::string> NEVER_DONE = {"--verbose", "--machines", "1", "--serial", "SN-1", "--no-done"};
// One that says done some seconds after the end frame: a hang-up comes while it runs.
const std::vector<std::string> SLOW_DONE = {"--verbose", "--machines", "1", "--serial", "SN-1", "--message-interval", "1500"};
constexpr char END_FRAME_TAKEN[] = ": end, 0 payload bytes -> ACK";

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// An X server of its own, on the first free display.
class OwnDisplay {
 public:
  OwnDisplay() {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) return;
    m_server.emplace(std::vector<std::string>{xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"});
    if (m_server->WaitUntil([this] { return m_server->Out().find('\n') != std::string::npos; }, GUARD)) {
      m_name = ":" + m_server->Out().substr(0, m_server->Out().find('\n'));
    }
  }
  // Empty when there is none.
  const std::string& Name() const { return m_name; }
  // The X server dies as a crashed one does.
  void Kill() { kill(m_server->Pid(), SIGKILL); }

 private:
  std::optional<SteeredProcess> m_server;
  std::string m_name;
};

class WindowEndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string safe = name;
    for (char& c : safe) {
      if (c == '/') c = '_';
    }
    m_dir = fs::temp_directory_path() / ("varnholt-window-ending-" + std::to_string(getpid()) + "-" + safe);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
    // An image the emulated machine takes: the model's tag, then bytes.
    std::string bytes("mq4725\0", 7);
    std::mt19937 random(7);
    while (bytes.size() < 20000) bytes.push_back(static_cast<char>(random() & 0xFF));
    m_image = (m_dir / "fw.KVF").string();
    std::ofstream(m_image, std::ios::binary) << bytes;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // varnholt-emulator MACHINE -- the window, with the image loaded and the update started.
  std::vector<std::string> Command(Window window, const std::vector<std::string>& machine,
                                   const std::vector<std::string>& stationOptions = {}) const {
    std::vector<std::string> args{EMULATOR_PATH};
    args.insert(args.end(), machine.begin(), machine.end());
    args.push_back("--");
    if (window == Window::Main) {
      args.insert(args.end(), {MAIN_WINDOW_OPERATOR_PATH, m_image});
    } else {
      args.insert(args.end(), {UPDATER_PATH, "--station"});
      args.insert(args.end(), stationOptions.begin(), stationOptions.end());
      args.push_back(m_image);
    }
    return args;
  }

  fs::path Recordings() const { return m_dir / "state" / "varnholt-updater" / "recordings"; }

  // The image is sent, and the window waits for the machine's result.
  static bool WaitingForResult(SteeredProcess& window) {
    return window.WaitUntil([&] { return window.Err().find(END_FRAME_TAKEN) != std::string::npos; }, GUARD);
  }

  // The recording of an update under way is a hidden partial file.
  bool PartialLeft() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Recordings(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.find(".partial-") != std::string::npos) return true;
    }
    return false;
  }

  std::vector<varnholt::history::UpdateRecord> History() const {
    std::ifstream in(m_dir / "state" / "varnholt-updater" / "history.jsonl");
    std::vector<varnholt::history::UpdateRecord> records;
    for (std::string line; std::getline(in, line);) {
      if (auto record = varnholt::history::DecodeRecord(line)) records.push_back(std::move(*record));
    }
    return records;
  }

  // One history line with this result, naming a recording that was written
  // under its final name; no partial recording left behind.
  // phases: where it may have ended.
  void ExpectRecordedAs(const std::string& result, const std::vector<std::string>& phases,
                        const std::string& reason) const {
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, result);
    EXPECT_NE(std::find(phases.begin(), phases.end(), records[0].phase), phases.end()) << records[0].phase;
    EXPECT_EQ(records[0].reason, reason);
    EXPECT_EQ(records[0].serial, "SN-1");
    ASSERT_FALSE(records[0].recording.empty());
    EXPECT_TRUE(fs::is_regular_file(records[0].recording)) << records[0].recording;
    EXPECT_FALSE(fs::path(records[0].recording).filename().string().starts_with(".")) << records[0].recording;
    EXPECT_FALSE(PartialLeft()) << "a partial recording was left behind";
  }

  fs::path m_dir;
  std::string m_image;
};

struct EndingCase {
  const char* name;
  Window window;
  Ending ending;
  int exitCode;  // the window's, passed on by the emulator
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class WindowEndsTest : public WindowEndingTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WindowEndsTest, StopsTheRunningUpdateRecordsItAndEnds) {
  const EndingCase& c = GetParam();
  std::optional<OwnDisplay> display;
  if (c.ending == Ending::DisplayLost) {
    display.emplace();
    ASSERT_FALSE(display->Name().empty()) << "no X server: Xvfb is among the packages scripts/deps.sh installs";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", display->Name().c_str(), 1);
  }
  SteeredProcess window(Command(c.window, NEVER_DONE));
  ASSERT_TRUE(WaitingForResult(window)) << window.Err();

  if (c.ending == Ending::Terminate) {
    // The emulator passes the signal on to the window it runs.
    kill(window.Pid(), SIGTERM);
  } else {
    display->Kill();
  }

  const std::optional<int> status = window.WaitForExit(GUARD);
  ASSERT_TRUE(status.has_value()) << "the window did not end on its own: " << window.Err();
  EXPECT_EQ(*status, c.exitCode) << window.Err();
  SCOPED_TRACE("the window said: " + window.Err());
  // Past the transfer: the end frame's answer may not have been read yet.
  ExpectRecordedAs(varnholt::history::RESULT_INTERRUPTED, {"finish", "result"}, "interrupted");
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowEndsTest,
    ::testing::Values(EndingCase{"main_window_sigterm", Window::Main, Ending::Terminate, 0},
                      EndingCase{"station_window_sigterm", Window::Station, Ending::Terminate, 0},
                      EndingCase{"main_window_display_lost", Window::Main, Ending::DisplayLost, 1},
                      EndingCase{"station_window_display_lost", Window::Station, Ending::DisplayLost, 1}),
    [](const auto& row) { return std::string(row.param.name); });

class HangUpTest : public WindowEndingTest, public ::testing::WithParamInterface<Window> {};

// While the update runs a hang-up is ignored and the update ends as it
// would have; with nothing running one ends the window.
TEST_P(HangUpTest, WaitsForTheRunningUpdateThenEndsTheIdleWindow) {
  SteeredProcess window(Command(GetParam(), SLOW_DONE));
  ASSERT_TRUE(WaitingForResult(window)) << window.Err();
  kill(window.Pid(), SIGHUP);
  ASSERT_TRUE(window.WaitUntil([&] { return window.Err().find("hang-up ignored while updates run") != std::string::npos; },
                               GUARD))
      << window.Err();
  ASSERT_TRUE(window.WaitUntil([this] { return !History().empty(); }, GUARD)) << window.Err();
  ExpectRecordedAs(varnholt::history::RESULT_SUCCESS, {""}, "");

  // The window hears of the update's end a moment after its line is written:
  // hang up until it has, and ends.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    kill(window.Pid(), SIGHUP);
    status = window.WaitForExit(std::chrono::seconds(1));
  }
  ASSERT_TRUE(status.has_value()) << window.Err();
  EXPECT_EQ(*status, 0) << window.Err();
  EXPECT_EQ(History().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Windows, HangUpTest, ::testing::Values(Window::Main, Window::Station),
                         [](const auto& row) { return std::string(row.param == Window::Main ? "main" : "station"); });

// --timeout: the machine that never says done fails `timeout` and is recorded;
// the window stays until it is asked to end.
TEST_F(WindowEndingTest, StationTimeoutEndsAMachineThatNeverSaysDone) {
  SteeredProcess window(Command(Window::Station, NEVER_DONE, {"--timeout", "2"}));
  ASSERT_TRUE(window.WaitUntil([this] { return !History().empty(); }, GUARD)) << window.Err();
  ExpectRecordedAs(varnholt::history::RESULT_TIMEOUT, {"finish", "result"}, "timeout");
  kill(window.Pid(), SIGTERM);
  const std::optional<int> status = window.WaitForExit(GUARD);
  ASSERT_TRUE(status.has_value()) << window.Err();
  EXPECT_EQ(*status, 0) << window.Err();
}

}  // namespace
