// The Windows console's event handler behind the stop source, named so that
// tests can deliver events Wine cannot send (GenerateConsoleCtrlEvent).
#pragma once

#include <windows.h>

namespace varnholt::cli {

// CTRL_C/CTRL_BREAK ask like Ctrl-C; CTRL_CLOSE/LOGOFF/SHUTDOWN ask like
// SIGTERM and then wait, at most StopSource::CLOSE_GRACE, for Done(): the
// process ends when this returns.
BOOL WINAPI OnConsoleEvent(DWORD event);

}  // namespace varnholt::cli
