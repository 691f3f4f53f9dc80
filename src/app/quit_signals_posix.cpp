// The POSIX side of QuitSignals: a thread of its own waits for the signals,
// and a handler stands by for any thread that still takes one; either only
// sets a flag and writes a byte to a pipe, and a socket notifier on the
// pipe's other end wakes the event loop, which hands the requests on.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "app/quit_signals.h"

namespace varnholt {

namespace {

// One flag per request, so that a pipe full of one kind never loses the
// other; the byte only wakes the reader.
std::atomic<bool> g_end{false};
std::atomic<bool> g_hangUp{false};
std::atomic<bool> g_stopWaiting{false};
std::atomic<int> g_wakeFd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int HANDLED[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : HANDLED) sigaddset(&set, signal);
  return set;
}

void Take(int signal) {
  const int savedErrno = errno;
  (signal == SIGHUP ? g_hangUp : g_end).store(true);
  const char byte = 0;
  // A full pipe already holds a wake-up; nothing is lost.
  if (const int fd = g_wakeFd.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = savedErrno;
}

// SA_RESTART: a request never cuts another thread's read or write short.
void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL || handler == SIG_IGN ? 0 : SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

// The signals are blocked on the window's thread (and so on every thread it
// starts) and taken by the waiter: a thread's mask can be changed under it
// by a library that saves and restores masks across threads (umockdev's
// preload does, in the tests), and a signal that every thread blocks would
// wait for ever. The handler serves any thread started before.
struct QuitSignals::Platform {
  int pipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  sigset_t callersMask{};
  std::thread waiter;
};

QuitSignals::QuitSignals(std::function<void(QuitRequest)> handler) : m_platform(std::make_unique<Platform>()) {
  SetAction(SIGPIPE, SIG_IGN);
  Platform& p = *m_platform;
  if (pipe2(p.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe the window still works; these signals then end it the ordinary way.
    std::fprintf(stderr, "varnholt-updater: warning: cannot watch for SIGTERM and SIGHUP: %s\n", std::strerror(errno));
    return;
  }
  g_end.store(false);
  g_hangUp.store(false);
  g_stopWaiting.store(false);
  g_wakeFd.store(p.pipe[1]);
  p.notifier = std::make_unique<QSocketNotifier>(p.pipe[0], QSocketNotifier::Read);
  QObject::connect(p.notifier.get(), &QSocketNotifier::activated, [fd = p.pipe[0], handler = std::move(handler)] {
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    // The end first: with both pending, a hang-up has nothing left to decide.
    if (g_end.exchange(false)) handler(QuitRequest::End);
    if (g_hangUp.exchange(false)) handler(QuitRequest::HangUp);
  });
  for (const int signal : HANDLED) SetAction(signal, Take);
  const sigset_t handled = HandledSet();
  pthread_sigmask(SIG_BLOCK, &handled, &p.callersMask);
  p.waiter = std::thread([handled] {
    for (;;) {
      int signal = 0;
      if (sigwait(&handled, &signal) != 0) continue;
      if (g_stopWaiting.load()) return;
      Take(signal);
    }
  });
}

QuitSignals::~QuitSignals() {
  Platform& p = *m_platform;
  if (p.pipe[0] < 0) return;
  for (const int signal : HANDLED) SetAction(signal, SIG_DFL);
  g_stopWaiting.store(true);
  pthread_kill(p.waiter.native_handle(), SIGHUP);
  p.waiter.join();
  pthread_sigmask(SIG_SETMASK, &p.callersMask, nullptr);
  g_wakeFd.store(-1);
  p.notifier.reset();
  close(p.pipe[0]);
  // The write end stays open: a handler already running on another thread
  // may still write to it, and must never reach a file that reused its number.
}

}  // namespace varnholt
