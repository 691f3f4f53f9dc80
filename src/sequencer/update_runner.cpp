// The tick loop shared by the front ends: sleep to the next tick, run it,
// until the sequencer says the update is over.
#include "sequencer/update_runner.h"

#include <algorithm>

namespace varnholt {

UpdateRunner::UpdateRunner(UpdateSequencer& sequencer, std::chrono::milliseconds period)
    : m_sequencer(sequencer), m_period(period) {}

void UpdateRunner::Run() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + m_period;
  while (m_sequencer.IsRunning()) {
    {
      // A stop asked for during the wait is served by the tick it brings forward;
      // one asked for from a signal handler wakes nobody and waits for the tick.
      std::unique_lock lock(m_mutex);
      m_wake.wait_until(lock, next, [this] { return m_sequencer.StopRequested(); });
    }
    next = std::max(next + m_period, Clock::now());
    m_sequencer.RunUpdateTick();
  }
}

void UpdateRunner::Stop(FailureCause cause) {
  m_sequencer.RequestStop(cause);
  // Taking the lock orders the request before the waiter's next look at it.
  { std::lock_guard lock(m_mutex); }
  m_wake.notify_all();
}

}  // namespace varnholt
