// The tick loop shared by the front ends: sleep to the next tick, run it,
// until the sequencer says the update is over.
#include "sequencer/update_runner.h"

#include <algorithm>
#include <cmath>

namespace varnholt {

namespace {

class SteadyClock final : public TickClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& cut) override {
    wake.wait_until(lock, deadline, cut);
  }
};

}  // namespace

TickClock& SteadyTickClock() {
  // Never destroyed: an exit hook may still stop and finish an update on it
  // after the static destructors have begun.
  static SteadyClock* const clock = new SteadyClock;
  return *clock;
}

std::chrono::milliseconds TimeLimitOf(double seconds) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(seconds * 1000)));
}

TickClock::TimePoint NextTickDue(TickClock::TimePoint due, TickClock::TimePoint end,
                                 std::chrono::milliseconds period) {
  return std::max(due + period, end);
}

UpdateRunner::UpdateRunner(UpdateSequencer& sequencer, std::chrono::milliseconds period, TickClock& clock,
                           std::chrono::milliseconds timeLimit)
    : m_sequencer(sequencer), m_period(period), m_timeLimit(timeLimit), m_clock(clock) {}

void UpdateRunner::Run() {
  const auto start = m_clock.Now();
  auto due = start + m_period;
  while (m_sequencer.IsRunning()) {
    {
      // A stop asked for during the wait is served by the tick it brings forward;
      // one asked for from a signal handler wakes nobody and waits for the tick.
      std::unique_lock lock(m_mutex);
      m_clock.WaitUntil(m_wake, lock, due, [this] { return m_sequencer.StopRequested(); });
    }
    // Past the limit, this tick ends the update as a stop would; a stop
    // already asked for keeps its own cause.
    if (m_timeLimit.count() > 0 && !m_sequencer.StopRequested() && m_clock.Now() - start >= m_timeLimit)
      m_sequencer.RequestStop(FailureCause::TimedOut);
    m_sequencer.RunUpdateTick();
    // Read after the tick: a deadline taken before it would already have
    // passed after a long tick, and the catch-up tick would be followed by another.
    due = NextTickDue(due, m_clock.Now(), m_period);
  }
}

void UpdateRunner::Stop(FailureCause cause) {
  m_sequencer.RequestStop(cause);
  // Taking the lock orders the request before the waiter's next look at it.
  { std::lock_guard lock(m_mutex); }
  m_wake.notify_all();
}

}  // namespace varnholt
