// Stop requests as the Windows console sends them: the handler, called here
// (Windows would run it on a thread of its own).
#include <thread>

#include "cli/console_events.h"
#include "raise_stop.h"

namespace varnholt::test {

void RaiseInterrupt() { cli::OnConsoleEvent(CTRL_C_EVENT); }

// The close handler waits for Done(); the tests' requests must not, so it
// runs on its own thread, as Windows runs it.
void RaiseTerminate() { std::thread([] { cli::OnConsoleEvent(CTRL_CLOSE_EVENT); }).detach(); }

}  // namespace varnholt::test
