// The worker-to-window hand-off: one posted event per call.
#include "ui/window_mailbox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace varnholt {

namespace {

// Post wraps each callable in a heap-allocated event, and the event loop of the mailbox's thread
// later delivers it to event(), which runs it there.
const QEvent::Type CALL_EVENT = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent final : public QEvent {
 public:
  explicit CallEvent(std::function<void()> call) : QEvent(CALL_EVENT), m_call(std::move(call)) {}
  void Run() const { m_call(); }

 private:
  std::function<void()> m_call;
};

// Everything the poster wrote before posting is seen by the receiver.
void HandOver([[maybe_unused]] const void* parcel) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(parcel));
#endif
}

// Pairs with HandOver by the event's address, the same on both sides; in a build without
// ThreadSanitizer both are empty.
void TakeOver([[maybe_unused]] const void* parcel) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(parcel));
#endif
}

}  // namespace

void WindowMailbox::Post(std::function<void()> call) {
  auto* parcel = new CallEvent(std::move(call));
  // Must come before postEvent: from then on Qt owns the event, and the receiver may already have
  // run and deleted it.
  HandOver(parcel);
  QCoreApplication::postEvent(this, parcel);
}

bool WindowMailbox::OnWindowThread() const { return QThread::currentThread() == thread(); }

bool WindowMailbox::event(QEvent* event) {
  if (event->type() != CALL_EVENT) return QObject::event(event);
  TakeOver(event);
  // The type check above is what makes this cast valid.
  static_cast<const CallEvent*>(event)->Run();
  return true;
}

}  // namespace varnholt
