// The window driver: the program started with CreateProcessW, its windows found by process id and the log pane.
#include "win32/window_driver.h"

#include <optional>
#include <stdexcept>
#include <thread>

#include "files/native_path.h"
#include "resources/dialog_templates.h"
#include "support/process_windows.h"
#include "text/utf16.h"

namespace varnholt::test {
namespace {

// A window that is busy must not hold up the driver for long: it asks again.
constexpr UINT ANSWER_WITHIN_MS = 5000;

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero bound, and
// once more after the last sleep. A condition that blocks can stretch the wait past the bound.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool MeasureInScreenPixels() {
  // Wine knows the first version of per-monitor awareness only.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  // Reads back what is in force instead of relying on the calls above, which fail when the
  // awareness was already set. Both versions report the same awareness value, so one comparison
  // covers them.
  return GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE;
}

// Sends the messages itself because GetWindowTextW does not fetch a control's text from another
// process. The timeout applies to each message separately.
std::string TextOf(HWND window) {
  if (!window) return {};
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, ANSWER_WITHIN_MS, &length)) return {};
  // WM_GETTEXT counts the terminating null in the buffer size, hence the extra character.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           ANSWER_WITHIN_MS, &copied)) {
    return {};
  }
  // The answer leaves out the null, so this drops it, and also any slack if the text became
  // shorter between the two messages.
  text.resize(copied);
  return Utf8FromUtf16(std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string ClassOf(HWND window) {
  wchar_t name[256] = {};
  const int n = GetClassNameW(window, name, 256);
  return Utf8FromUtf16(std::u16string(reinterpret_cast<const char16_t*>(name), n > 0 ? n : 0));
}

// EnumChildWindows also visits children of children, and returns when the walk is done, so passing
// the address of a local is sound.
std::string AllTextsOf(HWND box) {
  std::string all = TextOf(box);
  EnumChildWindows(
      box,
      [](HWND child, LPARAM into) -> BOOL {
        reinterpret_cast<std::string*>(into)->append("\n" + TextOf(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

std::string SourceFile(const std::string& relative) { return std::string(SOURCE_DIR) + "/" + relative; }

// Returns as soon as the process exists, which is before its window does; callers go through
// WaitForMain first. If starting fails it throws before any handle is held, and the destructor
// does not run.
RunningWindow::RunningWindow(const std::vector<std::string>& args, const std::filesystem::path& stateFolder) {
  std::vector<std::string> line{WINDOW_PATH};
  line.insert(line.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it has to be a modifiable buffer and not a
  // literal.
  std::wstring commandLine = WindowsCommandLine(line);
  std::wstring environment = WindowsEnvironmentBlock({{"LOCALAPPDATA", files::Utf8Of(stateFolder)}});
  const std::optional<std::u16string> program = Utf16FromUtf8(WINDOW_PATH);
  if (!program) throw std::runtime_error("the program's path is not UTF-8");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // CREATE_UNICODE_ENVIRONMENT must go with the wide environment block, which would otherwise be
  // read as ANSI text.
  if (!CreateProcessW(reinterpret_cast<const wchar_t*>(program->c_str()), commandLine.data(), nullptr, nullptr,
                      FALSE, CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &started)) {
    throw std::runtime_error(std::string("cannot start ") + WINDOW_PATH + " (error " +
                             std::to_string(GetLastError()) + ")");
  }
  // The process handle is kept open for waiting and for the exit status; while it is open, Windows
  // does not give the process id to another process.
  CloseHandle(started.hThread);
  m_process = started.hProcess;
  m_processId = started.dwProcessId;
}

RunningWindow::~RunningWindow() {
  if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(m_process, 137);
    // TerminateProcess only starts the ending, so this waits until the process is really gone.
    WaitForSingleObject(m_process, INFINITE);
  }
  CloseHandle(m_process);
}

// Searches afresh on every call, so the handles returned reflect the windows of that moment. The
// callback has no captures, as EnumWindows needs a plain function pointer, and gets its state
// through the LPARAM.
std::vector<HWND> RunningWindow::VisibleWindows() const {
  struct Search {
    DWORD processId;
    std::vector<HWND> found;
  } search{m_processId, {}};
  EnumWindows(
      [](HWND window, LPARAM into) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(into);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.processId && IsWindowVisible(window)) s.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND RunningWindow::Main() const {
  for (HWND window : VisibleWindows()) {
    if (GetDlgItem(window, IDC_LOG)) return window;
  }
  return nullptr;
}

HWND RunningWindow::WaitForMain() {
  HWND main = nullptr;
  // The assignment inside the condition keeps the handle that ended the wait; after a timeout it
  // is still null.
  WaitUntil([&] { return (main = Main()) != nullptr; });
  return main;
}

HWND RunningWindow::Box() const {
  // "#32770" is the system's class for dialogs, message boxes included.
  for (HWND window : VisibleWindows()) {
    // Wine's own windows of the process (an IME's, a tooltip) are not dialogs.
    if (!GetDlgItem(window, IDC_LOG) && ClassOf(window) == "#32770") return window;
  }
  return nullptr;
}

HWND RunningWindow::WaitForBox() {
  HWND box = nullptr;
  WaitUntil([&] { return (box = Box()) != nullptr; });
  return box;
}

bool RunningWindow::WaitForNoBox() {
  return WaitUntil([&] { return Box() == nullptr; });
}

HWND RunningWindow::Control(int id) const {
  HWND main = Main();
  return main ? GetDlgItem(main, id) : nullptr;
}

// False means disabled or not there, so waiting for a control to be disabled also ends when the
// main window goes.
bool RunningWindow::IsEnabled(int id) const {
  HWND control = Control(id);
  return control && IsWindowEnabled(control);
}

// Posted, not sent, so the driver does not block while the program handles the command.
void RunningWindow::Click(int id) const {
  PostMessageW(Main(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Control(id)));
}

void RunningWindow::Answer(HWND box, int command) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, command)));
}

// An ended process stays signalled, so this may be called again, and the destructor's own check
// still works afterwards.
std::optional<std::uint32_t> RunningWindow::WaitForExit(std::chrono::milliseconds bound) {
  if (WaitForSingleObject(m_process, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(m_process, &code);
  return code;
}

}  // namespace varnholt::test
