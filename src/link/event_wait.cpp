// The watcher's wait: event handling, and a back-off when it fails.
#include "link/event_wait.h"

#include <libusb.h>

namespace varnholt {

// Repeats event handling until the deadline, a wake or a true done(), and sleeps out the remaining
// time after a failure. The mutex guards the flags shared with Wake and TakeNewFailure, and is
// free while m_handle and done() run.
void EventWait::Until(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (m_wakeRequested) break;
    }
    if (done()) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const int r = m_handle(deadline - now);
    std::unique_lock lock(m_mutex);
    if (r == 0 || r == LIBUSB_ERROR_INTERRUPTED) {
      m_failing = false;
      continue;
    }
    if (!m_failing) m_unreported = r;
    m_failing = true;
    // The predicate also catches a Wake that came while m_handle ran, whose notification found
    // nobody waiting.
    m_woken.wait_until(lock, deadline, [this] { return m_wakeRequested; });
    break;
  }
  std::lock_guard lock(m_mutex);
  m_wakeRequested = false;
}

void EventWait::Wake() {
  {
    std::lock_guard lock(m_mutex);
    m_wakeRequested = true;
  }
  m_woken.notify_all();
}

int EventWait::TakeNewFailure() {
  std::lock_guard lock(m_mutex);
  const int failure = m_unreported;
  m_unreported = 0;
  return failure;
}

}  // namespace varnholt
