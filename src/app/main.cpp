// varnholt-updater: the operator's window for updating a machine's firmware,
// or with --station the production line's window.
#include <cstdio>
#include <string>
#include <variant>

#include "app/4630ROMLOAD.h"
#include "app/app_arguments.h"

namespace {

constexpr char PROGRAM[] = "varnholt-updater";
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage: varnholt-updater [--station [--timeout SECONDS] [IMAGE]]\n"
    "Puts new firmware on a Varnholt counting machine over USB.\n"
    "\n"
    "Without options, the window that updates one machine at a time.\n"
    "\n"
    "Options:\n"
    "  --station [IMAGE]  the station window for a production line: every machine\n"
    "                     plugged in gets IMAGE (or the image loaded there), many at once\n"
    "  --timeout SECONDS  with --station: each machine's update fails 'timeout' once it\n"
    "                     has run this long (from its first open; above 0, at most a\n"
    "                     year); its machine is released and recorded. Default: no limit\n"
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

int Usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", PROGRAM, why.c_str(), PROGRAM);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before Qt starts, so that a wrong argument, --help and --version need no display.
  const std::variant<varnholt::AppArguments, std::string> parsed = varnholt::ParseAppArguments(argc, argv);
  if (const std::string* why = std::get_if<std::string>(&parsed)) return Usage(*why);
  const varnholt::AppArguments& arguments = std::get<varnholt::AppArguments>(parsed);
  if (arguments.help) {
    std::fputs(HELP, stdout);
    return 0;
  }
  if (arguments.version) {
    std::printf("%s %s\n", PROGRAM, VARNHOLT_VERSION);
    return 0;
  }

  varnholt::CMy4630ROMLOADApp app(argc, argv);
  if (arguments.station) return app.RunStation(arguments.image, arguments.timeLimit);
  app.InitInstance();
  return 0;
}
