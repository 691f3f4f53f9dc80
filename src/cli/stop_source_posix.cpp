// POSIX signals for the stop source: SIGINT and SIGTERM ask, with SA_RESTART
// so that a signal never cuts a write short, and never SA_RESETHAND so that
// a repeat never kills the process half-way.
#include <csignal>

#include "cli/stop_source.h"

namespace varnholt::cli {

namespace {

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL || handler == SIG_IGN ? 0 : SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void OnInterrupt(int) { stop_detail::AskInterrupt(); }
void OnTerminate(int) { stop_detail::AskTerminate(); }

}  // namespace

void IgnoreHangups() {
  SetAction(SIGHUP, SIG_IGN);
  SetAction(SIGPIPE, SIG_IGN);
}

namespace stop_detail {

void Install() {
  SetAction(SIGINT, OnInterrupt);
  SetAction(SIGTERM, OnTerminate);
}

void Uninstall() {
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
}

// The process outlives its handlers here: nobody waits.
void SignalDone() {}

}  // namespace stop_detail

}  // namespace varnholt::cli
