// Signal handlers for `update`: they only store to atomics, and the update
// loop serves the request after its current step.
#include "cli/stop_signals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>

#include "sequencer/update_report.h"
#include "sequencer/update_sequencer.h"

namespace varnholt::cli {

namespace {

constexpr long long MICROSECONDS = 1000000;

// The running update, and the first stop asked for (its FailureCause plus
// one, 0 for none). Both lock-free, so a handler may touch them.
std::atomic<UpdateSequencer*> g_sequencer{nullptr};
std::atomic<int> g_request{0};

// Everyone gets the first cause, so a Ctrl-C after the time ran out stays a timeout.
void Ask(FailureCause cause) {
  int none = 0;
  g_request.compare_exchange_strong(none, static_cast<int>(cause) + 1);
  if (UpdateSequencer* s = g_sequencer.load()) s->RequestStop(static_cast<FailureCause>(g_request.load() - 1));
}

void OnInterrupt(int) { Ask(FailureCause::Interrupted); }
void OnTimeUp(int) { Ask(FailureCause::TimedOut); }

}  // namespace

void SetSignalAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL || handler == SIG_IGN ? 0 : SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void IgnoreHangups() {
  SetSignalAction(SIGHUP, SIG_IGN);
  SetSignalAction(SIGPIPE, SIG_IGN);
}

StopSignals::StopSignals() {
  g_sequencer.store(nullptr);
  g_request.store(0);
  SetSignalAction(SIGINT, OnInterrupt);
  SetSignalAction(SIGTERM, OnInterrupt);
  SetSignalAction(SIGALRM, OnTimeUp);
}

StopSignals::~StopSignals() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  Detach();
  SetSignalAction(SIGINT, SIG_DFL);
  SetSignalAction(SIGTERM, SIG_DFL);
}

void StopSignals::Attach(UpdateSequencer& sequencer) {
  g_sequencer.store(&sequencer);
  // A handler that ran before the store reached no sequencer; serve it now.
  if (const int request = g_request.load(); request != 0) sequencer.RequestStop(static_cast<FailureCause>(request - 1));
}

void StopSignals::Detach() { g_sequencer.store(nullptr); }

bool StopSignals::StartTimeLimit(double seconds) {
  const itimerval timer = TimerValue(seconds);
  return setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

itimerval TimerValue(double seconds) {
  const long long total = std::max(std::llround(seconds * static_cast<double>(MICROSECONDS)), 1LL);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(total / MICROSECONDS);
  timer.it_value.tv_usec = static_cast<suseconds_t>(total % MICROSECONDS);
  return timer;
}

}  // namespace varnholt::cli
