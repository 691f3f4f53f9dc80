// varnholt-updater's command line, read before Qt starts.
#include "app/app_arguments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "sequencer/update_runner.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

// What QApplication (with the xcb and offscreen platforms) takes out of argv,
// written without the leading dash; Qt accepts "-" or "--" before each.
constexpr std::string_view QT_WITH_VALUE[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session",  "style",              "stylesheet",    "display", "geometry",       "title",       "icon",
    "name",     "visual"};
constexpr std::string_view QT_FLAGS[] = {"reverse", "widgetcount", "testability", "qdevel", "nograb", "dograb"};
constexpr std::string_view QT_JOINED[] = {"style=", "stylesheet=", "qmljsdebugger="};

template <std::size_t N>
bool In(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

template <std::size_t N>
bool StartsWithAny(const std::string_view (&prefixes)[N], std::string_view name) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// "-platform" and "--platform" alike give "platform"; anything else gives nothing.
std::optional<std::string_view> QtName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg;
}

bool Is(std::string_view arg, std::string_view a, std::string_view b) { return arg == a || arg == b; }

// "--name VALUE" or "--name=VALUE": true when arg is the option, with its
// value in `value` (nullopt when none follows). Moves i past a separate value.
bool TakeValue(std::string_view name, int argc, const char* const* argv, int& i,
               std::optional<std::string>& value) {
  const std::string_view arg = argv[i];
  if (arg == name) {
    value = i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
    return true;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

// Shown safely: an argument may hold anything.
std::string Shown(std::string_view text) { return ForTerminal(DecodeOutsideText(std::string(text))); }

// A number of seconds above 0 and at most a year, as milliseconds (never 0); nothing otherwise.
std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(begin, &end);
  const bool whole = end != begin && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(text[0]));
  if (!whole || !(seconds > 0) || seconds > TIME_LIMIT_MAX_SECONDS) return std::nullopt;
  return TimeLimitOf(seconds);
}

}  // namespace

std::variant<AppArguments, std::string> ParseAppArguments(int argc, const char* const* argv) {
  AppArguments result;
  // Help and version win wherever they stand, as they answer without a window.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (Is(arg, "-h", "--help")) {
      result.help = true;
      return result;
    }
    if (Is(arg, "-V", "--version")) {
      result.version = true;
      return result;
    }
  }

  std::optional<std::string> timeoutText;
  bool emulateAt = false;  // some machine arrives later: only the station waits for arrivals
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::optional<std::string_view> qt = QtName(arg);
    std::optional<std::string> value;
    if (arg == "--station" && !result.station) {
      result.station = true;
    } else if (TakeValue("--emulate", argc, argv, i, value)) {
      if (!value || value->empty()) return std::string("--emulate wants a recording file");
      result.emulate.push_back({*value, std::chrono::milliseconds(0)});
    } else if (TakeValue("--emulate-at", argc, argv, i, value)) {
      if (!value) return std::string("--emulate-at wants SECONDS:FILE");
      auto source = emulation::ParseEmulateAt(*value);
      if (auto* why = std::get_if<std::string>(&source)) return Shown(*why);
      result.emulate.push_back(std::get<emulation::EmulatedMachineSource>(std::move(source)));
      emulateAt = true;
    } else if ((arg == "--timeout" || arg.starts_with("--timeout=")) && !timeoutText) {
      if (arg == "--timeout" && i + 1 == argc) return std::string("--timeout wants a number of seconds");
      timeoutText = arg == "--timeout" ? std::string(argv[++i]) : std::string(arg.substr(std::strlen("--timeout=")));
    } else if (qt && In(QT_WITH_VALUE, *qt)) {
      if (i + 1 == argc) return "'" + Shown(arg) + "' wants a value";
      ++i;
    } else if (qt && (In(QT_FLAGS, *qt) || StartsWithAny(QT_JOINED, *qt))) {
      // Qt's; nothing of ours.
    } else if (!result.image && (arg.empty() || arg[0] != '-')) {
      result.image = std::string(arg);
    } else {
      return (arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") + Shown(arg) + "'";
    }
  }
  if (!result.station) {
    if (emulateAt) return std::string("--emulate-at is for the station window (--station)");
    if (result.emulate.size() > 1) {
      return std::string("the main window plays one recording: --emulate once, or several with --station");
    }
  }
  if (timeoutText) {
    if (!result.station) return std::string("--timeout is for the station window (--station)");
    const std::optional<std::chrono::milliseconds> limit = ParseTimeout(*timeoutText);
    if (!limit) {
      return "--timeout wants a number of seconds above 0 and at most 31622400 (a year), not '" +
             Shown(*timeoutText) + "'";
    }
    result.timeLimit = *limit;
  }
  return result;
}

}  // namespace varnholt
