// The Windows console's events for the stop source. Windows runs the handler
// on a thread of its own, and ends the process once a close, logoff or
// shutdown handler returns: that one waits for the update to let go.
#include <atomic>

#include "cli/console_events.h"
#include "cli/stop_source.h"

namespace varnholt::cli {

namespace {

// Set by Done(); made once and kept, so that a late handler never meets a
// closed handle.
HANDLE DoneEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_detail::AskInterrupt();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_detail::AskTerminate();
      if (!stop_detail::IsDone() && DoneEvent() != nullptr) {
        WaitForSingleObject(DoneEvent(), static_cast<DWORD>(StopSource::CLOSE_GRACE.count()));
      }
      return TRUE;
    default:
      return FALSE;
  }
}

void IgnoreHangups() {}

namespace stop_detail {

void Install() {
  if (DoneEvent() != nullptr) ResetEvent(DoneEvent());
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void Uninstall() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

void SignalDone() {
  if (DoneEvent() != nullptr) SetEvent(DoneEvent());
}

}  // namespace stop_detail

}  // namespace varnholt::cli
