// Waiting for USB events until a deadline without spinning when event
// handling keeps failing; the link's watcher runs on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace varnholt {

class EventWait {
 public:
  using Clock = std::chrono::steady_clock;
  // Handles events for at most the time given; 0 or a libusb error code.
  using Handle = std::function<int(Clock::duration)>;

  explicit EventWait(Handle handle) : m_handle(std::move(handle)) {}

  // Handles events until `deadline`, until `done()` holds or until Wake().
  // When handling fails (an interrupted poll is no failure) the rest of the
  // time is waited out instead: a failure that repeats at once would
  // otherwise take a whole core.
  void Until(Clock::time_point deadline, const std::function<bool()>& done);
  // Ends an Until at once, or the next one; from any thread. The caller also
  // interrupts the event handling itself.
  void Wake();
  // The error of the first failure since handling last worked, once; 0 when
  // there is nothing new to say.
  int TakeNewFailure();

 private:
  Handle m_handle;
  std::mutex m_mutex;
  std::condition_variable m_woken;
  bool m_wakeRequested = false;
  bool m_failing = false;   // the last handling failed
  int m_unreported = 0;     // a failure that began a run of them, not yet taken
};

}  // namespace varnholt
