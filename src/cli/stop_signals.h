// How signals reach a running update: Ctrl-C, SIGTERM and the --timeout
// alarm ask for a stop after the current step; a closed terminal or pipe
// asks for nothing.
#pragma once

#include <sys/time.h>

namespace varnholt {
class UpdateSequencer;
}

namespace varnholt::cli {

// sigaction with SA_RESTART for a handler (a signal never cuts a call short)
// and never SA_RESETHAND (a repeat never kills the process half-way).
void SetSignalAction(int signal, void (*handler)(int));

// From the start of `update`, before the image loads: a closed terminal
// (SIGHUP) or a reader that went away (SIGPIPE) never ends the process.
void IgnoreHangups();

// While one lives, SIGINT, SIGTERM and SIGALRM only ask for a stop, as often
// as they come; the first cause asked for wins. A request that comes before
// the update is attached waits for it. The handlers restart interrupted
// system calls, so a signal never cuts a write short. Only one at a time.
class StopSignals {
 public:
  StopSignals();
  // Timer off, and Ctrl-C and SIGTERM end the process again the ordinary way.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Call right after StartUpdate, which forgets earlier requests.
  void Attach(UpdateSequencer& sequencer);
  // Before the sequencer goes; later signals reach nobody.
  void Detach();
  // SIGALRM once seconds have passed; false when the timer could not be set.
  bool StartTimeLimit(double seconds);
};

// The one-shot timer value for seconds: microseconds rounded and carried into
// whole seconds, and never all zero, which would switch the timer off.
itimerval TimerValue(double seconds);

}  // namespace varnholt::cli
