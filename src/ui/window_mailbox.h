// Carries calls from the update's worker to the window's thread, in the
// order they were posted, in a way ThreadSanitizer can follow.
#pragma once

#include <QObject>

#include <functional>

#include "desk/mailbox.h"

namespace varnholt {

// Qt's own queued calls would carry them just as well, but they pass
// through Qt's event queue, which ThreadSanitizer cannot see into: it would
// take the worker's hand-off for a race, or let one of ours hide behind it.
// Each call here is marked as handed over, so the tool still judges
// everything else the two threads share.
class WindowMailbox final : public QObject, public Mailbox {
 public:
  // Lives on the thread that makes it: the window's.
  WindowMailbox() = default;

  // From any thread. Calls still pending when the mailbox goes are dropped.
  void Post(std::function<void()> call) override;
  bool OnWindowThread() const override;

 protected:
  bool event(QEvent* event) override;
};

}  // namespace varnholt
