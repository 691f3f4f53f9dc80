// `update IMAGE` and `info IMAGE`: load the image as the window's Load File
// does, then run the same sequencer as the window on a 100 ms tick.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cli/bus_choice.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/image_summary.h"
#include "cli/json_events.h"
#include "cli/queued_output.h"
#include "cli/stop_source.h"
#include "cli/terminal.h"
#include "cli/text_views.h"
#include "cli/tracing_link.h"
#include "history/history_file.h"
#include "image/image_buffer.h"
#include "link/machine_bus.h"
#include "recording/recorder.h"
#include "recording/recording_target.h"
#include "session/update_session.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

// When the filters leave no machine, say which filter it was.
void ExplainNoMachine(const UpdateOptions& options, OutputStream* err) {
  std::string filter;
  if (!options.serial.empty()) filter = "with serial number '" + options.serial + "'";
  if (!options.deviceLocation.empty())
    filter += (filter.empty() ? "at " : " at ") + options.deviceLocation;
  if (filter.empty()) {
    Print(err, "%s\n", MSG_NO_DEVICE);
  } else {
    Print(err, "varnholt-updater-cli: no machine %s is attached; `varnholt-updater-cli list` shows them\n",
          ForTerminal(filter).c_str());
  }
}

// A serial number is meant to pick one machine. When it fits several (and
// --device leaves more than one), updating whichever answers first could
// write the wrong one; say so before anything is opened.
bool RefuseAmbiguousSerial(MachineBus& bus, const UsbLinkOptions& linkOptions, const UpdateOptions& options,
                           OutputStream* err) {
  if (options.serial.empty()) return false;
  std::vector<std::string> places;
  for (const UsbDeviceInfo& d : DevicesSeen(bus, linkOptions)) {
    if (d.linkIndex) places.push_back(d.location);
  }
  if (places.size() < 2) return false;
  std::string where = places.front();
  for (std::size_t i = 1; i < places.size(); ++i) where += (i + 1 == places.size() ? " and " : ", ") + places[i];
  const std::string message = "serial number '" + options.serial + "' matches " + std::to_string(places.size()) +
                              " machines, at " + where + "; pick one with --device; nothing was opened";
  Print(err, "varnholt-updater-cli: %s\n", ForTerminal(message).c_str());
  return true;
}

std::unique_ptr<ResultView> MakeView(const UpdateOptions& options, OutputStream* out, OutputStream* err,
                                     HumanView*& human) {
  if (options.json) return std::make_unique<JsonView>(out, err, options.quiet);
  // The trace on stderr would tear a status line drawn in place; it gets plain lines then.
  const bool live = LiveTerminal() && !options.verbose;
  auto view = std::make_unique<HumanView>(out, err, live, StatusColumns(), options.quiet);
  human = view.get();
  return view;
}

// The update itself, printing through out and err, which never block.
int Update(const UpdateOptions& options, OutputStream* out, OutputStream* err) {
  ImageBuffer image;
  if (!LoadImage(image, options.imagePath, err)) return EXIT_USAGE;
  const ImageSummary summary = Summarise(image);
  if (!options.quiet) PrintSummary(summary, options.json, out);
  // Checked before the USB library is even started: a wrong image never reaches a machine.
  if (!MatchesExpectedSha256(summary, options.expectSha256, err)) return EXIT_USAGE;
  // Nor is anything opened when the recording would replace what it must not.
  if (!options.recordPath.empty()) {
    const std::string why = recording::CheckRecordingTarget(options.recordPath, options.imagePath);
    if (!why.empty()) {
      Print(err, "varnholt-updater-cli: --record: %s; nothing was opened\n", ForTerminal(DecodeOutsideText(why)).c_str());
      return EXIT_USAGE;
    }
  }

  // Recordings that cannot be played are refused before anything is opened.
  const std::unique_ptr<MachineBus> bus = ChooseBus(options.emulate, err);
  if (!bus) return EXIT_USAGE;

  HumanView* human = nullptr;
  const std::unique_ptr<ResultView> view = MakeView(options, out, err, human);
  view->SetDifferenceSource([&bus](const std::string& location) { return bus->FirstDifference(location); });
  const auto warn = [human, err](const std::string& why) {
    if (human) human->EndStatusLine();
    Print(err, "varnholt-updater-cli: warning: %s\n", ForTerminal(why).c_str());
  };
  SessionOptions sessionOptions;
  sessionOptions.source = "cli";
  sessionOptions.emulated = bus->Emulated();
  sessionOptions.historyFolder = history::DefaultHistoryFolder();
  sessionOptions.recording.folder = recording::DefaultRecordingsFolder();
  sessionOptions.recording.path = options.recordPath;
  sessionOptions.recording.tool = VARNHOLT_VERSION;
  // The runner checks the deadline before each step, as the station's do.
  if (options.timeoutSeconds > 0) sessionOptions.timeLimit = TimeLimitOf(options.timeoutSeconds);
  if (options.verbose) {
    sessionOptions.decorate = [err](DeviceLink& recorded) { return std::make_unique<TracingLink>(recorded, err); };
  }

  // From before the first machine is opened until it is released again.
  StopSource stops(StopMode::Once);
  std::uint32_t deviceCount = 0;
  SessionEnd end;
  {
    UsbLinkOptions linkOptions;
    linkOptions.location = options.deviceLocation;
    linkOptions.serial = options.serial;
    // Opened once, by the update: not before the serial number is known to pick one machine.
    linkOptions.openAtStart = false;
    if (const std::string problem = bus->Problem(); !problem.empty()) {
      Print(err, "varnholt-updater-cli: %s\n", problem.c_str());
    }
    if (RefuseAmbiguousSerial(*bus, linkOptions, options, err)) return EXIT_USAGE;
    const std::unique_ptr<DeviceLink> link = bus->MakeLink(linkOptions);
    UpdateSession session(*link, image, *view, sessionOptions, warn);
    // The recording starts here, so that it holds the count.
    session.Begin(FactsOf(options.imagePath, summary));
    deviceCount = session.CountDevices();
    if (options.json && !options.quiet) EmitJson(out, {{"event", "devices"}, {"count", deviceCount}});
    if (deviceCount == 0) ExplainNoMachine(options, err);

    session.Start();
    // Start forgets earlier requests; a Ctrl-C that came already is served now.
    stops.Attach(session.Sequencer());
    session.Run();
    stops.Detach();
    end = session.Finish();
  }
  // Released and recorded: a console being closed may end the process now.
  stops.Done();

  if (human) human->EndStatusLine();
  if (view->Failure()) {
    if (!end.recording.empty()) {
      Print(err, "varnholt-updater-cli: the recording is in %s; attach it to a report\n",
            ForTerminal(DecodeOutsideText(end.recording)).c_str());
    }
    const FailureCause cause = view->Failure()->cause;
    if (IsStopRequest(cause)) {
      Print(err,
            "varnholt-updater-cli: %s; the device was released. The machine may not have "
            "complete firmware: run the update again.\n",
            cause == FailureCause::TimedOut ? "stopped by --timeout" : "interrupted");
      return cause == FailureCause::TimedOut ? EXIT_TIMEOUT : EXIT_INTERRUPTED;
    }
  }
  if (deviceCount == 0) return EXIT_NO_DEVICE;
  return view->Succeeded() ? EXIT_UPDATE_SUCCESS : EXIT_UPDATE_FAILED;
}

}  // namespace

int RunInfo(const std::string& imagePath, bool json) {
  ImageBuffer image;
  if (!LoadImage(image, imagePath, StandardErr())) return EXIT_USAGE;
  PrintSummary(Summarise(image), json, StandardOut());
  return EXIT_UPDATE_SUCCESS;
}

int RunUpdate(const UpdateOptions& options) {
  IgnoreHangups();
  // Everything the update prints waits here for its reader, never the update.
  // The queues are written out when this returns: after the machine was
  // released and the history written.
  QueuedOutput output(STDOUT_FD, STDERR_FD);
  return Update(options, output.Out(), output.Err());
}

}  // namespace varnholt::cli
