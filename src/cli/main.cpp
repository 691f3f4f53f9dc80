// varnholt-updater-cli: the updater without a window, for scripts, production
// lines and terminals.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "link/machine_rule.h"
#include "text/outside_text.h"

namespace {

constexpr char PROGRAM[] = "varnholt-updater-cli";

constexpr char DESCRIPTION[] =
    "Updates the firmware of a Varnholt counting machine over USB.\n"
    "\n"
    "Commands (`varnholt-updater-cli COMMAND --help` shows each one's options):\n"
    "  list        list the attached machines\n"
    "  info        show an image's length, model and SHA-256\n"
    "  update      send an image to the first machine that answers\n"
    "  station     send an image to every machine that is plugged in, many at once\n"
    "  history     show the updates made from this account\n"
    "  udev-rule   print (or install) a udev rule that lets the logged-in user\n"
    "              reach the attached machines\n"
    "\n"
    "Exit status: 0 update succeeded, 1 update failed, 2 bad usage or image,\n"
    "3 no machine attached (or none with the --device or --serial asked for),\n"
    "124 stopped by --timeout, 130 interrupted.\n"
    "station: each machine counts by its last update; 1 when any machine's last\n"
    "update failed (a timeout included), interrupted or not; 130 when interrupted\n"
    "with no failure; 0 otherwise.";

struct Options {
  QCommandLineOption help{{"h", "help"}, "Show this help (after a command: that command's help)."};
  QCommandLineOption version{{"V", "version"}, "Show the version."};
  QCommandLineOption verbose{{"v", "verbose"}, "Trace every frame sent and every reply received on stderr."};
  QCommandLineOption quiet{{"q", "quiet"}, "Print only errors and the result."};
  QCommandLineOption json{"json", "One JSON object per line on stdout instead of text."};
  QCommandLineOption device{"device", "Use only the machine at BUS-PORT, as `list` prints it.", "BUS-PORT"};
  QCommandLineOption serial{"serial", "Use only the machine with serial number SN, as `list` prints it.", "SN"};
  QCommandLineOption timeout{"timeout",
                             "update: stop after SECONDS (after the current step), release the machine and exit 124. "
                             "station: each machine's update fails `timeout` SECONDS after its first open. At most a "
                             "year.",
                             "SECONDS"};
  QCommandLineOption expectSha256{
      "expect-sha256", "Refuse (exit 2, nothing sent) an image whose SHA-256 is not HEX.", "HEX"};
  QCommandLineOption record{
      "record", "Keep this update's recording in FILE instead of the recordings folder.", "FILE"};
  QCommandLineOption all{"all", "Every USB device, with why it is not a machine."};
  QCommandLineOption install{"install", "Write the rule and reload udev (root)."};
  QCommandLineOption maxParallel{"max-parallel", "Update at most N machines at once (default: no limit).", "N"};
  QCommandLineOption again{"again", "Also update machines whose serial number already has this image."};
  QCommandLineOption count{
      "count", "End once N machines have ended an update, passed or failed, each counted once; no more is started.",
      "N"};
};

struct Command {
  const char* name;
  const char* arguments;  // for the usage line, e.g. "IMAGE"
  const char* summary;
  std::vector<const QCommandLineOption*> options;
};

std::vector<Command> Commands(const Options& o) {
  return {
      {"list", "", "Lists the attached machines: index, BUS-PORT, VID:PID, name and serial number.",
       {&o.all, &o.device, &o.serial, &o.json}},
      {"info", "IMAGE", "Shows an image's length, model and SHA-256.", {&o.json}},
      {"update", "IMAGE", "Sends IMAGE to the first machine that answers, and records the update in the history.",
       {&o.device, &o.serial, &o.expectSha256, &o.timeout, &o.record, &o.json, &o.quiet, &o.verbose}},
      {"station", "IMAGE",
       "Sends IMAGE to every machine that is plugged in, many at once, each once; Ctrl-C once starts no more, "
       "twice stops the running updates.",
       {&o.expectSha256, &o.maxParallel, &o.again, &o.count, &o.timeout, &o.json, &o.quiet}},
      {"history", "", "Shows the updates made from this account, oldest first.", {&o.json}},
      {"udev-rule", "", "Prints a udev rule that lets the logged-in user reach the attached machines.",
       {&o.install}},
  };
}

// The message may quote the arguments, which can hold anything.
int Usage(const QString& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, varnholt::ForTerminal(message.toStdString()).c_str(),
               PROGRAM);
  return varnholt::cli::EXIT_USAGE;
}

// Qt's usage line starts with the path the program was run by; ours names it.
void PrintHelp(QCommandLineParser& parser, const QString& usage) {
  QString text = parser.helpText();
  const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
  text.replace(0, lineEnd, QStringLiteral("Usage: ") + usage);
  std::fputs(text.toLocal8Bit().constData(), stdout);
}

void ShowGeneralHelp(const Options& o) {
  QCommandLineParser parser;
  parser.setApplicationDescription(DESCRIPTION);
  parser.addOptions({o.help, o.version});
  parser.addPositionalArgument("command", "list, info, update, station, history or udev-rule");
  PrintHelp(parser, QString("%1 [-h] [-V] COMMAND [OPTIONS] [IMAGE]").arg(PROGRAM));
}

void ShowCommandHelp(const Command& c, const Options& o) {
  QCommandLineParser parser;
  parser.setApplicationDescription(c.summary);
  parser.addOption(o.help);
  for (const QCommandLineOption* option : c.options) parser.addOption(*option);
  if (c.arguments[0] != '\0') parser.addPositionalArgument(c.arguments, "the firmware image file");
  QString usage = QString("%1 %2 [OPTIONS]").arg(PROGRAM, c.name);
  if (c.arguments[0] != '\0') usage += QString(" ") + c.arguments;
  PrintHelp(parser, usage);
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace varnholt::cli;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(PROGRAM);
  QCoreApplication::setApplicationVersion(VARNHOLT_VERSION);

  const Options o;
  const std::vector<Command> commands = Commands(o);
  QCommandLineParser parser;
  const QList<QCommandLineOption> everyOption = {o.help,   o.version,      o.verbose, o.quiet,  o.json,  o.device,
                                                o.serial, o.timeout,      o.expectSha256, o.all, o.install,
                                                o.maxParallel, o.again, o.count, o.record};
  parser.addOptions(everyOption);
  if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());

  const QStringList args = parser.positionalArguments();
  const Command* command = nullptr;
  if (!args.isEmpty()) {
    for (const Command& c : commands) {
      if (args.first() == QLatin1String(c.name)) command = &c;
    }
    if (command == nullptr) return Usage(QString("unknown command '%1'").arg(args.first()));
  }
  if (parser.isSet(o.help)) {
    command ? ShowCommandHelp(*command, o) : ShowGeneralHelp(o);
    return EXIT_UPDATE_SUCCESS;
  }
  if (parser.isSet(o.version)) {
    std::printf("%s %s\n", PROGRAM, VARNHOLT_VERSION);
    return EXIT_UPDATE_SUCCESS;
  }
  if (command == nullptr) return Usage("no command given");

  // An option the command does not take would otherwise be ignored in silence.
  for (const QString& name : parser.optionNames()) {
    bool taken = false;
    for (const QCommandLineOption* option : command->options) taken = taken || option->names().contains(name);
    if (!taken) {
      return Usage(QString("%1%2 does not apply to %3; see '%4 %3 --help'")
                       .arg(name.size() == 1 ? "-" : "--", name, command->name, PROGRAM));
    }
  }
  if (parser.isSet(o.quiet) && parser.isSet(o.verbose)) return Usage("--quiet and --verbose cannot be used together");

  const QString name = command->name;
  const bool json = parser.isSet(o.json);
  const std::string device = parser.value(o.device).toStdString();
  if (parser.isSet(o.device) && !varnholt::IsValidLocation(device)) {
    return Usage(QString("--device wants BUS-PORT as `list` prints it, e.g. 1-2 or 3-1.4, not '%1'")
                     .arg(parser.value(o.device)));
  }
  const std::string serial = parser.value(o.serial).toStdString();
  if (parser.isSet(o.serial) && serial.empty()) return Usage("--serial wants the serial number `list` prints");

  const qsizetype wanted = command->arguments[0] != '\0' ? 2 : 1;
  if (args.size() != wanted) {
    return Usage(wanted == 2 ? QString("%1 takes one IMAGE").arg(name) : QString("%1 takes no arguments").arg(name));
  }
  if (name == "list") return RunList(parser.isSet(o.all), device, serial, json);
  if (name == "history") return RunHistory(HistoryOptions{json, {}, false, {}});
  if (name == "udev-rule") return RunUdevRule(UdevRuleOptions{parser.isSet(o.install), {}});

  // A file name is bytes, which need not be UTF-8: open it as given.
  QStringList valueOptions;
  for (const QCommandLineOption& option : everyOption) {
    if (!option.valueName().isEmpty()) valueOptions += option.names();
  }
  const std::string imagePath =
      RawPositionalArguments(std::vector<std::string>(argv + 1, argv + argc), valueOptions, args).at(1);
  if (name == "info") return RunInfo(imagePath, json);

  std::string expectSha256;
  if (parser.isSet(o.expectSha256)) {
    const Sha256Argument expected = ParseExpectedSha256(parser.value(o.expectSha256).toStdString());
    if (!expected.error.empty()) return Usage(QString::fromStdString(expected.error));
    expectSha256 = expected.hex;
  }
  double timeoutSeconds = 0;
  if (parser.isSet(o.timeout)) {
    const TimeoutArgument timeout = ParseTimeoutSeconds(parser.value(o.timeout));
    if (!timeout.error.empty()) return Usage(QString::fromStdString(timeout.error));
    timeoutSeconds = timeout.seconds;
  }
  if (name == "station") {
    StationCommandOptions station{imagePath, expectSha256, 0, parser.isSet(o.again), 0, json, parser.isSet(o.quiet),
                                  timeoutSeconds};
    for (auto [option, target] : {std::pair{&o.maxParallel, &station.maxParallel}, std::pair{&o.count, &station.count}}) {
      if (!parser.isSet(*option)) continue;
      bool ok = false;
      *target = parser.value(*option).toUInt(&ok);
      if (!ok || *target == 0) {
        return Usage(QString("--%1 wants a whole number above 0, not '%2'")
                         .arg(option->names().first(), parser.value(*option)));
      }
    }
    return RunStation(station);
  }

  UpdateOptions update{imagePath, device, serial, {}, json, parser.isSet(o.quiet), parser.isSet(o.verbose)};
  update.expectSha256 = expectSha256;
  update.timeoutSeconds = timeoutSeconds;
  if (parser.isSet(o.record)) {
    update.recordPath = RawOptionValue(std::vector<std::string>(argv + 1, argv + argc), o.record.names().first(),
                                       parser.value(o.record));
    if (update.recordPath.empty()) return Usage("--record wants a file name");
  }
  return RunUpdate(update);
}
