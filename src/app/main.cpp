// varnholt-updater: the operator's window for updating a machine's firmware,
// or with --station the production line's window.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/4630ROMLOAD.h"
#include "sequencer/update_runner.h"
#include "text/outside_text.h"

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
    "Qt's own options (-platform, -style, ...) are taken too. For scripts and\n"
    "terminals: varnholt-updater-cli --help.\n";

bool Is(const char* arg, const char* a, const char* b) { return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0; }

int Usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", PROGRAM, why.c_str(), PROGRAM);
  return EXIT_USAGE;
}

// A number of seconds above 0 and at most a year, as milliseconds (never 0); nothing otherwise.
std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(begin, &end);
  const bool whole = end != begin && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(text[0]));
  if (!whole || !(seconds > 0) || seconds > varnholt::TIME_LIMIT_MAX_SECONDS) return std::nullopt;
  return varnholt::TimeLimitOf(seconds);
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
  std::optional<std::string> timeoutText;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--station" && !station) {
      station = true;
    } else if ((arg == "--timeout" || arg.starts_with("--timeout=")) && !timeoutText) {
      if (arg == "--timeout" && i + 1 == argc) return Usage("--timeout wants a number of seconds");
      timeoutText = arg == "--timeout" ? std::string(argv[++i]) : arg.substr(std::strlen("--timeout="));
    } else if (station && !image && (arg.empty() || arg[0] != '-')) {
      image = arg;  // the bytes of its name, opened as they are
    } else {
      return Usage(arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'");
    }
  }
  std::chrono::milliseconds timeLimit{0};
  if (timeoutText) {
    if (!station) return Usage("--timeout is for the station window (--station)");
    const std::optional<std::chrono::milliseconds> limit = ParseTimeout(*timeoutText);
    if (!limit) {
      // Shown safely: it may hold anything.
      return Usage("--timeout wants a number of seconds above 0 and at most 31622400 (a year), not '" +
                   varnholt::ForTerminal(varnholt::DecodeOutsideText(*timeoutText)) + "'");
    }
    timeLimit = *limit;
  }
  if (station) return app.RunStation(image, timeLimit);
  app.InitInstance();
  return 0;
}
