// Signals during `update`: each only asks for a stop, none is lost before the
// update starts, a repeat never kills the process, none cuts a call short.
#include "cli/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "image/image_buffer.h"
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

TEST(StopSignals, ACtrlCBeforeTheUpdateStartsIsServedBeforeItsFirstFrame) {
  StopSignals stops;
  Update u;
  raise(SIGINT);
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);
  EXPECT_EQ(u.FirstTick(), FailureCause::Interrupted);
  EXPECT_TRUE(u.link.frames.empty()) << "a frame went out after the stop was asked for";
  stops.Detach();
}

struct RepeatCase {
  const char* name;
  std::vector<int> signals;
  FailureCause cause;
};
inline void PrintTo(const RepeatCase& row, std::ostream* os) { *os << row.name; }

class StopSignalsRepeat : public ::testing::TestWithParam<RepeatCase> {};

// Before, the handlers reset themselves: the second Ctrl-C ended this process.
TEST_P(StopSignalsRepeat, EverySignalOnlyAsksAndTheFirstCauseWins) {
  StopSignals stops;
  Update u;
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);
  for (const int s : GetParam().signals) raise(s);
  EXPECT_EQ(u.FirstTick(), GetParam().cause);
  stops.Detach();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalsRepeat,
    ::testing::Values(RepeatCase{"ctrl_c_twice", {SIGINT, SIGINT, SIGINT}, FailureCause::Interrupted},
                      RepeatCase{"term_twice_then_alarm", {SIGTERM, SIGTERM, SIGALRM}, FailureCause::Interrupted},
                      RepeatCase{"alarm_then_ctrl_c", {SIGALRM, SIGINT, SIGINT}, FailureCause::TimedOut}),
    [](const auto& row) { return std::string(row.param.name); });

// The alarm lands while this thread is blocked in read(); the read must go on
// and bring the byte, not fail with EINTR (which tears a write the same way).
TEST(StopSignals, TheAlarmStopsTheUpdateWithoutCuttingABlockedCallShort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StopSignals stops;
  Update u;
  ASSERT_TRUE(u.sequencer->StartUpdate());
  stops.Attach(*u.sequencer);

  const auto stopAsked = [&](std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!u.sequencer->StopRequested() && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 5);
  };
  // The writer waits until the handler has run, so that the signal reaches
  // this thread in the read below (or before it); signals go to this thread
  // only. ThreadSanitizer holds a handler back until the read returns; the
  // writer's bound lets the read return then.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread writer([&] {
    stopAsked(std::chrono::seconds(5));
    const char byte = 'x';
    (void)!write(fds[1], &byte, 1);
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_TRUE(stops.StartTimeLimit(0.05));
  char got = 0;
  const ssize_t n = read(fds[0], &got, 1);
  const int error = errno;
  writer.join();
  EXPECT_EQ(n, 1) << "read failed: " << std::strerror(error);
  stopAsked(std::chrono::seconds(30));
  EXPECT_EQ(u.FirstTick(), FailureCause::TimedOut);
  stops.Detach();
  close(fds[0]);
  close(fds[1]);
}

struct TimerCase {
  double seconds;
  long wholeSeconds;
  long microseconds;
};

inline void PrintTo(const TimerCase& row, std::ostream* os) { *os << row.seconds << " s"; }

class TimerValueTest : public ::testing::TestWithParam<TimerCase> {};

// 0.9999999 once became 0 s + 1000000 µs, which setitimer refuses: no limit at all.
TEST_P(TimerValueTest, CarriesMicrosecondsIntoSecondsAndIsNeverZero) {
  const itimerval value = TimerValue(GetParam().seconds);
  EXPECT_EQ(value.it_value.tv_sec, GetParam().wholeSeconds);
  EXPECT_EQ(value.it_value.tv_usec, GetParam().microseconds);
  EXPECT_EQ(value.it_interval.tv_sec, 0);
  EXPECT_EQ(value.it_interval.tv_usec, 0);
}

INSTANTIATE_TEST_SUITE_P(Values, TimerValueTest,
                         ::testing::Values(TimerCase{0.9999999, 1, 0}, TimerCase{2.9999997, 3, 0},
                                           TimerCase{0.5, 0, 500000}, TimerCase{1.0000006, 1, 1},
                                           TimerCase{1e-9, 0, 1}, TimerCase{366.0 * 24 * 3600, 366L * 24 * 3600, 0}));

}  // namespace
}  // namespace varnholt::cli
