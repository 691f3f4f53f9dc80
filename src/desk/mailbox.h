// Carries calls from a worker thread to the window's thread, in the order
// they were posted. Each toolkit provides one (Qt's event queue, a Win32
// window's message queue); the operator's desk needs only this.
#pragma once

#include <functional>

namespace varnholt {

class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // From any thread. Calls still pending when the mailbox goes are dropped.
  virtual void Post(std::function<void()> call) = 0;
  // True on the thread whose queue the calls are made from.
  virtual bool OnWindowThread() const = 0;
};

}  // namespace varnholt
