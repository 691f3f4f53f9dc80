// What the front end asks of the terminal stdout leads to: whether a live
// view (the status line, the station's board) may be drawn there, and its
// size. One answer for both views; the platform's in terminal_*.cpp.
#pragma once

namespace varnholt::cli {

struct TerminalSize {
  unsigned columns = 0;  // 0: not known
  unsigned rows = 0;
};

// Readies the console once, at start: Windows' console takes UTF-8 and
// escape sequences where it can, and stdout/stderr are binary (a '\n' in
// --json output stays one byte). Nothing to do on POSIX.
void PrepareConsole();

// Whether stdout is a terminal that moves its cursor: POSIX, a tty with TERM
// set and not "dumb"; Windows, a console with escape sequences enabled.
// Otherwise the views write plain lines.
bool LiveTerminal();

// stdout's window size as the terminal says it; zeros where it does not.
TerminalSize WindowSize();

// Columns to cut text to: the window's, else $COLUMNS (a whole number above 0), else fallback.
unsigned ColumnsOf(TerminalSize size, const char* columnsVariable, unsigned fallback);

// Whether TERM names a terminal that moves its cursor (set, not "dumb").
bool TermMovesCursor(const char* term);

}  // namespace varnholt::cli
