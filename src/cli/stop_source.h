// How an outside request to stop reaches the front end: Ctrl-C, SIGTERM and
// the Windows console's close, logoff and shutdown events only ask for a stop
// after the current step; a closed terminal or pipe asks for nothing.
#pragma once

#include <chrono>

namespace varnholt {
class UpdateSequencer;
}

namespace varnholt::cli {

// From the start of a command, before the image loads: a closed terminal
// (SIGHUP) or a reader that went away (SIGPIPE) never ends the process.
// Windows has neither: a broken pipe is an error the output queue drops.
void IgnoreHangups();

// What a request does:
// - Once: every request asks the attached update to stop (`update`).
// - Counting: requests are only counted; the station reads them (first
//   Ctrl-C: no more machines; again, or a termination: stop the running ones).
enum class StopMode { Once, Counting };

// The one stop source. While one lives, Ctrl-C (CTRL_C/CTRL_BREAK) and SIGTERM
// (CTRL_CLOSE/LOGOFF/SHUTDOWN) only ask, as often as they come; the first
// cause asked for wins. A request that comes before the update is attached
// waits for it. Handlers touch lock-free atomics only. Only one at a time.
class StopSource {
 public:
  explicit StopSource(StopMode mode);
  // Done(), and the requests end the process the ordinary way again.
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Once: call right after StartUpdate, which forgets earlier requests.
  void Attach(UpdateSequencer& sequencer);
  // Before the sequencer goes; later requests reach nobody.
  void Detach();

  // Counting: Ctrl-Cs so far, and whether a termination came.
  int Interrupts() const;
  bool Terminating() const;

  // The machines are released and the history written. Windows ends the
  // process as soon as a close/logoff handler returns: the handler waits for
  // this (at most CLOSE_GRACE).
  void Done();

  // Below the ~5 s Windows gives a console program after a close event.
  static constexpr std::chrono::milliseconds CLOSE_GRACE{4500};
};

namespace stop_detail {
// What the platform handlers call; async-signal-safe and thread-safe.
void AskInterrupt();
void AskTerminate();
// Whether Done() was called since the source began (for the Windows wait).
bool IsDone();
// The platform's handlers on and off.
void Install();
void Uninstall();
// Done() came; wakes a waiting close handler.
void SignalDone();
}  // namespace stop_detail

}  // namespace varnholt::cli
