// varnholt-updater's command line, read before Qt starts: a wrong argument is
// refused, and --help and --version answered, with no display at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulation/emulated_bus.h"

namespace varnholt {

struct AppArguments {
  bool help = false;
  bool version = false;
  bool station = false;
  // The bytes of its name, opened as they are: the station starts with it,
  // the main window loads it as Load File would.
  std::optional<std::string> image;
  std::chrono::milliseconds timeLimit{0};  // with station: 0 for no limit
  // --emulate FILE and --emulate-at SECONDS:FILE, in the order given: the
  // machines are these recordings played back, not USB. The main window takes one.
  std::vector<emulation::EmulatedMachineSource> emulate;
};

// Qt's own options (-platform NAME, --style=NAME, -reverse, ...) are passed
// over, values and all: QApplication takes them out of argv itself. Either the
// arguments or why they are refused, safe to print.
std::variant<AppArguments, std::string> ParseAppArguments(int argc, const char* const* argv);

}  // namespace varnholt
