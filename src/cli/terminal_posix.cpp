// The terminal on POSIX: isatty, TERM and the kernel's window size.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/terminal.h"

namespace varnholt::cli {

void PrepareConsole() {}

bool LiveTerminal() { return isatty(STDOUT_FILENO) == 1 && TermMovesCursor(std::getenv("TERM")); }

TerminalSize WindowSize() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace varnholt::cli
