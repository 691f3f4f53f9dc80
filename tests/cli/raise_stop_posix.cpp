// Stop requests as POSIX sends them: signals raised on this thread.
#include <csignal>

#include "raise_stop.h"

namespace varnholt::test {

void RaiseInterrupt() { std::raise(SIGINT); }
void RaiseTerminate() { std::raise(SIGTERM); }

}  // namespace varnholt::test
