// Parsing of varnholt-emulator's options. Machine options are collected
// first and applied once the number of machines is known, so that their
// order on the command line does not matter.
#include "emulator/machine/runner_options.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace varnholt::emulator {

namespace {

// Turns the command line into a RunnerOptions, or into one sentence saying what is wrong with it.
// Parse walks the arguments once: settings of the run are stored directly, while machine options
// become closures paired with the --for target in force at that point. After the loop it settles
// help, import and replay, sizes the machine list and runs the closures over it in command-line
// order, so that a later option overrides an earlier one. The parsing helpers report bad input by
// throwing UsageError, which ParseRunnerOptions turns into the error text.
constexpr std::uint16_t DEFAULT_UNEXPECTED_CODE = 0x82;
constexpr std::size_t MAX_MACHINES = 100;
// One day, 86400 seconds. The bound also keeps the conversion to milliseconds in ParseSeconds far
// inside the range of long long.
constexpr double MAX_PLUG_AT_SECONDS = 24 * 60 * 60;

// Read from a default MachineBehaviour, so the texts are not spelled out a second time in the
// parser. The static copy lives until the program ends, so MessagesEdit may hold a reference to
// it.
const std::vector<std::string>& DefaultMessages() {
  static const std::vector<std::string> texts = MachineBehaviour{}.finishMessages;
  return texts;
}

// Carries the whole sentence for the user. ParseRunnerOptions catches this type alone; any other
// exception, such as a failed allocation, goes on to its caller.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict: the whole text must be one number that fits the type. For an unsigned type from_chars
// takes no sign, so "-1" and "+1" are refused, as are "12x" (ptr stops before end) and a value too
// large (ec is set).
template <typename Number>
Number ParseNumber(const std::string& text, const std::string& option, int base = 10) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw UsageError(option + " wants a number, not \"" + text + "\"");
  return value;
}

// The prefix has to go first, since from_chars does not accept "0x" even in base 16. Both "0x04b8"
// and "4b8" pass; a bare "0x" leaves an empty text, which ParseNumber refuses.
std::uint16_t ParseHex16(std::string text, const std::string& option) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
  if (text.size() > 4) throw UsageError(option + " wants at most four hex digits, not \"" + text + "\"");
  return ParseNumber<std::uint16_t>(text, option, 16);
}

// Takes two digits at a time: "0aff" gives the bytes 0x0a and 0xff. A leading "0x" is refused
// here, because that pair is empty once ParseHex16 has taken it for a prefix.
std::vector<std::uint8_t> ParseHexBytes(const std::string& text, const std::string& option) {
  if (text.empty() || text.size() % 2 != 0) throw UsageError(option + " wants pairs of hex digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(ParseHex16(text.substr(i, 2), option)));
  return bytes;
}

// "N[:cancel|deadline]": a frame number and how its late transfer reaches the host.
std::pair<std::size_t, LateReply> ParseLateFrame(const std::string& value, const std::string& option) {
  const std::size_t colon = value.find(':');
  // Without a colon, find gives npos and substr(0, npos) is the whole text, so "5" and "5:cancel"
  // mean the same. The other options with an optional part after a colon rely on this too.
  const auto n = ParseNumber<std::size_t>(value.substr(0, colon), option);
  const std::string how = colon == std::string::npos ? "cancel" : value.substr(colon + 1);
  if (how != "cancel" && how != "deadline") throw UsageError(option + " N[:cancel|deadline]");
  return {n, how == "cancel" ? LateReply::CarriedByCancel : LateReply::CompletedAtDeadline};
}

// Seconds, fractions allowed, to whole milliseconds.
std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& option) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  // The fixed format knows no exponent: for "1e3" parsing stops at the "e", ptr is not at the end
  // and the text is refused.
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end) throw UsageError(option + " wants seconds, not \"" + text + "\"");
  // Written as a negated range so that NaN, which fails both comparisons, is refused along with
  // negative and too large values.
  if (!(seconds >= 0 && seconds <= MAX_PLUG_AT_SECONDS))
    throw UsageError(option + " wants seconds from 0 to " + std::to_string(static_cast<int>(MAX_PLUG_AT_SECONDS)));
  // Adding a half rounds to the nearest millisecond: "1.5" becomes 1500, "0.0004" becomes 0 and
  // "0.0006" becomes 1.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::string NoSuchMachine(std::size_t which, std::size_t count) {
  return "--for " + std::to_string(which) + ": there are only " + std::to_string(count) + " machines";
}

using MachineEdit = std::function<void(MachineConfig&)>;

// A change waiting for the machine list to exist. The target is copied from --for when the option
// is read, so a later --for does not move it.
struct PendingEdit {
  std::optional<std::size_t> target;  // nullopt: every machine
  MachineEdit edit;
};

// What --messages and --message said for one target. The two may come in either order, which is
// why they are combined in MessagesEdit and not as they are read.
struct MessageSettings {
  std::optional<std::size_t> count;
  std::vector<std::string> texts;
};

// An option that takes a value and edits the machines it targets.
std::optional<MachineEdit> MachineOption(const std::string& name, const std::string& value) {
  // The value is checked now but the closure runs after the loop, so each lambda captures what it
  // needs by copy. A malformed value is thus reported even when there are no machines to apply it
  // to.
  if (name == "--location") return [value](MachineConfig& m) { m.location = value; };
  if (name == "--product") return [value](MachineConfig& m) { m.product = value; };
  if (name == "--serial") return [value](MachineConfig& m) { m.serial = value; };
  if (name == "--vid-pid") {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) throw UsageError("--vid-pid wants VVVV:PPPP");
    const std::uint16_t vid = ParseHex16(value.substr(0, colon), name);
    const std::uint16_t pid = ParseHex16(value.substr(colon + 1), name);
    return [vid, pid](MachineConfig& m) {
      m.vendorId = vid;
      m.productId = pid;
    };
  }
  if (name == "--latency") {
    // MS, or MIN-MAX for a latency drawn anew for every frame.
    const std::size_t dash = value.find('-');
    // In "5-20" the part before the dash is the minimum. "-5" has nothing before the dash and "5-"
    // nothing after it, and ParseNumber refuses both for being empty.
    const auto ms = std::chrono::milliseconds(ParseNumber<unsigned>(value.substr(0, dash), name));
    std::optional<std::chrono::milliseconds> max;
    if (dash != std::string::npos) max = std::chrono::milliseconds(ParseNumber<unsigned>(value.substr(dash + 1), name));
    if (max && *max < ms) throw UsageError("--latency MIN-MAX wants MIN <= MAX");
    // Both fields are written even when no maximum was given, so a later "--latency 10" also
    // clears the range set by an earlier "--latency 5-20".
    return [ms, max](MachineConfig& m) {
      m.behaviour.replyLatency = ms;
      m.behaviour.replyLatencyMax = max;
    };
  }
  if (name == "--late-reply-at") {
    const auto [n, late] = ParseLateFrame(value, name);
    // Keyed by frame number, so the option can be repeated for different frames; for the same
    // frame the later one replaces the earlier.
    return [n, late](MachineConfig& m) { m.behaviour.lateReplies[n] = late; };
  }
  if (name == "--late-ack-at") {
    const auto [n, late] = ParseLateFrame(value, name);
    return [n, late](MachineConfig& m) { m.behaviour.lateAcks[n] = late; };
  }
  if (name == "--reap-errors-from") {
    const std::size_t colon = value.find(':');
    const auto n = ParseNumber<std::size_t>(value.substr(0, colon), name);
    // SIZE_MAX stands for a failure without end, which is what the usage text promises when COUNT
    // is left out.
    const std::size_t count =
        colon == std::string::npos ? SIZE_MAX : ParseNumber<std::size_t>(value.substr(colon + 1), name);
    return [n, count](MachineConfig& m) {
      m.behaviour.reapErrorsFromFrame = n;
      m.behaviour.reapErrorCount = count;
    };
  }
  if (name == "--stall-at") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.stallAtFrame = n; };
  }
  if (name == "--message-interval") {
    const auto ms = std::chrono::milliseconds(ParseNumber<unsigned>(value, name));
    return [ms](MachineConfig& m) { m.behaviour.messageInterval = ms; };
  }
  if (name == "--retry-at") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.retryFrames.insert(n); };
  }
  if (name == "--silent-from") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.silentFromFrame = n; };
  }
  if (name == "--unplug-at") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.unplugAtFrame = n; };
  }
  if (name == "--unplug-after-messages") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.unplugAfterMessages = n; };
  }
  if (name == "--garbage") {
    const std::vector<std::uint8_t> bytes = ParseHexBytes(value, name);
    // Only the bytes are set here; --garbage-at adds the frame numbers to a field of its own, so
    // the two options can be given in either order.
    return [bytes](MachineConfig& m) { m.behaviour.garbage = bytes; };
  }
  if (name == "--garbage-at") {
    const auto n = ParseNumber<std::size_t>(value, name);
    return [n](MachineConfig& m) { m.behaviour.garbageFrames.insert(n); };
  }
  if (name == "--unexpected-at") {
    const std::size_t colon = value.find(':');
    const auto n = ParseNumber<std::size_t>(value.substr(0, colon), name);
    const std::uint16_t code =
        colon == std::string::npos ? DEFAULT_UNEXPECTED_CODE : ParseHex16(value.substr(colon + 1), name);
    return [n, code](MachineConfig& m) { m.behaviour.unexpectedCodes[n] = code; };
  }
  // No match means the name is unknown. Parse makes the error of it, after the value has already
  // been taken.
  return std::nullopt;
}

// The options that take no value. Parse has to ask here before MachineOption, since the call to
// that one consumes the next argument; an option moved between the two functions changes how the
// command line is split.
std::optional<MachineEdit> MachineFlag(const std::string& name) {
  if (name == "--refuse-out") return [](MachineConfig& m) { m.behaviour.outNeverAccepted = true; };
  if (name == "--refuse-claim") return [](MachineConfig& m) { m.behaviour.refuseClaim = true; };
  if (name == "--deny-open") return [](MachineConfig& m) { m.behaviour.denyOpen = true; };
  if (name == "--no-done") return [](MachineConfig& m) { m.behaviour.doneAfterMessages = false; };
  if (name == "--unplug-when-done") return [](MachineConfig& m) { m.behaviour.unplugWhenDone = true; };
  return std::nullopt;
}

// Messages are settled per target once all options are read: a count alone
// cycles through the texts, texts alone set the count.
MachineEdit MessagesEdit(const MessageSettings& settings) {
  return [settings](MachineConfig& m) {
    // Settings are not merged between targets. With texts given for all machines and only a count
    // for machine 1, machine 1 cycles through the default texts, not through those given for all.
    const std::vector<std::string>& texts = settings.texts.empty() ? DefaultMessages() : settings.texts;
    const std::size_t count = settings.count.value_or(texts.size());
    m.behaviour.finishMessages.clear();
    // The list was cleared first, so this replaces what the machine had. With a count of 5 and the
    // texts A and B it becomes A, B, A, B, A; a count below the number of texts drops the rest,
    // and 0 leaves no messages.
    for (std::size_t i = 0; i < count; ++i) m.behaviour.finishMessages.push_back(texts[i % texts.size()]);
  };
}

// Throws UsageError at the first mistake found. Help and import return early with an empty machine
// list; on the other successful paths machines and plugAt have the same length, machineCount.
RunnerOptions Parse(const std::vector<std::string>& args, bool wantProgram) {
  RunnerOptions options;
  std::size_t machineCount = 1;
  std::optional<std::size_t> target;
  std::vector<PendingEdit> edits;
  // The key is the --for target, with nullopt for all machines. An empty optional sorts before
  // every number, so the settings for all come first when the map is walked below.
  std::map<std::optional<std::size_t>, MessageSettings> messages;
  std::vector<std::pair<std::optional<std::size_t>, std::chrono::milliseconds>> plugAt;
  bool replayOnly = false;

  std::size_t i = 0;
  // Steps i onto the value, so the loop's own ++i then moves on to the next option. Whatever comes
  // next is taken as the value, even if it looks like an option: in "--product --verbose" the
  // product is "--verbose".
  auto value = [&](const std::string& name) -> const std::string& {
    if (i + 1 >= args.size()) throw UsageError(name + " wants a value");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Skips the separator itself, so that a program whose name begins with a dash can still be
    // given.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("-", 0) != 0) break;  // the program starts here
    if (arg == "--help" || arg == "-h") {
      // The loop goes on after --help, so a mistake further along is still reported as an error.
      options.help = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--machines") {
      machineCount = ParseNumber<std::size_t>(value(arg), arg);
      if (machineCount > MAX_MACHINES) throw UsageError("--machines: at most " + std::to_string(MAX_MACHINES));
    } else if (arg == "--decoy") {
      const std::string& kind = value(arg);
      if (kind == "mass-storage") {
        options.decoys.push_back(MassStorageDecoy());
      } else if (kind == "two-endpoint") {
        options.decoys.push_back(TwoEndpointVendorDecoy());
      } else {
        throw UsageError("--decoy wants mass-storage or two-endpoint, not \"" + kind + "\"");
      }
    } else if (arg == "--for") {
      const std::string& which = value(arg);
      // Holds for the machine options that follow until the next --for. The number is not checked
      // here, because --machines may still come; that happens when the edits are applied.
      target = which == "all" ? std::nullopt : std::optional<std::size_t>(ParseNumber<std::size_t>(which, arg));
    } else if (arg == "--messages") {
      messages[target].count = ParseNumber<std::size_t>(value(arg), arg);
    } else if (arg == "--message") {
      messages[target].texts.push_back(value(arg));
    } else if (arg == "--plug-at") {
      plugAt.emplace_back(target, ParseSeconds(value(arg), arg));
    } else if (arg == "--record-frames") {
      options.recordFrames = value(arg);
    } else if (arg == "--record-image") {
      options.recordImage = value(arg);
      // The machine is fixed by the --for in force at this point, so --for 2 must come before
      // --record-image to choose machine 2. With no --for, or "all", it is machine 0.
      options.imageMachine = target.value_or(0);
    } else if (arg == "--import-usbmon") {
      options.importUsbmon = value(arg);
    } else if (arg == "--device") {
      options.importDevice = value(arg);
    } else if (arg == "-o" || arg == "--output") {
      options.importOutput = value(arg);
    } else if (arg == "--record-summary") {
      options.recordSummary = value(arg);
    } else if (arg == "--replay") {
      options.replay = value(arg);
      // A flag of its own, so that the checks below depend on the option having been given and not
      // on the text of its value.
      replayOnly = true;
    } else if (arg == "--replay-image") {
      options.replayImage = value(arg);
    } else if (arg == "--speed") {
      const std::string& text = value(arg);
      char* end = nullptr;
      options.replaySpeed = std::strtod(text.c_str(), &end);
      // The end pointer shows whether the whole text was read. The negated comparison refuses NaN
      // together with zero and negative factors, and the upper limit refuses infinity.
      if (text.empty() || end != text.c_str() + text.size() || !(options.replaySpeed > 0) || options.replaySpeed > 1000)
        throw UsageError("--speed wants a factor above 0 and at most 1000, not \"" + text + "\"");
    } else if (std::optional<MachineEdit> flag = MachineFlag(arg)) {
      edits.push_back({target, std::move(*flag)});
    } else if (arg.size() > 2 && arg[1] == '-') {
      // Limited to names with two dashes, so an unknown short option is reported without taking a
      // value. An unknown long one as the last argument is reported as wanting a value, since
      // value runs before the name is looked up.
      std::optional<MachineEdit> edit = MachineOption(arg, value(arg));
      if (!edit) throw UsageError("unknown option " + arg);
      edits.push_back({target, std::move(*edit)});
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  // Everything from i on is the program and its arguments, untouched. If the options used up all
  // the arguments, i equals args.size() and the program is empty.
  options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  // Comes before the checks below, so that --help works without a program.
  if (options.help) return options;
  if (!options.importUsbmon.empty()) {
    if (options.importDevice.empty() || options.importOutput.empty())
      throw UsageError("--import-usbmon CAPTURE wants --device and -o OUT");
    if (!options.program.empty()) throw UsageError("--import-usbmon runs no program");
    // Nothing is emulated on this path, so the machine list stays empty and the checks further
    // down are not made.
    return options;
  }
  if (!options.importDevice.empty() || !options.importOutput.empty())
    throw UsageError("--device and -o belong to --import-usbmon");
  if (wantProgram && options.program.empty()) throw UsageError("no program to run; put it after --");

  // Has to stand before the messages are added to edits and before the machines are built. A
  // machine count of 1 is required because SetUpReplay overwrites the machine at index 0 with the
  // recorded one.
  if (replayOnly && (machineCount != 1 || !edits.empty() || !messages.empty() || !plugAt.empty()))
    throw UsageError("--replay plays the recorded machine as it was: it takes no other machine options");
  if (!replayOnly && (!options.replayImage.empty() || options.replaySpeed != 1.0))
    throw UsageError("--replay-image and --speed go with --replay");
  // Added after all other edits, and with the settings for all machines first. A count given for
  // machine 1 therefore wins over one given for all, wherever the two stood on the command line.
  for (auto& [which, settings] : messages) edits.push_back({which, MessagesEdit(settings)});
  options.machines.resize(machineCount);
  // Runs in command-line order: "--for 1 --latency 5 --for all --latency 9" leaves machine 1 at 9.
  // With no machines, edits for all do nothing, but one with a number is an error.
  for (const PendingEdit& e : edits) {
    if (e.target && *e.target >= machineCount) throw UsageError(NoSuchMachine(*e.target, machineCount));
    for (std::size_t m = 0; m < machineCount; ++m) {
      if (!e.target || *e.target == m) e.edit(options.machines[m]);
    }
  }
  // One entry per machine, empty for those present from the start. As with the edits, the last
  // --plug-at that covers a machine counts.
  options.plugAt.resize(machineCount);
  for (const auto& [which, after] : plugAt) {
    if (which && *which >= machineCount) throw UsageError(NoSuchMachine(*which, machineCount));
    for (std::size_t m = 0; m < machineCount; ++m) {
      if (!which || *which == m) options.plugAt[m] = after;
    }
  }
  // Machines may take turns at one place: one that comes late waits for it to be free.
  for (std::size_t m = 1; m < machineCount; ++m) {
    // Compares each pair of machines once. Only two that are both there from the start clash; an
    // empty location is chosen at plug-in and cannot. Even "--plug-at 0" counts as late, because
    // the test is whether a time was given, not how long it is.
    for (std::size_t k = 0; k < m; ++k) {
      const std::string& location = options.machines[m].location;
      if (!location.empty() && location == options.machines[k].location && !options.plugAt[m] &&
          !options.plugAt[k])
        throw UsageError("--location: two machines cannot share " + location);
    }
  }
  // Also refuses --record-image with --machines 0, where imageMachine is 0 and no machine has that
  // index.
  if (!options.recordImage.empty() && options.imageMachine >= machineCount)
    throw UsageError("--record-image: there is no machine " + std::to_string(options.imageMachine));
  return options;
}

}  // namespace

// The way in for callers. After a mistake the options are left at their defaults, since Parse
// throws before the assignment, so callers must look at error first.
ParsedRunnerOptions ParseRunnerOptions(const std::vector<std::string>& args, bool wantProgram) {
  ParsedRunnerOptions parsed;
  try {
    parsed.options = Parse(args, wantProgram);
  } catch (const UsageError& e) {
    parsed.error = e.what();
  }
  return parsed;
}

// A raw string, printed with its line breaks as they stand. The defaults and exit codes in it are
// typed by hand, so a change to DEFAULT_UNEXPECTED_CODE, to the default messages or to the
// RUNNER_EXIT constants has to be made here as well.
std::string RunnerUsage() {
  return R"(Usage: varnholt-emulator [OPTIONS] [--] PROGRAM [ARGS...]
Runs PROGRAM beside emulated counting machines on an emulated USB bus (umockdev)
and exits with its status.

Bus:
  --machines N            number of machines, 0 or more (default 1)
  --decoy KIND            add a device that is no machine: mass-storage or
                          two-endpoint (vendor-specific, two endpoints); repeatable

Machine options apply to every machine, or to the one chosen with --for:
  --for M|all             the machine options that follow apply to machine M
                          (counted from 0 in the order given, whenever they are
                          plugged in) or to all (default)
  --plug-at SECONDS       plug the machine in SECONDS (fractions allowed) after
                          PROGRAM starts, not before it; one whose location is
                          taken then is plugged in as soon as that is free
  --location LOC          USB location, e.g. 1-2 or 1-2.3 (default: next free
                          port when it is plugged in); machines plugged in at
                          different times may share one
  --product NAME          product string; "" for none
  --serial TEXT           serial number string (default: none)
  --vid-pid VVVV:PPPP     vendor and product id, in hex
  --latency MS[-MAX]      each reply becomes readable MS ms after its frame; with
                          MAX, a latency drawn from MS..MAX for every frame
  --stall-at N            halt the reply endpoint instead of answering frame N
  --late-reply-at N[:cancel|deadline]  the reply to frame N arrives as the read
                          waiting for it is cancelled, and comes back in it
                          (cancel, default) or completed just before (deadline)
  --late-ack-at N[:cancel|deadline]  frame N is taken only as the host cancels
                          its send, which comes back cancelled with the whole
                          frame gone out (cancel, default) or completed (deadline)
  --reap-errors-from N[:COUNT]  once frame N has arrived, the host's reaping of
                          its transfers fails with EIO, COUNT times (default:
                          for good)
  --retry-at N            answer RETRY to frame N (frames count from 0); repeatable
  --silent-from N         no reply to frame N or to any later frame
  --garbage HEX           send these bytes in front of every reply...
  --garbage-at N          ...or only in front of the reply to frame N; repeatable
  --unexpected-at N[:CODE]  answer CODE (hex, default 82) instead of ACK to frame N
  --unplug-at N           the machine is unplugged as frame N arrives
  --unplug-after-messages K
                          the machine is unplugged once it has sent K of the
                          messages that follow the end frame
  --refuse-out            OUT transfers are never accepted
  --refuse-claim          the interface claim fails: another program holds it
  --deny-open             opening the device node fails: permission denied
  --messages K            K MESSAGE replies after the end frame (default 3)
  --message TEXT          the texts of those replies, in order; repeatable
                          (default "Erasing", "Programming", "Verifying")
  --message-interval MS   time between the replies after the end frame
  --no-done               no DONE reply after the messages
  --unplug-when-done      the machine is unplugged once its DONE has been read

Playing back a recording (varnholt-updater's, see src/recording/README.md):
  --replay FILE           one machine, the recorded one: its place, ids,
                          product and serial; it expects the recorded frames in
                          order and answers each as recorded, after the
                          recorded delays. At the first frame that differs it
                          falls silent; the verdict goes to stderr and
                          --record-summary, and the exit status is 120
  --replay-image IMAGE    the recorded image: data frames are then compared
                          byte for byte, not by CRC-32 alone
  --speed X               divide the recorded delays by X

Records, written when PROGRAM has ended:
  --record-frames PATH    every frame each machine received, one per line:
                          LOCATION INDEX HEX-BYTES, in the order the machines
                          were plugged in, those that left included
  --record-image PATH     the image machine 0 (or the --for machine) reassembled
                          from the data frames it acknowledged, as raw bytes;
                          empty when it was never plugged in
  --record-summary PATH   what every device that was plugged in saw, and
                          whether it still is, as JSON

Import, instead of emulating:
  --import-usbmon CAPTURE --device DEVICE -o OUT
                          make a usbmon capture (pcap or pcapng, from tcpdump or
                          Wireshark on usbmonN) of an update into a recording
                          OUT (.jsonl.gz) that plays back like the tool's own.
                          DEVICE is the machine's place, BUS-PORT (1-2, 3-1.4),
                          which the capture must show it being enumerated at;
                          or BUS:DEVNUM (1:5, as lsusb shows it); or both,
                          BUS-PORT:DEVNUM (1-2:5), for a capture that began
                          after the machine was plugged in

Other:
  --verbose               log what the machines receive and answer on stderr
  --help                  show this text

Exit status: PROGRAM's; 120 when a --replay recording was not talked as
recorded; 128+N when it was killed by signal N; 125 when the
emulation could not be set up or a record not written; 127 when PROGRAM could
not be started.
)";
}

}  // namespace varnholt::emulator
