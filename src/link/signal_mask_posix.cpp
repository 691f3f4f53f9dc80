// Signal masks on POSIX: outside signals blocked on worker threads.
#include "link/signal_mask.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace varnholt {
namespace {

static_assert(sizeof(sigset_t) <= 128);

// Only faults stay open: they belong to the thread that caused them.
sigset_t OutsideSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, fault);
  return set;
}

}  // namespace

void BlockOutsideSignals() {
  const sigset_t blocked = OutsideSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

OutsideSignalsBlocked::OutsideSignalsBlocked() : m_saved{} {
  const sigset_t blocked = OutsideSignals();
  sigset_t callers;
  pthread_sigmask(SIG_BLOCK, &blocked, &callers);
  std::memcpy(m_saved, &callers, sizeof callers);
}

OutsideSignalsBlocked::~OutsideSignalsBlocked() {
  sigset_t callers;
  std::memcpy(&callers, m_saved, sizeof callers);
  pthread_sigmask(SIG_SETMASK, &callers, nullptr);
}

}  // namespace varnholt
