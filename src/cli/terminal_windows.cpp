// The terminal on Windows: a console with escape sequences switched on draws
// live views; a pipe, a file or an old console gets plain lines.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "cli/terminal.h"

namespace varnholt::cli {

namespace {

// Decided once by PrepareConsole: a later console mode change by another
// program must not tear a board half drawn.
bool g_live = false;
// The console's own code page, put back at exit: the console outlives us and
// the next program in it expects what it had.
UINT g_codePage = 0;

void RestoreCodePage() { SetConsoleOutputCP(g_codePage); }

}  // namespace

void PrepareConsole() {
  // What the CRT writes (info, list, history) is bytes as given: no "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  g_codePage = GetConsoleOutputCP();  // 0 without a console
  if (g_codePage != 0 && g_codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreCodePage);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails on a pipe or a file: no console, plain lines.
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return;
  g_live = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool LiveTerminal() { return g_live; }

TerminalSize WindowSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return {};
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return {columns > 0 ? static_cast<unsigned>(columns) : 0U, rows > 0 ? static_cast<unsigned>(rows) : 0U};
}

}  // namespace varnholt::cli
