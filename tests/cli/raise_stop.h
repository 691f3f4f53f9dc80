// Delivers an outside stop request to this process the way the platform
// does: POSIX raises the signal; Windows calls the console handler, since
// GenerateConsoleCtrlEvent does not reach it under Wine.
#pragma once

namespace varnholt::test {

void RaiseInterrupt();  // Ctrl-C
void RaiseTerminate();  // SIGTERM; on Windows the console's close, which waits for Done()

}  // namespace varnholt::test
