// `update IMAGE` and `info IMAGE`: load the image as the window's Load File
// does, then run the same sequencer as the window on a 100 ms tick.
#include <sys/time.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json_events.h"
#include "cli/text_views.h"
#include "cli/tracing_link.h"
#include "history/history_tee.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

// The running update, for the signal handlers; RequestStop only stores to an atomic.
std::atomic<UpdateSequencer*> g_sequencer{nullptr};

void OnInterrupt(int) {
  if (UpdateSequencer* s = g_sequencer.load()) s->RequestStop(FailureCause::Interrupted);
}

void OnTimeUp(int) {
  if (UpdateSequencer* s = g_sequencer.load()) s->RequestStop(FailureCause::TimedOut);
}

void SetHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

// Only the operator's own signals stop an update, after the current step; a
// second Ctrl-C kills the process the ordinary way. A closed terminal or
// pipe does not: the machine would be left with half an image.
void InstallUpdateSignals() {
  SetHandler(SIGINT, OnInterrupt, SA_RESETHAND);
  SetHandler(SIGTERM, OnInterrupt, SA_RESETHAND);
  SetHandler(SIGHUP, SIG_IGN, 0);
  SetHandler(SIGPIPE, SIG_IGN, 0);
}

void StartTimeLimit(double seconds) {
  SetHandler(SIGALRM, OnTimeUp, 0);
  const auto whole = static_cast<time_t>(seconds);
  itimerval timer{};
  timer.it_value.tv_sec = whole;
  timer.it_value.tv_usec = static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(whole)) * 1e6));
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void StopTimeLimit() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

struct ImageSummary {
  std::uint32_t length = 0;
  std::string lengthText;
  std::string model;
  std::string sha256;
};

ImageSummary Summarise(const ImageBuffer& image) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(image.Data()),
                                                   static_cast<qsizetype>(image.Length()));
  return {image.Length(), FormatLengthText(image.Length()), DeriveModelName(image.Data(), image.Length()),
          QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()};
}

void PrintSummary(const ImageSummary& s, bool json) {
  if (json) {
    EmitJson(stdout, {{"event", "image"},
                      {"length", static_cast<qint64>(s.length)},
                      {"length_text", QString::fromStdString(s.lengthText)},
                      {"model", QString::fromStdString(s.model)},
                      {"sha256", QString::fromStdString(s.sha256)}});
    return;
  }
  std::printf("File Length: %s (%u bytes)\nDevice Model: %s\nSHA-256: %s\n", s.lengthText.c_str(), s.length,
              ForTerminal(s.model).c_str(), s.sha256.c_str());
  std::fflush(stdout);
}

bool LoadImage(ImageBuffer& image, const std::string& path) {
  const LoadResult result = image.LoadFile(path);
  if (result.ok()) return true;
  std::fprintf(stderr, "varnholt-updater-cli: cannot load image: %s\n",
               ForTerminal(DecodeOutsideText(result.message)).c_str());
  return false;
}

// When the filters leave no machine, say which filter it was.
void ExplainNoMachine(const UpdateOptions& options) {
  std::string filter;
  if (!options.serial.empty()) filter = "with serial number '" + options.serial + "'";
  if (!options.deviceLocation.empty())
    filter += (filter.empty() ? "at " : " at ") + options.deviceLocation;
  if (filter.empty()) {
    std::fprintf(stderr, "%s\n", MSG_NO_DEVICE);
    return;
  }
  std::fprintf(stderr, "varnholt-updater-cli: no machine %s is attached; `varnholt-updater-cli list` shows them\n",
               ForTerminal(filter).c_str());
}

std::unique_ptr<ResultView> MakeView(const UpdateOptions& options, HumanView*& human) {
  if (options.json) return std::make_unique<JsonView>(stdout, stderr, options.quiet);
  // The trace on stderr would tear a status line drawn in place; it gets plain lines then.
  const bool live = StatusLineWanted(STDOUT_FILENO, std::getenv("TERM")) && !options.verbose;
  auto view = std::make_unique<HumanView>(stdout, stderr, live,
                                          TerminalColumns(STDOUT_FILENO, std::getenv("COLUMNS")), options.quiet);
  human = view.get();
  return view;
}

}  // namespace

int RunInfo(const std::string& imagePath, bool json) {
  ImageBuffer image;
  if (!LoadImage(image, imagePath)) return EXIT_USAGE;
  PrintSummary(Summarise(image), json);
  return EXIT_UPDATE_SUCCESS;
}

int RunUpdate(const UpdateOptions& options) {
  // From here on a reader that goes away costs us its output, not the update.
  SetHandler(SIGPIPE, SIG_IGN, 0);
  ImageBuffer image;
  if (!LoadImage(image, options.imagePath)) return EXIT_USAGE;
  const ImageSummary summary = Summarise(image);
  if (!options.quiet) PrintSummary(summary, options.json);
  // Checked before the USB library is even started: a wrong image never reaches a machine.
  if (!options.expectSha256.empty() && summary.sha256 != options.expectSha256) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: the image's SHA-256 is %s, but --expect-sha256 wants %s; nothing was sent\n",
                 summary.sha256.c_str(), options.expectSha256.c_str());
    return EXIT_USAGE;
  }

  HumanView* human = nullptr;
  const std::unique_ptr<ResultView> view = MakeView(options, human);
  history::HistoryTee recorder(*view, history::HistoryFile(history::DefaultHistoryFolder()), "cli",
                               [human](const std::string& why) {
                                 if (human) human->EndStatusLine();
                                 std::fprintf(stderr, "varnholt-updater-cli: warning: %s\n", ForTerminal(why).c_str());
                               });

  std::uint32_t deviceCount = 0;
  {
    UsbLinkOptions linkOptions;
    linkOptions.location = options.deviceLocation;
    linkOptions.serial = options.serial;
    UsbDeviceLink usb(linkOptions);
    if (!usb.Ready()) {
      std::fprintf(stderr, "varnholt-updater-cli: cannot use USB: %s failed: %s\n",
                   usb.LastError().operation.c_str(), DescribeLinkErrorKind(usb.LastError().kind));
    }
    TracingLink tracing(usb, stderr);
    DeviceLink& link = options.verbose ? static_cast<DeviceLink&>(tracing) : usb;

    deviceCount = link.CountDevices();
    if (options.json && !options.quiet)
      EmitJson(stdout, {{"event", "devices"}, {"count", static_cast<int>(deviceCount)}});
    if (deviceCount == 0) ExplainNoMachine(options);

    UpdateSequencer sequencer(link, image, recorder);
    sequencer.SetDeviceCount(deviceCount);
    g_sequencer.store(&sequencer);
    InstallUpdateSignals();
    // Absolute, so that the history still names the file when read elsewhere.
    std::error_code ignored;
    const std::string absolutePath = std::filesystem::absolute(options.imagePath, ignored).string();
    recorder.Begin({absolutePath.empty() ? options.imagePath : absolutePath, summary.length, summary.model,
                    summary.sha256});
    sequencer.StartUpdate();
    if (options.timeoutSeconds > 0) StartTimeLimit(options.timeoutSeconds);

    UpdateRunner(sequencer).Run();
    StopTimeLimit();
    g_sequencer.store(nullptr);
    // Leaving this scope closes the device handle.
  }

  if (human) human->EndStatusLine();
  if (view->Failure()) {
    const FailureCause cause = view->Failure()->cause;
    if (IsStopRequest(cause)) {
      std::fprintf(stderr,
                   "varnholt-updater-cli: %s; the device was released. The machine may not have "
                   "complete firmware: run the update again.\n",
                   cause == FailureCause::TimedOut ? "stopped by --timeout" : "interrupted");
      return cause == FailureCause::TimedOut ? EXIT_TIMEOUT : EXIT_INTERRUPTED;
    }
  }
  if (deviceCount == 0) return EXIT_NO_DEVICE;
  return view->Succeeded() ? EXIT_UPDATE_SUCCESS : EXIT_UPDATE_FAILED;
}

}  // namespace varnholt::cli
