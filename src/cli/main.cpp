// varnholt-updater-cli: the updater without a window, for scripts, production
// lines and terminals.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "link/machine_rule.h"
#include "text/outside_text.h"

namespace {

constexpr char DESCRIPTION[] =
    "Updates the firmware of a Varnholt counting machine over USB.\n"
    "\n"
    "Commands:\n"
    "  list [--all]            list the attached machines (--all: every USB device)\n"
    "  info IMAGE              show an image's length, model and SHA-256\n"
    "  update IMAGE            send IMAGE to the first machine that answers\n"
    "  udev-rule [--install]   print (or install) a udev rule that lets the\n"
    "                          logged-in user reach the attached machines\n"
    "\n"
    "Exit status: 0 update succeeded, 1 update failed, 2 bad usage or image,\n"
    "3 no machine attached, 124 stopped by --timeout, 130 interrupted.";

// The message may quote the arguments, which can hold anything.
int Usage(const QString& message) {
  std::fprintf(stderr, "varnholt-updater-cli: %s\nTry 'varnholt-updater-cli --help'.\n",
               varnholt::ForTerminal(message.toStdString()).c_str());
  return varnholt::cli::EXIT_USAGE;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("varnholt-updater-cli");
  QCoreApplication::setApplicationVersion(VARNHOLT_VERSION);

  QCommandLineParser parser;
  parser.setApplicationDescription(DESCRIPTION);
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("command", "list, info, update or udev-rule");
  parser.addPositionalArgument("image", "the firmware image file (info, update)", "[IMAGE]");
  const QCommandLineOption jsonOption("json", "One JSON object per line on stdout instead of text.");
  const QCommandLineOption deviceOption("device", "Use only the machine at BUS-PORT, as `list` prints it.",
                                        "BUS-PORT");
  const QCommandLineOption timeoutOption(
      "timeout", "update: stop after SECONDS (after the current step), release the machine and exit 124.",
      "SECONDS");
  const QCommandLineOption allOption("all", "list: every USB device, with why it is not a machine.");
  const QCommandLineOption installOption("install", "udev-rule: write the rule and reload udev (root).");
  parser.addOptions({jsonOption, deviceOption, timeoutOption, allOption, installOption});

  if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());
  if (parser.isSet("help")) parser.showHelp(varnholt::cli::EXIT_UPDATE_SUCCESS);
  if (parser.isSet("version")) parser.showVersion();

  const QStringList args = parser.positionalArguments();
  if (args.isEmpty()) return Usage("no command given");
  const QString command = args.first();
  const bool json = parser.isSet(jsonOption);
  const std::string device = parser.value(deviceOption).toStdString();
  if (parser.isSet(deviceOption) && !varnholt::IsValidLocation(device)) {
    return Usage(QString("--device wants BUS-PORT as `list` prints it, e.g. 1-2 or 3-1.4, not '%1'")
                     .arg(parser.value(deviceOption)));
  }

  const auto expectArguments = [&](qsizetype count) { return args.size() == count; };
  if (command == "list") {
    if (!expectArguments(1)) return Usage("list takes no arguments");
    return varnholt::cli::RunList(parser.isSet(allOption), device, json);
  }
  if (command == "info") {
    if (!expectArguments(2)) return Usage("info takes one IMAGE");
    return varnholt::cli::RunInfo(args[1].toStdString(), json);
  }
  if (command == "update") {
    if (!expectArguments(2)) return Usage("update takes one IMAGE");
    double timeout = 0;
    if (parser.isSet(timeoutOption)) {
      bool ok = false;
      timeout = parser.value(timeoutOption).toDouble(&ok);
      // Up to a year: setitimer takes no more, and no update needs it.
      if (!ok || !(timeout > 0) || timeout > 366.0 * 24 * 3600) {
        return Usage(QString("--timeout wants a number of seconds above 0, not '%1'").arg(parser.value(timeoutOption)));
      }
    }
    return varnholt::cli::RunUpdate({args[1].toStdString(), device, json, timeout});
  }
  if (command == "udev-rule") {
    if (!expectArguments(1)) return Usage("udev-rule takes no arguments");
    return varnholt::cli::RunUdevRule(parser.isSet(installOption));
  }
  return Usage(QString("unknown command '%1'").arg(command));
}
