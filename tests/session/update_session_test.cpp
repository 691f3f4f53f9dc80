// The update session on a scripted machine: the release, the recording and
// the history line in that order, a line that never names a missing file,
// stops asked for at any moment, and a decorator the release goes past.
#include "session/update_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "history/history_file.h"
#include "image/image_buffer.h"
#include "link/forwarding_link.h"
#include "recording/recording_reader.h"
#include "session_fixture.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt {
namespace {

TEST_F(UpdateSessionTest, TheMachineIsReleasedThenTheRecordingWrittenThenTheLineNamesIt) {
  const ImageBuffer image = Image(3000);
  test::ScriptedLink link;
  ScriptSuccess(link, image.Length());
  bool recordingThereAtRelease = true;
  bool historyThereAtRelease = true;
  link.onClose = [&] {
    // Only the hidden partial file may be there yet.
    recordingThereAtRelease = false;
    for (const auto& entry : fs::directory_iterator(m_root / "recordings"))
      recordingThereAtRelease |= entry.path().filename().string()[0] != '.';
    historyThereAtRelease = !history::HistoryFile(m_root.string()).Read().records.empty();
  };
  const SessionEnd end = RunOne(link, image, Options(m_root));

  EXPECT_TRUE(end.ran);
  EXPECT_EQ(m_view.successCount, 1);
  EXPECT_EQ(std::count(link.calls.begin(), link.calls.end(), "close"), 1) << "released once, at the end";
  EXPECT_EQ(link.calls.back(), "close");
  EXPECT_EQ(link.openCalls.size(), 1u) << "the update opens the machine once";
  EXPECT_FALSE(historyThereAtRelease) << "the line waits for the recording";
  EXPECT_FALSE(recordingThereAtRelease) << "no finished recording before the release, its last event";

  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].recording, end.recording);
  ExpectEveryNamedRecordingExists(read);
  const recording::ReadResult recorded = recording::ReadRecordingFile(end.recording);
  ASSERT_TRUE(recorded.recording) << recorded.error;
  EXPECT_EQ(recorded.recording->header.outcome.result, "success");
  EXPECT_EQ(recorded.recording->events.back().kind, recording::EventKind::Close);
  EXPECT_TRUE(m_warnings.empty());
}

// Where the recording cannot go, the line names none, and the operator hears why.
struct NowhereCase {
  const char* name;
  // False when this system cannot make what the row needs.
  bool (*prepare)(const fs::path& state);
  const char* said;
};
inline void PrintTo(const NowhereCase& row, std::ostream* os) { *os << row.name; }

class RecordingNowhereTest : public UpdateSessionTest, public ::testing::WithParamInterface<NowhereCase> {};

TEST_P(RecordingNowhereTest, TheHistoryLineNamesNoRecording) {
  const ImageBuffer image = Image(3000);
  // Wine makes no symbolic link for a Windows program; the files layer's own
  // tests show links refused there with links the host made.
  if (!GetParam().prepare(m_root)) GTEST_SKIP() << "no symbolic links here";
  test::ScriptedLink link;
  ScriptSuccess(link, image.Length());
  const SessionEnd end = RunOne(link, image, Options(m_root));

  EXPECT_TRUE(end.ran);
  EXPECT_EQ(end.recording, "");
  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].recording, "");
  ASSERT_EQ(m_warnings.size(), 1u);
  EXPECT_NE(m_warnings[0].find(GetParam().said), std::string::npos) << m_warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordingNowhereTest,
    ::testing::Values(
        NowhereCase{"folder_is_a_file",
                    [](const fs::path& state) {
                      return static_cast<bool>(std::ofstream(state / "recordings") << "in the way");
                    },
                    "the recording was not written"},
        NowhereCase{"folder_is_a_symlink",
                    [](const fs::path& state) {
                      fs::create_directories(state / "elsewhere");
                      std::error_code failed;
                      fs::create_directory_symlink(state / "elsewhere", state / "recordings", failed);
                      return !failed;
                    },
                    "the recording was not written"}),
    [](const auto& row) { return std::string(row.param.name); });

// A stop at any moment of an update's life ends it as a stop, recorded as one.
struct StopCase {
  const char* name;
  int when;  // 0: between Begin and Start; 1: during Run, from another thread; 2: never run (torn down)
  FailureCause cause;
  const char* result;
  bool recorded;  // a machine was opened first, so the recording is kept
};
inline void PrintTo(const StopCase& row, std::ostream* os) { *os << row.name; }

class SessionStopTest : public UpdateSessionTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SessionStopTest, EndsAsAStopAndIsRecorded) {
  const StopCase& row = GetParam();
  const ImageBuffer image = Image(3000);
  test::ScriptedLink link;
  link.AddDevice("Counting");
  link.defaultReply = test::AckReply();  // never done: only a stop ends it
  link.Queue(test::AckReply());
  std::string recordingPath;
  {
    SessionOptions options = Options(m_root);
    options.tickPeriod = std::chrono::milliseconds(10);
    UpdateSession session(link, image, m_view, options, {});
    session.Begin({"/fw.KVF", image.Length(), "abc", "00"});
    session.CountDevices();
    if (row.when == 0) session.Stop(row.cause);
    ASSERT_TRUE(session.Start());
    if (row.when == 1) {
      // The link is the update thread's; the stopper learns of its sends only through this.
      std::mutex sentLock;
      std::condition_variable sentMore;
      std::size_t sent = 0;
      link.onSend = [&](const CommandFrame&) {
        std::lock_guard lock(sentLock);
        ++sent;
        sentMore.notify_all();
      };
      std::thread stopper([&] {
        {
          // Once the transfer is under way.
          std::unique_lock lock(sentLock);
          sentMore.wait_for(lock, std::chrono::seconds(60), [&] { return sent >= 3; });
        }
        session.Stop(row.cause);
      });
      session.Run();
      stopper.join();
    } else if (row.when == 0) {
      session.Run();
    }
    if (row.when != 2) recordingPath = session.Finish().recording;
  }
  ASSERT_EQ(m_view.failures.size(), 1u);
  EXPECT_EQ(m_view.failures[0].cause, row.cause);
  EXPECT_EQ(link.calls.back(), "close");
  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].result, row.result);
  EXPECT_EQ(read.records[0].recording.empty(), !row.recorded) << read.records[0].recording;
  ExpectEveryNamedRecordingExists(read);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionStopTest,
    ::testing::Values(StopCase{"before_start", 0, FailureCause::Interrupted, "interrupted", false},
                      StopCase{"during_the_transfer", 1, FailureCause::TimedOut, "timeout", true},
                      StopCase{"torn_down_unrun", 2, FailureCause::Interrupted, "interrupted", false}),
    [](const auto& row) { return std::string(row.param.name); });

// A link that only counts what passes through it, as the -v trace sits.
class CountingLink final : public ForwardingLink {
 public:
  CountingLink(DeviceLink& inner, int& sends, int& closes) : ForwardingLink(inner), m_sends(sends), m_closes(closes) {}
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    ++m_sends;
    ForwardingLink::SendCommandFrame(frame);
  }
  void CloseDevice() override {
    ++m_closes;
    ForwardingLink::CloseDevice();
  }

 private:
  int& m_sends;
  int& m_closes;
};

// A machine that takes the image and then talks on and never says done: past
// the session's time limit the update ends as a timeout, and is recorded so.
TEST_F(UpdateSessionTest, PastItsTimeLimitTheUpdateFailsTimedOutAndIsRecorded) {
  const ImageBuffer image = Image(1000);
  test::ScriptedLink link;
  link.AddDevice("Counting");
  for (std::size_t i = 0; i < 2 + (image.Length() + CHUNK_SIZE - 1) / CHUNK_SIZE; ++i) link.Queue(test::AckReply());
  link.defaultReply = test::MessageReply("Verifying");
  SessionOptions options = Options(m_root);
  options.tickPeriod = std::chrono::milliseconds(5);
  // Long enough that a loaded machine (Wine, two tests at once) still ends
  // the transfer well within it: the limit must strike in the result phase.
  options.timeLimit = std::chrono::milliseconds(2000);

  const SessionEnd end = RunOne(link, image, options);

  EXPECT_TRUE(end.ran);
  ASSERT_EQ(m_view.failures.size(), 1u);
  EXPECT_EQ(m_view.failures.front().cause, FailureCause::TimedOut);
  EXPECT_EQ(m_view.failures.front().phase, UpdatePhase::Result);
  EXPECT_EQ(link.calls.back(), "close");
  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].result, history::RESULT_TIMEOUT);
  EXPECT_EQ(read.records[0].recording, end.recording);
}

TEST_F(UpdateSessionTest, TheSequencerTalksThroughTheDecoratorAndTheReleaseGoesPastIt) {
  const ImageBuffer image = Image(3000);
  test::ScriptedLink link;
  ScriptSuccess(link, image.Length());
  int sends = 0;
  int closes = 0;
  SessionOptions options = Options(m_root);
  options.decorate = [&](DeviceLink& recorded) { return std::make_unique<CountingLink>(recorded, sends, closes); };
  const SessionEnd end = RunOne(link, image, options);
  EXPECT_EQ(static_cast<std::size_t>(sends), link.sendCount);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(link.calls.back(), "close");
  EXPECT_FALSE(end.recording.empty());
}

// The history says whether the machine opened was a recording played back,
// through the -v trace too, and never carries it over to the next update.
TEST_F(UpdateSessionTest, TheLineSaysWhetherTheMachineWasEmulated) {
  const ImageBuffer image = Image(3000);
  SessionOptions traced = Options(m_root);
  traced.decorate = [](DeviceLink& recorded) { return std::make_unique<ForwardingLink>(recorded); };
  const struct {
    bool emulated;
    SessionOptions options;
  } runs[] = {{true, Options(m_root)}, {false, Options(m_root)}, {true, traced}};
  for (const auto& run : runs) {
    test::ScriptedLink link;
    ScriptSuccess(link, image.Length());
    link.devices[0].emulated = run.emulated;
    RunOne(link, image, run.options);
  }
  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read.records[i].emulated, runs[i].emulated) << "update " << i;
}

// An update in which no machine was opened (a place mistyped, none attached,
// one that refused) keeps its history line, naming no recording, and leaves
// no file, not even a hidden one; one opened and then lost keeps its recording.
struct OpenCase {
  const char* name;
  int devices;               // machines counted
  test::OpenOutcome opens;   // what opening the first one does
  bool recorded;             // a recording is kept
};
inline void PrintTo(const OpenCase& row, std::ostream* os) { *os << row.name; }

class SessionOpenTest : public UpdateSessionTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SessionOpenTest, ARecordingIsKeptOnlyWhenAMachineWasOpened) {
  const OpenCase& row = GetParam();
  const ImageBuffer image = Image(3000);
  test::ScriptedLink link;
  for (int i = 0; i < row.devices; ++i) link.AddDevice("Counting", {row.opens});
  link.unplugAtReceive = 1;  // an opened machine goes away early in the transfer
  bool partialThereAtRelease = false;
  link.onClose = [&] {
    if (fs::exists(m_root / "recordings")) partialThereAtRelease = !fs::is_empty(m_root / "recordings");
  };
  const SessionEnd end = RunOne(link, image, Options(m_root));

  EXPECT_TRUE(end.ran);
  ASSERT_EQ(m_view.failures.size(), 1u);
  EXPECT_TRUE(partialThereAtRelease) << "recorded as the update went, decided at its end";
  EXPECT_EQ(link.calls.back(), "close");
  const history::ReadResult read = history::HistoryFile(m_root.string()).Read();
  ASSERT_EQ(read.records.size(), 1u) << "the failure is in the history either way";
  EXPECT_EQ(read.records[0].result, history::RESULT_FAILED);
  EXPECT_EQ(read.records[0].recording, end.recording);
  ExpectEveryNamedRecordingExists(read);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(m_root / "recordings"))
    left.push_back(files::Utf8Of(entry.path().filename()));
  if (row.recorded) {
    EXPECT_FALSE(end.recording.empty());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(m_root / "recordings" / files::PathOf(left[0]), files::PathOf(end.recording));
  } else {
    EXPECT_EQ(end.recording, "");
    EXPECT_TRUE(left.empty()) << "left behind: " << left[0];
  }
  EXPECT_TRUE(m_warnings.empty()) << "dropping it is no failure to warn of: " << m_warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionOpenTest,
    ::testing::Values(OpenCase{"no_machine", 0, test::OpenOutcome::Opens, false},
                      OpenCase{"open_refused", 1, test::OpenOutcome::FailsWithoutHandle, false},
                      OpenCase{"opened_then_lost", 1, test::OpenOutcome::Opens, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateSessionTest, WithoutAnImageNothingRunsAndNothingIsRecorded) {
  const ImageBuffer none;
  test::ScriptedLink link;
  link.AddDevice("Counting");
  UpdateSession session(link, none, m_view, Options(m_root), {});
  session.Begin({"", 0, "", ""});
  session.CountDevices();
  EXPECT_FALSE(session.Start());
  const SessionEnd end = session.Finish();
  EXPECT_FALSE(end.ran);
  EXPECT_EQ(end.recording, "");
  EXPECT_TRUE(history::HistoryFile(m_root.string()).Read().records.empty());
  EXPECT_TRUE(!fs::exists(m_root / "recordings") || fs::is_empty(m_root / "recordings"));
}

}  // namespace
}  // namespace varnholt
