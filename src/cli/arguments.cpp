// The command line's table, parser, value checks and help.
#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <variant>

#include "cli/udev_rule.h"
#include "history/history_query.h"
#include "link/machine_rule.h"

namespace varnholt::cli {

namespace {

// Turns the words of a command line into a CommandLine, or into a refusal with its text, and lays
// out the help from the same tables. ReadWords splits the words by looking options up in OPTIONS;
// ParseCommandLine then finds the command, answers help and version, and checks that the command
// takes each option given. ReadValues comes last, checks the values and fills the options struct
// of that command. Errors travel as text in the results, and the first one found ends the parse.
// The commands' rows point into OPTIONS, so that table must be filled before they are built.
constexpr std::size_t SHA256_HEX_DIGITS = 64;
constexpr char WHITE_SPACE[] = " \t\n\r\f\v";

// Spelled out as ranges, so the locale plays no part and a negative char, as UTF-8 bytes can be,
// is simply not a digit.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The character that starts at text[at] (UTF-8), as a person can read it.
std::string Describe(const std::string& text, std::size_t at, std::size_t& length) {
  // Taken as unsigned because char may be signed, and the comparisons below need bytes above 0x7F
  // to be large, not negative.
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A character cut off by the end of the text gets only the bytes that are left, so the loop
  // below cannot read past the end.
  length = std::min(length, text.size() - at);
  // Visible ASCII is shown as itself. A space, a control character or anything beyond ASCII would
  // be hard to see or tell apart in a message, so it goes on to the U+ form.
  if (lead >= 0x21 && lead < 0x7F) return std::string("'") + text[at] + "'";
  // The shift leaves the lead byte's payload bits. For the bytes C3 A9 the length is 2, the mask
  // 0x1F and the lead gives 3; then 3 << 6 | 0x29 is 0xE9, shown as U+00E9.
  unsigned codePoint = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) codePoint = codePoint << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", codePoint);
  return name;
}

// The whole text as a number, or nothing: no sign, no white space, no rest.
template <typename Number>
std::optional<Number> WholeNumber(std::string_view text) {
  Number value{};
  // from_chars would accept a minus sign for a double, so signs are turned away before it runs.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12x" converts to 12 without an error but stops before the end, while a
  // number too large for the type is reported through error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- the table ----

const OptionSpec HELP{"help", 'h', nullptr, false, "Show this help (after a command: that command's help)."};
// The null in the third place marks a flag: ReadWords then refuses "--version=x" and does not take
// the next word as a value.
const OptionSpec VERSION{"version", 'V', nullptr, false, "Show the version."};
const OptionSpec VERBOSE{"verbose", 'v', nullptr, false, "Trace every frame sent and every reply received on stderr."};
const OptionSpec QUIET{"quiet", 'q', nullptr, false, "Print only errors and the result."};
// '\0' as the short name means there is none; ShortOption passes over such rows.
const OptionSpec JSON{"json", '\0', nullptr, false, "One JSON object per line on stdout instead of text."};
const OptionSpec DEVICE{"device", '\0', "BUS-PORT", false, "Use only the machine at BUS-PORT, as `list` prints it."};
const OptionSpec SERIAL{"serial", '\0', "SN", false,
                        "Use only the machine with serial number SN, as `list` prints it."};
// The two commands that take this replace the help text, because the limit ends the whole run in
// update but only the one machine's update in station.
const OptionSpec TIMEOUT{"timeout", '\0', "SECONDS", false, "Give up after SECONDS; at most a year."};
const OptionSpec EXPECT_SHA256{"expect-sha256", '\0', "HEX", false,
                               "Refuse (exit 2, nothing sent) an image whose SHA-256 is not HEX."};
const OptionSpec RECORD{"record", '\0', "FILE", false,
                        "Keep this update's recording in FILE instead of the recordings folder."};
const OptionSpec ALL{"all", '\0', nullptr, false, "Every USB device, with why it is not a machine."};
const OptionSpec INSTALL{"install", '\0', nullptr, false,
                         "Write the rule (merged with the ids already in it) and reload udev (root)."};
// Every value given is used here, not just the last: ReadValues collects them in order and drops
// repeats.
const OptionSpec ID{"id", '\0', "VID:PID", true,
                    "Also a machine with this USB id, 4+4 hex digits such as 1209:0001, attached or not; may be "
                    "given more than once."};
const OptionSpec OUTPUT{"output", '\0', "FILE", false, "Write to FILE instead of stdout."};
const OptionSpec FORCE{"force", '\0', nullptr, false, "Replace FILE when it exists; otherwise it is left alone."};
const OptionSpec MAX_PARALLEL{"max-parallel", '\0', "N", false, "Update at most N machines at once (default: no limit)."};
const OptionSpec AGAIN{"again", '\0', nullptr, false, "Also update machines whose serial number already has this image."};
const OptionSpec COUNT{"count", '\0', "N", false,
                       "End once N machines have ended an update, passed or failed, each counted once; no more is "
                       "started."};
const OptionSpec FAILED{"failed", '\0', nullptr, false, "Only the updates that did not succeed."};
const OptionSpec SINCE{"since", '\0', "WHEN", false,
                       "Only the updates that ended at or after WHEN: a date or date-time (2026-12-01, "
                       "2026-12-01T08:30, local time unless an offset such as +01:00 or Z is given) or a time back "
                       "from now (30m, 8h, 2d)."};

// Repeats add machines instead of replacing the earlier value, and share one order with
// --emulate-at.
const OptionSpec EMULATE{"emulate", '\0', "FILE", true,
                         "Play the recording FILE back as a machine, in place of USB; may be given more than once, "
                         "one machine each."};
const OptionSpec EMULATE_AT{"emulate-at", '\0', "SECONDS:FILE", true,
                            "As --emulate, the machine arriving SECONDS after the start; split at the first colon, "
                            "so FILE may hold any character. May be given more than once."};

// Holds copies of the specs above, so it has to stay below them: within a file, initialisation
// runs from top to bottom. An option left out of this list is unknown to the parser, even if its
// constant exists.
const std::vector<OptionSpec> OPTIONS = {HELP,   VERSION, VERBOSE,      QUIET, JSON,    DEVICE,  SERIAL, TIMEOUT,
                                         EXPECT_SHA256, RECORD, ALL, INSTALL, ID, OUTPUT, FORCE, MAX_PARALLEL,
                                         AGAIN, COUNT, FAILED, SINCE, EMULATE, EMULATE_AT};

// Looked up by name, so the table above stays the one list of options.
const OptionSpec* Option(std::string_view name) {
  for (const OptionSpec& option : OPTIONS) {
    // The whole name has to match, so a shortened one such as --verb is unknown. The pointer stays
    // good because the table is never changed after start-up.
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Case matters: 'v' is verbose and 'V' is version.
const OptionSpec* ShortOption(char name) {
  for (const OptionSpec& option : OPTIONS) {
    if (option.shortName != '\0' && option.shortName == name) return &option;
  }
  return nullptr;
}

// The name must be in OPTIONS. Otherwise a null pointer is stored in the command's row, and
// Accepts and CommandHelp would dereference it. A null help means that the option's own text is
// shown.
CommandOption Takes(std::string_view name, const char* help = nullptr) { return {Option(name), help}; }

// The order of the rows, and of the options in each, is the order the help prints. An empty second
// field means the command takes no argument, which ParseCommandLine checks. A new command also
// needs its own branch in ReadValues, where a name that matches none is treated as update.
std::vector<CommandSpec> MakeCommands() {
  return {
      {"list", "", "list the attached machines",
       "Lists the attached machines: index, BUS-PORT, VID:PID, name and serial number.",
       {Takes("help"), Takes("all"), Takes("device"), Takes("serial"), Takes("emulate"), Takes("json")}},
      {"info", "IMAGE", "show an image's length, model and SHA-256", "Shows an image's length, model and SHA-256.",
       {Takes("help"), Takes("json")}},
      {"update", "IMAGE", "send an image to the first machine that answers",
       "Sends IMAGE to the first machine that answers, and records the update in the history.",
       {Takes("help"), Takes("device"), Takes("serial"), Takes("expect-sha256"),
        Takes("timeout", "Stop after SECONDS (after the current step), release the machine and exit 124. At most "
                         "a year."),
        Takes("record"), Takes("emulate"), Takes("json"), Takes("quiet"), Takes("verbose")}},
      {"station", "IMAGE", "send an image to every machine that is plugged in, many at once",
       "Sends IMAGE to every machine that is plugged in, many at once, each once; Ctrl-C once starts no more, "
       "twice stops the running updates.",
       {Takes("help"), Takes("expect-sha256"), Takes("max-parallel"), Takes("again"), Takes("count"),
        Takes("timeout", "Each machine's update fails SECONDS after its first open. At most a year."),
        Takes("json", "One JSON event per line on stdout instead of text, each naming the machine's location and "
                      "serial, and a summary at the end."),
        Takes("quiet", "Print only errors, what was skipped, warnings, the results and the totals."),
        Takes("emulate"), Takes("emulate-at")}},
      {"history", "", "show the updates made from this account",
       "Shows the updates made from this account by the end of each, oldest first, with where each was made "
       "from (command line, window or station).",
       {Takes("help"), Takes("serial", "Only the updates of the machine with serial number SN, compared whole."),
        Takes("failed"), Takes("since"), Takes("json", "The history's own JSON lines instead of text.")}},
      {"udev-rule", "", "print (or install) a udev rule for machines with the ids given",
       "Prints a udev rule that lets the logged-in user reach machines by their VID:PID. The packaged rule "
       "already recognises machines without ids; this rule is for ids given by hand.",
       {Takes("help"), Takes("id"), Takes("install")}},
      {"winusb-inf", "", "write an INF that binds WinUSB to machines with the ids given",
       "Writes an INF file that binds Windows' WinUSB driver to machines with exactly the USB ids given, and to no "
       "other device, for administrators who sign it with a certificate of their own and deploy it. Exit status: "
       "0 written, 1 it could not be written, 2 bad usage or FILE exists.",
       {Takes("help"),
        Takes("id", "A machine's USB id, 4+4 hex digits such as 1209:0001; at least one, and may be given more than "
                    "once."),
        Takes("output", "Write the INF to FILE instead of stdout."), Takes("force")}},
  };
}

// ---- reading the words ----

struct Given {
  // Points into OPTIONS, not to the named constants, so options are compared by name through Same
  // and not by address.
  const OptionSpec* option;
  std::string spelled;  // as written, for messages: "-q", "--quiet"
  // Empty for a flag, but also for "--name=", so an empty value alone does not show that the
  // option is absent.
  std::string value;
};

struct Words {
  std::vector<Given> given;
  // The first is the command and the second, if there is one, the image.
  std::vector<std::string> positional;
  // When this is not empty, the other two hold only what was read before the error and are not to
  // be used.
  std::string error;
};

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

// Only for options that take a value: valueName is null for a flag and could not be appended.
std::string WantsValue(const OptionSpec& option) {
  return std::string("--") + option.name + " needs a value: " + option.valueName;
}

// Options before or after the command, "--name value", "--name=value",
// short flags together ("-qv"), "--" ends the options, and "-" alone is a word.
Words ReadWords(const std::vector<std::string>& arguments) {
  Words words;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // The size test lets an empty word and a lone "-" through as plain words, and also makes
    // word[1] below valid.
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      words.positional.push_back(word);
    } else if (word == "--") {
      // Only the first "--" is swallowed; a later one is caught by the test above and counts as a
      // plain word.
      optionsEnded = true;
    } else if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      // In "--device=1-2" the equals sign is at 8, so 6 characters from position 2 give "device".
      // Without one, the rest of the word is the name.
      const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* option = Option(name);
      if (option == nullptr) {
        words.error = "unknown option " + Quoted("--" + name);
        return words;
      }
      Given given{option, "--" + name, ""};
      if (option->valueName == nullptr) {
        // A flag with a value is refused; dropping the value would make "--json=no" turn JSON on.
        if (equals != std::string::npos) {
          words.error = "--" + name + " takes no value";
          return words;
        }
      } else if (equals != std::string::npos) {
        // Split at the first equals sign only, so "--output=a=b" names the file "a=b".
        given.value = word.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // The next word is taken whatever it looks like, even with a leading dash, and the
        // increment keeps the loop from reading it again as a word of its own.
        given.value = arguments[++i];
      } else {
        words.error = WantsValue(*option);
        return words;
      }
      words.given.push_back(std::move(given));
    } else {
      // "-qv" becomes two entries, spelled "-q" and "-v", so a later message can name the one
      // letter it is about.
      for (std::size_t at = 1; at < word.size(); ++at) {
        const OptionSpec* option = ShortOption(word[at]);
        if (option == nullptr) {
          words.error = "unknown option " + Quoted(std::string("-") + word[at]);
          return words;
        }
        // Every short option is a flag; a value would need "-x VALUE" rules here.
        words.given.push_back({option, std::string("-") + word[at], ""});
      }
    }
  }
  return words;
}

// By name: the named specs above are copies of the table's rows.
bool Same(const OptionSpec* a, const OptionSpec& b) { return std::string_view(a->name) == b.name; }

bool IsGiven(const Words& words, const OptionSpec& option) {
  return std::any_of(words.given.begin(), words.given.end(), [&](const Given& g) { return Same(g.option, option); });
}

// The last value given counts, as people expect when they add to a command line.
std::optional<std::string> LastValue(const Words& words, const OptionSpec& option) {
  // Stays empty when the option is absent, which differs from an empty string, the value of
  // "--record=". With "--timeout 5 --timeout 10" the result is "10".
  std::optional<std::string> value;
  for (const Given& g : words.given) {
    if (Same(g.option, option)) value = g.value;
  }
  return value;
}

bool Accepts(const CommandSpec& command, const OptionSpec& option) {
  return std::any_of(command.options.begin(), command.options.end(),
                     [&](const CommandOption& o) { return Same(o.option, option); });
}

// Takes the line by value and changes only the request and the error, so a command that was
// already recognised is still named in the refusal.
CommandLine Refuse(CommandLine line, std::string error) {
  line.request = Request::Usage;
  line.error = std::move(error);
  return line;
}

// --emulate and --emulate-at together, in the order given: the order is the
// machines' order on the bus. An error is the refusal's text.
std::variant<std::vector<emulation::EmulatedMachineSource>, std::string> EmulatedMachines(const Words& words) {
  std::vector<emulation::EmulatedMachineSource> sources;
  for (const Given& g : words.given) {
    if (Same(g.option, EMULATE)) {
      // "--emulate=" gets this far with an empty value, so it is turned away here before it can
      // stand for a machine.
      if (g.value.empty()) return std::string("--emulate wants a recording file");
      // A delay of zero is the counterpart of --emulate-at's seconds: the machine is there from
      // the start.
      sources.push_back({g.value, std::chrono::milliseconds(0)});
    } else if (Same(g.option, EMULATE_AT)) {
      auto parsed = emulation::ParseEmulateAt(g.value);
      // The message names the option, however the parser words its reason.
      if (auto* why = std::get_if<std::string>(&parsed)) {
        // The option's name is put in front only if it is missing, so the message does not carry
        // it twice.
        return why->starts_with("--emulate-at") ? *why : "--emulate-at: " + *why;
      }
      sources.push_back(std::move(std::get<emulation::EmulatedMachineSource>(parsed)));
    }
  }
  return sources;
}

// The checks and values every command shares; the rest is the command's own.
CommandLine ReadValues(CommandLine line, const Words& words, std::int64_t nowMs) {
  // ParseCommandLine has already refused options the command does not take, so they can be read
  // here for every command: those that do not apply come out as false or empty.
  const bool json = IsGiven(words, JSON);
  const bool quiet = IsGiven(words, QUIET);
  const std::string device = LastValue(words, DEVICE).value_or("");
  // An empty device means that none was asked for, so IsGiven is what sends the empty value of
  // "--device=" through the check as well.
  if (IsGiven(words, DEVICE) && !IsValidLocation(device)) {
    return Refuse(line, "--device wants BUS-PORT as `list` prints it, e.g. 1-2 or 3-1.4, not " + Quoted(device));
  }
  const std::string serial = LastValue(words, SERIAL).value_or("");
  // Passed on, an empty serial would look the same as no --serial at all, and the choice of
  // machine would be lost.
  if (IsGiven(words, SERIAL) && serial.empty()) return Refuse(line, "--serial wants the serial number `list` prints");

  auto emulated = EmulatedMachines(words);
  if (auto* why = std::get_if<std::string>(&emulated)) return Refuse(line, *why);
  // Moved out once here and once more in the branch that uses it, which is fine because each of
  // those branches returns.
  auto emulate = std::move(std::get<std::vector<emulation::EmulatedMachineSource>>(emulated));

  const std::string& name = line.command;
  // Empty for commands without an argument; ParseCommandLine has already checked the number of
  // words.
  const std::string image = words.positional.size() > 1 ? words.positional[1] : "";
  if (name == "list") {
    // The values go in by position, here and in the other options structs below, so their order
    // has to follow the struct's fields.
    line.options = ListOptions{IsGiven(words, ALL), device, serial, json, std::move(emulate)};
    return line;
  }
  if (name == "info") {
    line.options = InfoOptions{image, json};
    return line;
  }
  if (name == "history") {
    // The last field stays empty without --since, which keeps "no limit" apart from any real time.
    HistoryOptions history{json, serial, IsGiven(words, FAILED), std::nullopt};
    if (const auto since = LastValue(words, SINCE)) {
      // The current time comes in from the caller, so times counted back from now, such as 8h,
      // rest on that one value and no clock is read here.
      const history::SinceArgument parsed = history::ParseSince(*since, nowMs);
      // The message names the option, however the history words its reason.
      if (!parsed.error.empty()) {
        return Refuse(line, parsed.error.starts_with("--since") ? parsed.error : "--since: " + parsed.error);
      }
      history.sinceMs = parsed.sinceMs;
    }
    line.options = history;
    return line;
  }
  if (name == "udev-rule" || name == "winusb-inf") {
    std::vector<UsbId> ids;
    for (const Given& g : words.given) {
      if (!Same(g.option, ID)) continue;
      const std::optional<UsbId> id = ParseUsbId(g.value);
      if (!id) return Refuse(line, "--id wants VID:PID, 4 and 4 hex digits such as 1209:0001, not " + Quoted(g.value));
      // Repeats are dropped and the first order kept: ids given as A, B, A come out as A, B.
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    if (name == "udev-rule") {
      // An empty list is allowed through here, unlike for winusb-inf below.
      line.options = UdevRuleOptions{IsGiven(words, INSTALL), std::move(ids)};
      return line;
    }
    // Without ids it would bind nothing; a wildcard is never written.
    if (ids.empty()) return Refuse(line, "winusb-inf needs the machines' ids: --id VID:PID, once for each");
    const std::string output = LastValue(words, OUTPUT).value_or("");
    // Checked before --force, so "--output= --force" is answered with the missing file name and
    // not with a request for --output.
    if (IsGiven(words, OUTPUT) && output.empty()) return Refuse(line, "--output wants a file name");
    // On standard output there is no file to replace, so --force alone is a mistake worth telling.
    if (IsGiven(words, FORCE) && output.empty()) return Refuse(line, "--force needs --output FILE");
    line.options = WinUsbInfOptions{std::move(ids), output, IsGiven(words, FORCE)};
    return line;
  }

  // Only station and update get this far; the other commands have returned. The text stays empty
  // when no digest was asked for.
  std::string expectSha256;
  if (const auto text = LastValue(words, EXPECT_SHA256)) {
    const Sha256Argument expected = ParseExpectedSha256(*text);
    if (!expected.error.empty()) return Refuse(line, expected.error);
    expectSha256 = expected.hex;
  }
  // Zero stands for no limit. It cannot be confused with a typed value, because
  // ParseTimeoutSeconds refuses 0.
  double timeoutSeconds = 0;
  if (const auto text = LastValue(words, TIMEOUT)) {
    const TimeoutArgument timeout = ParseTimeoutSeconds(*text);
    if (!timeout.error.empty()) return Refuse(line, timeout.error);
    timeoutSeconds = timeout.seconds;
  }
  if (name == "station") {
    // The two zeros mean that --max-parallel and --count were not given; the loop below refuses a
    // typed 0, so that meaning stays clear.
    StationCommandOptions station{image, expectSha256, 0, IsGiven(words, AGAIN), 0, json, quiet, timeoutSeconds};
    // One check serves both options. The targets point into station, so the loop has to run before
    // station is copied into line.options, and both must have the same type for the list of pairs
    // to compile.
    for (auto [option, target] : {std::pair{&MAX_PARALLEL, &station.maxParallel}, std::pair{&COUNT, &station.count}}) {
      const auto text = LastValue(words, *option);
      if (!text) continue;
      const std::optional<unsigned> number = WholeNumber<unsigned>(*text);
      // "4x", "-1", an empty value and a number too large for unsigned all arrive as nothing and
      // get the same message as 0.
      if (!number || *number == 0) {
        return Refuse(line, std::string("--") + option->name + " wants a whole number above 0, not " + Quoted(*text));
      }
      *target = *number;
    }
    station.emulate = std::move(emulate);
    line.options = station;
    return line;
  }
  // The fall-through case: whatever command has no branch above ends up as an update.
  UpdateOptions update{image, device, serial, expectSha256, json, quiet, IsGiven(words, VERBOSE), timeoutSeconds};
  update.emulate = std::move(emulate);
  if (const auto record = LastValue(words, RECORD)) {
    // Absent and empty are kept apart: without --record the path is left as the struct sets it,
    // while "--record=" is refused.
    if (record->empty()) return Refuse(line, "--record wants a file name");
    update.recordPath = *record;
  }
  line.options = update;
  return line;
}

// ---- help ----

// Words of text laid out from column indent, each line below HELP_COLUMNS;
// the first line continues whatever is already on `out`'s last line.
void AppendWrapped(std::string& out, std::string_view text, std::size_t indent) {
  // Counts the bytes after the last newline, or all of them if there is none. Text that ends in a
  // newline gives 0, so the same code serves a fresh line and one that a table row has begun.
  std::size_t column = out.size() - (out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  bool lineHasWords = false;
  std::size_t at = 0;
  while (at < text.size()) {
    // For the last word find returns npos, which min cuts to the text's size; at then moves past
    // the end and the loop stops.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    // Two spaces in a row produce an empty word; skipping it reduces a run of spaces to one.
    if (word.empty()) continue;
    // The 1 is the space before the word. The lineHasWords test makes sure that a word too long
    // for any line is still placed, overlong, and not preceded by an empty line.
    if (lineHasWords && column + 1 + word.size() >= HELP_COLUMNS) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineHasWords = false;
    }
    if (lineHasWords) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineHasWords = true;
  }
  // Added even when the text is empty, so each call ends its line and the next row or paragraph
  // starts on a new one.
  out += '\n';
}

// Gives "-h, --help" for a flag with a short name and "--device <BUS-PORT>" for an option with a
// value.
std::string OptionName(const OptionSpec& option) {
  std::string name;
  if (option.shortName != '\0') name = std::string("-") + option.shortName + ", ";
  name += std::string("--") + option.name;
  if (option.valueName != nullptr) name += std::string(" <") + option.valueName + ">";
  return name;
}

// Rows of "  name  text", the texts in one column; a name too long for it
// stands on its own line.
struct Row {
  std::string name;
  std::string text;
};

std::string Table(const std::vector<Row>& rows) {
  constexpr std::size_t WIDEST_COLUMN = 28;
  std::size_t widest = 0;
  for (const Row& row : rows) widest = std::max(widest, row.name.size());
  // Two spaces before the name and two after, with a cap. The widest command name, "winusb-inf",
  // has 10 characters, so the commands' texts start at column 14.
  const std::size_t column = std::min(2 + widest + 2, WIDEST_COLUMN);
  std::string out;
  for (const Row& row : rows) {
    out += "  " + row.name;
    // "--emulate-at <SECONDS:FILE>" has 27 characters and would need 31 columns, more than the cap
    // of 28, so its text starts on the next line at column 28.
    if (2 + row.name.size() + 2 > column) {
      out += '\n';
      out.append(column, ' ');
    } else {
      // The test above leaves at least two spaces here, so this unsigned subtraction cannot wrap
      // around.
      out.append(column - 2 - row.name.size(), ' ');
    }
    AppendWrapped(out, row.text, column);
  }
  return out;
}

constexpr char DESCRIPTION[] = "Updates the firmware of a Varnholt counting machine over USB.";
constexpr char EXIT_STATUS[] =
    "Exit status: 0 update succeeded, 1 update failed, 2 bad usage or image, 3 no machine attached (or none with "
    "the --device or --serial asked for), 124 stopped by --timeout, 130 interrupted.";
constexpr char STATION_EXIT_STATUS[] =
    "station: each machine counts by its last update; 1 when any machine's last update failed (a timeout included), "
    "interrupted or not; 130 when interrupted with no failure; 0 otherwise.";

}  // namespace

const std::vector<OptionSpec>& Options() { return OPTIONS; }

// Built on the first call and kept, so the references and pointers handed out stay valid. Its rows
// point into OPTIONS, so it must not be called before this file's constants are initialised.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = MakeCommands();
  return commands;
}

// The order of the checks decides which answer wins. Unreadable words and unknown commands are
// refused even beside --help, but help and version come before the checks on options and on the
// image, so "update --help" works without an IMAGE.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, std::int64_t nowMs) {
  CommandLine line;
  const Words words = ReadWords(arguments);
  if (!words.error.empty()) return Refuse(line, words.error);

  const CommandSpec* command = nullptr;
  if (!words.positional.empty()) {
    for (const CommandSpec& c : Commands()) {
      if (words.positional[0] == c.name) command = &c;
    }
    if (command == nullptr) return Refuse(line, "unknown command " + Quoted(words.positional[0]));
    // Set before the help test, so that a help request carries the command it is about.
    line.command = command->name;
  }
  // Help wins when --version is given too.
  if (IsGiven(words, HELP)) {
    line.request = Request::Help;
    return line;
  }
  if (IsGiven(words, VERSION)) {
    line.request = Request::Version;
    return line;
  }
  if (command == nullptr) return Refuse(line, "no command given");

  // An option the command does not take would otherwise be ignored in silence.
  for (const Given& g : words.given) {
    if (!Accepts(*command, *g.option)) {
      return Refuse(line, g.spelled + " does not apply to " + command->name + "; see '" + PROGRAM + " " +
                              command->name + " --help'");
    }
  }
  // Only update takes both, so for the other commands the check above has already refused at least
  // one of them.
  if (IsGiven(words, QUIET) && IsGiven(words, VERBOSE)) {
    return Refuse(line, "--quiet and --verbose cannot be used together");
  }
  const bool takesImage = command->argument[0] != '\0';
  // The command itself is counted: "update a.bin" is 2 words and "list" is 1, so both a missing
  // and a surplus word are refused.
  if (words.positional.size() != (takesImage ? 2u : 1u)) {
    return Refuse(line, std::string(command->name) + (takesImage ? " takes one IMAGE" : " takes no arguments"));
  }
  // Set ahead of the value checks; a bad value still turns it into Usage, because ReadValues goes
  // through Refuse.
  line.request = Request::Run;
  return ReadValues(std::move(line), words, nowMs);
}

std::string GeneralHelp() {
  std::string out = std::string("Usage: ") + PROGRAM + " [-h] [-V] COMMAND [OPTIONS] [IMAGE]\n";
  AppendWrapped(out, DESCRIPTION, 0);
  out += "\nCommands (`" + std::string(PROGRAM) + " COMMAND --help` shows each one's options):\n";
  std::vector<Row> rows;
  for (const CommandSpec& c : Commands()) rows.push_back({c.name, c.brief});
  out += Table(rows);
  out += '\n';
  AppendWrapped(out, EXIT_STATUS, 0);
  AppendWrapped(out, STATION_EXIT_STATUS, 0);
  out += "\nOptions:\n";
  // Just these two are listed, because they are the ones that work without a command.
  out += Table({{OptionName(HELP), HELP.help}, {OptionName(VERSION), VERSION.help}});
  return out;
}

// Returns an empty text for a name that is not in the table, so the caller can tell that there is
// no such command.
std::string CommandHelp(std::string_view name) {
  const auto command = std::find_if(Commands().begin(), Commands().end(),
                                    [&](const CommandSpec& c) { return name == c.name; });
  if (command == Commands().end()) return "";
  std::string out = std::string("Usage: ") + PROGRAM + " " + command->name + " [OPTIONS]";
  if (command->argument[0] != '\0') out += std::string(" ") + command->argument;
  out += '\n';
  AppendWrapped(out, command->summary, 0);
  out += "\nOptions:\n";
  std::vector<Row> rows;
  // The command's own wording comes first, and the option's general text fills in where there is
  // none.
  for (const CommandOption& o : command->options) rows.push_back({OptionName(*o.option), o.help ? o.help : o.option->help});
  out += Table(rows);
  if (command->argument[0] != '\0') out += "\nArguments:\n" + Table({{command->argument, "the firmware image file"}});
  return out;
}

// Trims white space at both ends, then looks for a wrong character before it checks the length, so
// a typing slip is reported by its place and not as a wrong count. Text that is only white space
// becomes empty and is reported as 0 digits.
Sha256Argument ParseExpectedSha256(const std::string& text) {
  const std::size_t first = text.find_first_not_of(WHITE_SPACE);
  const std::string value = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < value.size(); ++characters) {
    std::size_t length = 1;
    if (!IsHexDigit(value[at])) {
      // Counted from 1 and after the trimming: in "12g4" the loop stops with characters at 2 and
      // names character 3, 'g'.
      return {"", "--expect-sha256 wants 64 hex digits; character " + std::to_string(characters + 1) + " (" +
                      Describe(value, at, length) + ") is not one"};
    }
    at += length;
  }
  // Reached only when each character is a hex digit, so the count is exactly the number of digits.
  if (characters != SHA256_HEX_DIGITS) {
    return {"", "--expect-sha256 wants 64 hex digits, got " + std::to_string(characters)};
  }
  std::string hex = value;
  // Upper and lower case are the same digest, so the result is brought to one form.
  for (char& c : hex) c = Lower(c);
  return {hex, ""};
}

TimeoutArgument ParseTimeoutSeconds(std::string_view text) {
  // Read as a double, so "2.5" and "1e3" are accepted. "inf" converts too, but fails the upper
  // bound below.
  const std::optional<double> seconds = WholeNumber<double>(text);
  // Written so that NaN fails too.
  if (seconds && *seconds > 0 && *seconds <= TIME_LIMIT_MAX_SECONDS) return {*seconds, ""};
  char limit[32];
  // Prints the limit from the constant itself, without decimals, so the message follows if the
  // limit is changed.
  std::snprintf(limit, sizeof limit, "%.0f", TIME_LIMIT_MAX_SECONDS);
  return {0, "--timeout wants a number of seconds above 0 and at most a year (" + std::string(limit) + "), not '" +
                 std::string(text) + "'"};
}

}  // namespace varnholt::cli
