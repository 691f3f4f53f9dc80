// The platform-free half of the stop source: the requests, stored in atomics
// so that a signal handler or a console-event thread may make them.
#include "cli/stop_source.h"

#include <atomic>

#include "sequencer/update_report.h"
#include "sequencer/update_sequencer.h"

namespace varnholt::cli {

namespace {

std::atomic<StopMode> g_mode{StopMode::Once};
// The running update, and the first stop asked for (its FailureCause plus
// one, 0 for none).
std::atomic<UpdateSequencer*> g_sequencer{nullptr};
std::atomic<int> g_request{0};
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_terminate{false};
std::atomic<bool> g_done{false};

static_assert(std::atomic<UpdateSequencer*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<StopMode>::is_always_lock_free);

// Everyone gets the first cause asked for.
void Ask(FailureCause cause) {
  int none = 0;
  g_request.compare_exchange_strong(none, static_cast<int>(cause) + 1);
  if (UpdateSequencer* s = g_sequencer.load()) s->RequestStop(static_cast<FailureCause>(g_request.load() - 1));
}

}  // namespace

namespace stop_detail {

void AskInterrupt() {
  g_interrupts.fetch_add(1);
  if (g_mode.load() == StopMode::Once) Ask(FailureCause::Interrupted);
}

void AskTerminate() {
  g_terminate.store(true);
  if (g_mode.load() == StopMode::Once) Ask(FailureCause::Interrupted);
}

bool IsDone() { return g_done.load(); }

}  // namespace stop_detail

StopSource::StopSource(StopMode mode) {
  g_mode.store(mode);
  g_sequencer.store(nullptr);
  g_request.store(0);
  g_interrupts.store(0);
  g_terminate.store(false);
  g_done.store(false);
  stop_detail::Install();
}

StopSource::~StopSource() {
  Detach();
  stop_detail::Uninstall();
  Done();
}

void StopSource::Attach(UpdateSequencer& sequencer) {
  g_sequencer.store(&sequencer);
  // A request that came before the store reached no sequencer; serve it now.
  if (const int request = g_request.load(); request != 0) sequencer.RequestStop(static_cast<FailureCause>(request - 1));
}

void StopSource::Detach() { g_sequencer.store(nullptr); }

int StopSource::Interrupts() const { return g_interrupts.load(); }

bool StopSource::Terminating() const { return g_terminate.load(); }

void StopSource::Done() {
  if (g_done.exchange(true)) return;
  stop_detail::SignalDone();
}

}  // namespace varnholt::cli
