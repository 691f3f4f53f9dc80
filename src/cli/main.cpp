// varnholt-updater-cli: the updater without a window, for scripts, production
// lines and terminals.
#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/terminal.h"
#include "text/outside_text.h"

namespace {

// The message may quote the arguments, which can hold anything.
int Usage(const std::string& message) {
  using varnholt::cli::PROGRAM;
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, varnholt::ForTerminal(message).c_str(), PROGRAM);
  return varnholt::cli::EXIT_USAGE;
}

// Wall-clock time since the epoch, not a steady clock, so the value can be compared with dates. It
// is read once and handed to the parser.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace varnholt::cli;
  // Done before the arguments are parsed, so that even a usage error is printed to a prepared
  // console.
  PrepareConsole();
  const CommandLine line = ParseCommandLine(ProgramArguments(argc, argv), NowMs());
  switch (line.request) {
    case Request::Usage:
      return Usage(line.error);
    case Request::Help:
      // Help that was asked for goes to stdout and succeeds, while Usage writes to stderr and
      // fails. fputs leaves any percent sign in the text alone.
      std::fputs((line.command.empty() ? GeneralHelp() : CommandHelp(line.command)).c_str(), stdout);
      return EXIT_UPDATE_SUCCESS;
    case Request::Version:
      std::printf("%s %s\n", PROGRAM, VARNHOLT_VERSION);
      return EXIT_UPDATE_SUCCESS;
    case Request::Run:
      break;
  }
  // Only Request::Run gets here. The visitor is compiled once per option type, and if constexpr
  // discards the branches that do not fit, since they name fields or overloads the type lacks.
  // decay_t strips the const reference, without which no is_same_v test would match.
  return std::visit(
      [](const auto& options) -> int {
        using Options = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<Options, ListOptions>) {
          return RunList(options);
        } else if constexpr (std::is_same_v<Options, InfoOptions>) {
          return RunInfo(options.imagePath, options.json);
        } else if constexpr (std::is_same_v<Options, UpdateOptions>) {
          return RunUpdate(options);
        } else if constexpr (std::is_same_v<Options, StationCommandOptions>) {
          return RunStation(options);
        } else if constexpr (std::is_same_v<Options, HistoryOptions>) {
          return RunHistory(options);
        } else if constexpr (std::is_same_v<Options, UdevRuleOptions>) {
          return RunUdevRule(options);
        } else if constexpr (std::is_same_v<Options, WinUsbInfOptions>) {
          return RunWinUsbInf(options);
        } else {
          // An option type added without a branch of its own also compiles into this one and ends
          // as a usage error.
          return Usage("no command given");
        }
      },
      line.options);
}
