// varnholt-updater: the operator's window for updating a machine's firmware,
// or with --station the production line's window.
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "app/4630ROMLOAD.h"
#include "app/app_arguments.h"
#include "emulation/emulated_bus.h"
#include "link/machine_bus.h"
#include "text/outside_text.h"

namespace {

// Settles what needs no display first: the arguments are parsed, a refusal, help or version is
// answered, and recordings are loaded. Only then is the application object built and control
// handed to the station or the main window, whose return value becomes the exit status. The bus is
// made here and changes hands differently: the station is given ownership, while the main window
// gets a plain pointer and main keeps the object alive.
constexpr char PROGRAM[] = "varnholt-updater";
// Shared by a refused argument and a recording that cannot be loaded, so a caller sees one status
// for both.
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage: varnholt-updater [--emulate FILE] [IMAGE]\n"
    "   or: varnholt-updater --station [--timeout SECONDS] [--emulate FILE]...\n"
    "                        [--emulate-at SECONDS:FILE]... [IMAGE]\n"
    "Puts new firmware on a Varnholt counting machine over USB.\n"
    "\n"
    "Without --station, the window that updates one machine at a time; IMAGE is\n"
    "loaded at the start as Load File would load it.\n"
    "\n"
    "Options:\n"
    "  --station [IMAGE]  the station window for a production line: every machine\n"
    "                     plugged in gets IMAGE (or the image loaded there), many at once\n"
    "  --timeout SECONDS  with --station: each machine's update fails 'timeout' once it\n"
    "                     has run this long (from its first open; above 0, at most a\n"
    "                     year); its machine is released and recorded. Default: no limit\n"
    "  --emulate FILE     no hardware: the machine is this recording (of an update,\n"
    "                     as --record or Save Recording... wrote it) played back,\n"
    "                     answering as it answered then; the window says 'emulated'.\n"
    "                     A frame unlike the recording's silences it, and the log\n"
    "                     names that frame. With --station, once per machine\n"
    "  --emulate-at SECONDS:FILE\n"
    "                     with --station: a machine played back from FILE, plugged\n"
    "                     in SECONDS after the start\n"
    "  -h, --help         this help\n"
    "  -V, --version      the version\n"
    "\n"
    "SIGTERM (and Ctrl-C) closes either window as Close answered Yes, without\n"
    "asking: every running update stops after its current step and is recorded as\n"
    "interrupted, its machine released, then the window ends with status 0. SIGHUP\n"
    "is ignored while updates run and otherwise ends the window the same way. A\n"
    "display that goes away ends it as SIGTERM does, with status 1.\n"
    "\n"
    "Qt's own options are taken too (-platform NAME, -style NAME, -reverse, ...;\n"
    "varnholt-updater(1) lists them). For scripts and terminals:\n"
    "varnholt-updater-cli --help.\n";

// Returns the status besides printing, so that main can refuse in a single return statement. The
// reason is printed as it comes, which relies on ParseAppArguments handing back text that is safe
// to print.
int Usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", PROGRAM, why.c_str(), PROGRAM);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before Qt starts, so that a wrong argument, --help and --version need no display.
  const std::variant<varnholt::AppArguments, std::string> parsed = varnholt::ParseAppArguments(argc, argv);
  // Both this pointer and the reference below point into parsed, which lives until main returns.
  if (const std::string* why = std::get_if<std::string>(&parsed)) return Usage(*why);
  const varnholt::AppArguments& arguments = std::get<varnholt::AppArguments>(parsed);
  // Tested before version, so with both given only the help is printed.
  if (arguments.help) {
    std::fputs(HELP, stdout);
    return 0;
  }
  if (arguments.version) {
    std::printf("%s %s\n", PROGRAM, VARNHOLT_VERSION);
    return 0;
  }

  // Recordings are read and checked before Qt starts: one that cannot be
  // played is refused like a wrong argument, with no display needed.
  std::unique_ptr<varnholt::MachineBus> bus;
  // With no recordings the bus stays null, and that null is what the window calls below receive.
  if (!arguments.emulate.empty()) {
    auto loaded = varnholt::emulation::EmulatedBus::Load(arguments.emulate);
    // This reason has not been made printable yet, unlike the parser's, so it is decoded and
    // prepared for the terminal before it is printed.
    if (const std::string* why = std::get_if<std::string>(&loaded)) {
      std::fprintf(stderr, "%s: --emulate: %s; nothing was opened\n", PROGRAM,
                   varnholt::ForTerminal(varnholt::DecodeOutsideText(*why)).c_str());
      return EXIT_USAGE;
    }
    bus = std::move(std::get<std::unique_ptr<varnholt::emulation::EmulatedBus>>(loaded));
  }

  // Declared after bus, so it is destroyed first: the main window's plain pointer to the bus stays
  // valid for as long as the application exists.
  varnholt::CMy4630ROMLOADApp app(argc, argv);
  if (arguments.station) return app.RunStation(arguments.image, arguments.timeLimit, std::move(bus));
  // Without --emulate, the window's own USB link.
  return app.RunMainWindow(bus.get(), arguments.image);
}
