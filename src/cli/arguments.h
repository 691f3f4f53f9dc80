// The command line of varnholt-updater-cli: its commands and options in one
// table, the parser that reads argv against it (bytes kept as given), the
// checks of each option's value, and the help generated from the same table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "sequencer/update_runner.h"

namespace varnholt::cli {

inline constexpr char PROGRAM[] = "varnholt-updater-cli";
// Help lines stay below this many columns.
inline constexpr std::size_t HELP_COLUMNS = 80;

struct OptionSpec {
  const char* name;         // the long name, without "--"
  char shortName;           // '\0' when it has none
  const char* valueName;    // nullptr for a flag
  bool repeatable;          // every value kept; otherwise the last one counts
  const char* help;         // what it does, unless the command says otherwise
};

struct CommandOption {
  const OptionSpec* option;
  const char* help;  // nullptr: the option's own
};

struct CommandSpec {
  const char* name;
  const char* argument;  // "IMAGE", or "" for none
  const char* brief;     // one line in the general help
  const char* summary;   // the first lines of the command's help
  std::vector<CommandOption> options;
};

const std::vector<OptionSpec>& Options();
const std::vector<CommandSpec>& Commands();

struct InfoOptions {
  std::string imagePath;
  bool json = false;
};

enum class Request { Run, Help, Version, Usage };

struct CommandLine {
  Request request = Request::Usage;
  std::string command;  // the command named, "" when none
  std::string error;    // Request::Usage: why, for the usage message
  std::variant<std::monostate, ListOptions, InfoOptions, UpdateOptions, StationCommandOptions, HistoryOptions,
               UdevRuleOptions, WinUsbInfOptions>
      options;
};

// arguments: argv after the program's name. nowMs: the clock --since counts back from.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, std::int64_t nowMs);

std::string GeneralHelp();
// The help of a command in Commands(); "" for any other name.
std::string CommandHelp(std::string_view command);

struct Sha256Argument {
  std::string hex;    // 64 lower-case hex digits; empty when refused
  std::string error;  // why it was refused, for the usage message
};

// Exactly 64 hex digits in either case; surrounding white space (a newline
// pasted from sha256sum) is dropped.
Sha256Argument ParseExpectedSha256(const std::string& text);

struct TimeoutArgument {
  double seconds = 0;  // above 0 and at most TIME_LIMIT_MAX_SECONDS; 0 when refused
  std::string error;   // why it was refused, for the usage message
};

// --timeout SECONDS, for `update` and `station`: a number (fractions
// allowed) above 0 and at most a year.
TimeoutArgument ParseTimeoutSeconds(std::string_view text);

}  // namespace varnholt::cli
