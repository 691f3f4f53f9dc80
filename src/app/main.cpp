// varnholt-updater: the operator's window for updating a machine's firmware,
// or with --station the production line's window.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/4630ROMLOAD.h"

namespace {

constexpr char PROGRAM[] = "varnholt-updater";
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage: varnholt-updater [--station [IMAGE]]\n"
    "Puts new firmware on a Varnholt counting machine over USB.\n"
    "\n"
    "Without options, the window that updates one machine at a time.\n"
    "\n"
    "Options:\n"
    "  --station [IMAGE]  the station window for a production line: every machine\n"
    "                     plugged in gets IMAGE (or the image loaded there), many at once\n"
    "  -h, --help         this help\n"
    "  -V, --version      the version\n"
    "\n"
    "Qt's own options (-platform, -style, ...) are taken too. For scripts and\n"
    "terminals: varnholt-updater-cli --help.\n";

bool Is(const char* arg, const char* a, const char* b) { return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0; }

int Usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", PROGRAM, why.c_str(), PROGRAM);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so that they need no display.
  for (int i = 1; i < argc; ++i) {
    if (Is(argv[i], "-h", "--help")) {
      std::fputs(HELP, stdout);
      return 0;
    }
    if (Is(argv[i], "-V", "--version")) {
      std::printf("%s %s\n", PROGRAM, VARNHOLT_VERSION);
      return 0;
    }
  }

  varnholt::CMy4630ROMLOADApp app(argc, argv);
  // Qt has taken its own options out of argv by now.
  bool station = false;
  std::optional<std::string> image;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--station" && !station) {
      station = true;
    } else if (station && !image && (arg.empty() || arg[0] != '-')) {
      image = arg;  // the bytes of its name, opened as they are
    } else {
      return Usage(arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'");
    }
  }
  if (station) return app.RunStation(image);
  app.InitInstance();
  return 0;
}
