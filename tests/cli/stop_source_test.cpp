// Outside stop requests during `update` and `station`: each only asks, none
// is lost before the update starts, a repeat never kills the process, the
// station counts them, and --timeout is a deadline the runner keeps.
#include "cli/stop_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "image/image_buffer.h"
#include "raise_stop.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt::cli {
namespace {

// A sequencer beside one scripted machine, ready to start.
struct Update {
  test::ScriptedLink link;
  ImageBuffer image;
  test::RecordingView view;
  std::unique_ptr<UpdateSequencer> sequencer;

  Update() {
    link.devices = {{"M", "S1"}};
    const std::vector<std::uint8_t> bytes(1000, 0x5A);
    image.LoadBytes(bytes.data(), bytes.size());
    sequencer = std::make_unique<UpdateSequencer>(link, image, view);
    sequencer->SetDeviceCount(1);
  }
  // How the first tick ended the update, if it did.
  std::optional<FailureCause> FirstTick() {
    sequencer->RunUpdateTick();
    if (view.failures.empty()) return std::nullopt;
    return view.failures.front().cause;
  }
};

// Windows runs a close handler on a thread of its own: wait for what it did.
bool WaitFor(const std::function<bool()>& condition) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(StopSource, ACtrlCBeforeTheUpdateStartsIsServedBeforeItsFirstFrame) {
  StopSource stops(StopMode::Once);
  Update u;
  test::RaiseInterrupt();
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);
  EXPECT_EQ(u.FirstTick(), FailureCause::Interrupted);
  EXPECT_TRUE(u.link.frames.empty()) << "a frame went out after the stop was asked for";
  stops.Detach();
}

enum class Ask { Interrupt, Terminate, TimeUp };

struct RepeatCase {
  const char* name;
  std::vector<Ask> asks;
  FailureCause cause;
};
inline void PrintTo(const RepeatCase& row, std::ostream* os) { *os << row.name; }

class StopSourceRepeat : public ::testing::TestWithParam<RepeatCase> {};

// Before, the handlers reset themselves: the second Ctrl-C ended this process.
// TimeUp is what the runner does once --timeout's deadline passed.
TEST_P(StopSourceRepeat, EveryRequestOnlyAsksAndTheFirstCauseWins) {
  StopSource stops(StopMode::Once);
  Update u;
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);
  for (const Ask ask : GetParam().asks) {
    if (ask == Ask::Interrupt) test::RaiseInterrupt();
    if (ask == Ask::Terminate) {
      test::RaiseTerminate();
      ASSERT_TRUE(WaitFor([&] { return stops.Terminating(); }));
    }
    if (ask == Ask::TimeUp) u.sequencer->RequestStop(FailureCause::TimedOut);
  }
  EXPECT_EQ(u.FirstTick(), GetParam().cause);
  stops.Detach();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StopSourceRepeat,
    ::testing::Values(
        RepeatCase{"ctrl_c_three_times", {Ask::Interrupt, Ask::Interrupt, Ask::Interrupt}, FailureCause::Interrupted},
        RepeatCase{"term_twice_then_time_up", {Ask::Terminate, Ask::Terminate, Ask::TimeUp}, FailureCause::Interrupted},
        RepeatCase{"time_up_then_ctrl_c", {Ask::TimeUp, Ask::Interrupt, Ask::Interrupt}, FailureCause::TimedOut}),
    [](const auto& row) { return std::string(row.param.name); });

struct CountCase {
  const char* name;
  int interrupts;
  bool terminate;
};
inline void PrintTo(const CountCase& row, std::ostream* os) { *os << row.name; }

class StopSourceCounting : public ::testing::TestWithParam<CountCase> {};

// The station decides from the counts; an attached update is never stopped
// by a request in this mode, and a new source starts from nothing.
TEST_P(StopSourceCounting, CountsRequestsAndStopsNothingItself) {
  const CountCase& c = GetParam();
  {
    StopSource earlier(StopMode::Counting);
    test::RaiseInterrupt();
  }
  StopSource stops(StopMode::Counting);
  EXPECT_EQ(stops.Interrupts(), 0);
  Update u;
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);
  for (int i = 0; i < c.interrupts; ++i) test::RaiseInterrupt();
  if (c.terminate) test::RaiseTerminate();
  EXPECT_EQ(stops.Interrupts(), c.interrupts);
  ASSERT_TRUE(WaitFor([&] { return stops.Terminating() == c.terminate; }));
  EXPECT_FALSE(u.sequencer->StopRequested());
  stops.Detach();
}

INSTANTIATE_TEST_SUITE_P(Requests, StopSourceCounting,
                         ::testing::Values(CountCase{"ctrl_c_once", 1, false}, CountCase{"ctrl_c_twice", 2, false},
                                           CountCase{"terminate", 0, true}, CountCase{"ctrl_c_then_terminate", 1, true}),
                         [](const auto& row) { return std::string(row.param.name); });

struct LimitCase {
  double seconds;
  long long milliseconds;
};
inline void PrintTo(const LimitCase& row, std::ostream* os) { *os << row.seconds << " s"; }

class TimeLimitTest : public ::testing::TestWithParam<LimitCase> {};

// --timeout's seconds as the runner's deadline: rounded up, never none (a
// fraction once became no limit at all, and the update waited forever).
TEST_P(TimeLimitTest, RoundsUpToWholeMillisecondsAndIsNeverZero) {
  EXPECT_EQ(TimeLimitOf(GetParam().seconds).count(), GetParam().milliseconds);
}

INSTANTIATE_TEST_SUITE_P(Values, TimeLimitTest,
                         ::testing::Values(LimitCase{0.9999999, 1000}, LimitCase{2.9999997, 3000}, LimitCase{0.5, 500},
                                           LimitCase{1.0000006, 1001}, LimitCase{1e-9, 1},
                                           LimitCase{TIME_LIMIT_MAX_SECONDS, 366LL * 24 * 3600 * 1000}));

}  // namespace
}  // namespace varnholt::cli
