// The exit hook behind ExitGuard: registered once, armed only while a guard lives.
#include "app/exit_guard.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace varnholt {

namespace {

std::mutex g_mutex;
std::function<void()> g_stopAndWait;

void OnExit() {
  std::function<void()> stopAndWait;
  {
    std::lock_guard lock(g_mutex);
    stopAndWait = std::exchange(g_stopAndWait, nullptr);
  }
  if (!stopAndWait) return;  // an ordinary end: main returned
  std::fputs("varnholt-updater: ending: stopping the running updates and recording them\n", stderr);
  stopAndWait();
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

ExitGuard::ExitGuard(std::function<void()> stopAndWait) {
  // Registered once the windows' libraries are up, so that it runs before
  // anything they made at start-up is torn down.
  static const bool registered = std::atexit(OnExit) == 0;
  if (!registered) return;
  std::lock_guard lock(g_mutex);
  g_stopAndWait = std::move(stopAndWait);
}

ExitGuard::~ExitGuard() {
  std::lock_guard lock(g_mutex);
  g_stopAndWait = nullptr;
}

}  // namespace varnholt
