// varnholt-updater's command line, read before Qt starts: a wrong argument is
// refused, and --help and --version answered, with no display at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace varnholt {

struct AppArguments {
  bool help = false;
  bool version = false;
  bool station = false;
  std::optional<std::string> image;     // with station: the bytes of its name, opened as they are
  std::chrono::milliseconds timeLimit{0};  // with station: 0 for no limit
};

// Qt's own options (-platform NAME, --style=NAME, -reverse, ...) are passed
// over, values and all: QApplication takes them out of argv itself. Either the
// arguments or why they are refused, safe to print.
std::variant<AppArguments, std::string> ParseAppArguments(int argc, const char* const* argv);

}  // namespace varnholt
