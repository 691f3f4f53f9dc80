// varnholt-updater.exe: the operator's window on Windows. --help and
// --version are answered without a window; --emulate plays a recording back
// in place of the machine.
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app_arguments.h"
#include "cli/command_line.h"
#include "emulation/emulated_bus.h"
#include "link/machine_bus.h"
#include "text/outside_text.h"
#include "win32/log_pane.h"
#include "win32/main_window.h"

namespace {

constexpr char PROGRAM[] = "varnholt-updater";
constexpr wchar_t BOX_CAPTION[] = L"Varnholt Updater";
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage: varnholt-updater [--emulate FILE] [IMAGE]\n"
    "Puts new firmware on a Varnholt counting machine over USB.\n"
    "\n"
    "The window updates one machine at a time; IMAGE is loaded at the start\n"
    "as Load File would load it.\n"
    "\n"
    "Options:\n"
    "  --emulate FILE  no hardware: the machine is this recording (of an update,\n"
    "                  as --record or Save Recording... wrote it) played back,\n"
    "                  answering as it answered then; the window says 'emulated'.\n"
    "                  A frame unlike the recording's silences it, and the log\n"
    "                  names that frame\n"
    "  -h, --help      this help\n"
    "  -V, --version   the version\n"
    "\n"
    "At logoff or shutdown during an update, Windows is asked to wait; if the\n"
    "session ends anyway, the update stops after its current step and is recorded\n"
    "as interrupted, its machine released.\n"
    "\n"
    "For scripts, terminals and the production line: varnholt-updater-cli --help.\n";

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

void WriteTo(HANDLE out, const std::string& text) {
  if (IsConsole(out)) {
    const std::wstring wide = varnholt::win32::WideText(text);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A window program has no console of its own: the text goes where the
// parent sent its output (a pipe, a file), else to the parent's console,
// else into a box.
void Say(const std::string& text, bool error) {
  const HANDLE given = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (given != nullptr && given != INVALID_HANDLE_VALUE) {
    WriteTo(given, text);
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      // The shell's prompt is already out: start on a line of our own.
      WriteTo(console, "\n" + text);
      CloseHandle(console);
      FreeConsole();
      return;
    }
    FreeConsole();
  }
  MessageBoxW(nullptr, varnholt::win32::WideText(text).c_str(), BOX_CAPTION,
              MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

int Usage(const std::string& why) {
  Say(std::string(PROGRAM) + ": " + why + "; see '" + PROGRAM + " --help'\n", true);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything loads a library: only System32 is searched, never the
  // program's folder or the current one, where a stray DLL could wait.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  // The wide command line: a file name outside the ANSI code page arrives whole.
  std::vector<std::string> words = varnholt::cli::ProgramArguments(argc, argv);
  words.insert(words.begin(), PROGRAM);
  std::vector<const char*> pointers;
  for (const std::string& word : words) pointers.push_back(word.c_str());
  const auto parsed = varnholt::ParseAppArguments(static_cast<int>(pointers.size()), pointers.data());
  if (const std::string* why = std::get_if<std::string>(&parsed)) return Usage(*why);
  const varnholt::AppArguments& arguments = std::get<varnholt::AppArguments>(parsed);
  if (arguments.help) {
    Say(HELP, false);
    return 0;
  }
  if (arguments.version) {
    Say(std::string(PROGRAM) + " " + VARNHOLT_VERSION + "\n", false);
    return 0;
  }
  if (arguments.station) return Usage("the station window is Linux's; on Windows: varnholt-updater-cli station");

  // A recording is read and checked before any window: one that cannot be
  // played is refused like a wrong argument.
  std::unique_ptr<varnholt::emulation::EmulatedBus> bus;
  varnholt::win32::MainWindowStart start;
  if (!arguments.emulate.empty()) {
    auto loaded = varnholt::emulation::EmulatedBus::Load(arguments.emulate);
    if (const std::string* why = std::get_if<std::string>(&loaded)) {
      return Usage("--emulate: " + varnholt::DecodeOutsideText(*why) + "; nothing was opened");
    }
    bus = std::move(std::get<std::unique_ptr<varnholt::emulation::EmulatedBus>>(loaded));
    start.link = bus->MakeLink(varnholt::UsbLinkOptions{});
    // Never the USB link in its place: a played-back machine was asked for.
    if (!start.link) return Usage("--emulate: " + (bus->Problem().empty() ? std::string("no link") : bus->Problem()));
    varnholt::emulation::EmulatedBus* played = bus.get();
    start.firstDifference = [played](const std::string& location) { return played->FirstDifference(location); };
  }
  start.imagePath = arguments.image;

  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  // The window owns the desk, and the desk the link: it is closed before the bus goes.
  {
    varnholt::win32::MainWindow window(GetModuleHandleW(nullptr), std::move(start));
    window.Run();
  }
  return 0;
}
