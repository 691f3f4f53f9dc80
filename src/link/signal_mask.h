// Which threads may run the front end's signal handlers: only the thread
// that started the work. POSIX delivers a process signal to any thread that
// has it unblocked; Windows runs console events on a thread of their own, so
// there is nothing to block there.
#pragma once

namespace varnholt {

// Blocks, on the calling thread, every signal that comes from outside (all
// but the faults), so that no handler runs there: for threads that must
// leave the front end's handlers to its own thread.
void BlockOutsideSignals();

// While it lives, the calling thread has the outside signals blocked, so
// that threads started meanwhile (libusb's event thread, a writer) begin
// with them blocked; the caller's own mask is put back after.
class OutsideSignalsBlocked {
 public:
  OutsideSignalsBlocked();
  ~OutsideSignalsBlocked();
  OutsideSignalsBlocked(const OutsideSignalsBlocked&) = delete;
  OutsideSignalsBlocked& operator=(const OutsideSignalsBlocked&) = delete;

 private:
  alignas(8) unsigned char m_saved[128];  // the caller's mask (POSIX sigset_t)
};

}  // namespace varnholt
