// Runs an update's ticks on the 100 ms pace, for every front end: the
// command-line tool on its main thread, the window on its worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "sequencer/update_report.h"
#include "sequencer/update_sequencer.h"

namespace varnholt {

// Where the tick loop reads the time and waits: the steady clock in the
// tools, a clock of the test's own in the runner's tests.
class TickClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `wake`, with `lock` held, until `deadline` or until `cut()` holds.
  virtual void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& cut) = 0;
};

// The steady clock and a real wait.
TickClock& SteadyTickClock();

// The longest time limit an update takes: a year (366 days); no update needs more.
inline constexpr double TIME_LIMIT_MAX_SECONDS = 366.0 * 24 * 3600;

// Seconds as an update's time limit: whole milliseconds, rounded up so that
// a limit never becomes none.
std::chrono::milliseconds TimeLimitOf(double seconds);

// When the tick after one that was due at `due` and ended at `end` is due: a
// period after `due`, or at `end` when the tick ran past that. So an overrun
// is followed by one tick at once, and the pace then runs on from that tick.
TickClock::TimePoint NextTickDue(TickClock::TimePoint due, TickClock::TimePoint end,
                                 std::chrono::milliseconds period);

class UpdateRunner {
 public:
  // timeLimit: the update, from Run's start, stops (TimedOut) after the step
  // under way once this has passed; 0: no limit.
  explicit UpdateRunner(UpdateSequencer& sequencer,
                        std::chrono::milliseconds period = std::chrono::milliseconds(TICK_PERIOD_MS),
                        TickClock& clock = SteadyTickClock(),
                        std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0));

  // Ticks the started update once a period until it ends; returns at once
  // when none runs. A tick that overran its period is followed at once, as
  // a timer would, and never by a burst of catching up. The time limit is
  // looked at before each tick.
  void Run();

  // Asks the update to stop after its current step and cuts the wait for the
  // next tick short. From any thread, but not from a signal handler: that
  // calls UpdateSequencer::RequestStop, which the next tick honours.
  void Stop(FailureCause cause);

 private:
  UpdateSequencer& m_sequencer;
  const std::chrono::milliseconds m_period;
  const std::chrono::milliseconds m_timeLimit;
  TickClock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_wake;
};

}  // namespace varnholt
