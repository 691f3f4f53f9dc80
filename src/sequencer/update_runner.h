// Runs an update's ticks on the 100 ms pace, for every front end: the
// command-line tool on its main thread, the window on its worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sequencer/update_report.h"
#include "sequencer/update_sequencer.h"

namespace varnholt {

class UpdateRunner {
 public:
  explicit UpdateRunner(UpdateSequencer& sequencer,
                        std::chrono::milliseconds period = std::chrono::milliseconds(TICK_PERIOD_MS));

  // Ticks the started update once a period until it ends; returns at once
  // when none runs. A tick that overran its period is followed at once, as
  // a timer would, and never by a burst of catching up.
  void Run();

  // Asks the update to stop after its current step and cuts the wait for the
  // next tick short. From any thread, but not from a signal handler: that
  // calls UpdateSequencer::RequestStop, which the next tick honours.
  void Stop(FailureCause cause);

 private:
  UpdateSequencer& m_sequencer;
  const std::chrono::milliseconds m_period;
  std::mutex m_mutex;
  std::condition_variable m_wake;
};

}  // namespace varnholt
