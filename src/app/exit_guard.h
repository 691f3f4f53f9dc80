// A last chance to record running updates when the process is ended from
// inside its event loop, past every window's close path.
#pragma once

#include <functional>

namespace varnholt {

// Qt's X11 platform calls exit(1) from the event loop once the display's
// connection breaks ("The X11 connection broke"): no window closes, no
// destructor runs, and the updates' threads would be cut off mid-step. While
// an ExitGuard lives, such an exit first calls `stopAndWait` on that thread
// (which stops every update and waits, for a bounded time, for each to be
// recorded), then ends the process with status 1 at once, before any static
// object is torn down under threads that may still run. Only one at a time.
// A platform that ends the process with _exit (Qt's Wayland one does when
// the compositor goes away) leaves no such chance.
class ExitGuard final {
 public:
  explicit ExitGuard(std::function<void()> stopAndWait);
  // From here an exit is the ordinary one again.
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
};

}  // namespace varnholt
