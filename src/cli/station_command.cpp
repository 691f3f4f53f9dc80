// `station IMAGE`: every machine that is plugged in gets the image, many at
// once; a live board on a terminal, else one plain line (or JSON event) per
// change of a machine's state.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/bus_choice.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/image_summary.h"
#include "cli/json_events.h"
#include "cli/queued_output.h"
#include "cli/board_text.h"
#include "cli/station_exit.h"
#include "cli/stop_source.h"
#include "cli/terminal.h"
#include "image/image_buffer.h"
#include "station/station.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(100);

// "1-2 serial A1", "1-2", "1-2 (emulated) serial A1"; as people read a machine on the line.
std::string Who(const station::StationMachine& m) {
  const std::string place = m.emulated ? m.location + " (emulated)" : m.location;
  return ForTerminal(m.serial.empty() ? place : place + " serial " + m.serial);
}

// "30 s", "0.5 s": a time limit as the operator gave it.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g s", seconds);
  return text;
}

// The first thing the station says: what it waits for, and how to end it.
std::string LimitText(double timeoutSeconds) { return "each update at most " + Seconds(timeoutSeconds); }

std::string WaitingLine(unsigned count, double timeoutSeconds) {
  std::string line = "waiting for ";
  line += count == 0 ? "machines" : count == 1 ? "1 machine" : std::to_string(count) + " machines";
  if (timeoutSeconds > 0) line += "; " + LimitText(timeoutSeconds);
  return line + "; Ctrl-C to stop";
}

// The board on a terminal: the station's tiles, and the text around them.
struct LiveBoard {
  explicit LiveBoard(ImageSummary image) : text(std::move(image)) {}
  station::StationBoard tiles;
  BoardText text;
};

// Writes each change of a machine's state: to the board, or as plain lines
// or JSON events, each naming the machine. Called under the station's lock,
// one call at a time; the streams only queue, so no call waits for a reader.
class StationPrinter final : public station::StationObserver {
 public:
  // board: where the changes go instead of plain lines; null for lines or JSON.
  StationPrinter(OutputStream* out, bool json, bool quiet, LiveBoard* board)
      : m_out(out), m_json(json), m_quiet(quiet), m_board(board) {}

  void MachineArrived(const station::StationMachine& m) override {
    if (m_board) m_board->tiles.MachineArrived(m);
    if (m_quiet) return;
    Event(m, "arrived", {}, "arrived");
  }
  void MachineLeft(const station::StationMachine& m) override {
    if (m_board) m_board->tiles.MachineLeft(m);
    if (m_quiet) return;
    Event(m, "left", {}, "left");
  }
  void MachineSkipped(const station::StationMachine& m, station::SkipReason reason,
                      const std::string& sentence) override {
    if (m_board) m_board->tiles.MachineSkipped(m, reason, sentence);
    const char* said = reason == station::SkipReason::AlreadyDone ? "already done: "
                       : reason == station::SkipReason::Stopped   ? "not updated: "
                                                                  : "refused: ";
    Event(m, "skipped", {{"reason", station::SkipKeyword(reason)}, {"message", sentence}}, said + sentence);
  }
  void MachineWaiting(const station::StationMachine& m, unsigned ahead) override {
    if (m_board) m_board->tiles.MachineWaiting(m, ahead);
    if (m_quiet) return;
    Event(m, "waiting", {{"ahead", ahead}}, "waiting (" + std::to_string(ahead) + " ahead)");
  }
  void UpdateStarted(const station::StationMachine& m) override {
    if (m_board) m_board->tiles.UpdateStarted(m);
    if (m_quiet) return;
    Event(m, "started", {}, "updating");
  }
  void LogLine(const station::StationMachine& m, const std::string& text) override {
    if (m_json && !m_quiet) Event(m, "log", {{"text", text}}, {});
  }
  void Progress(const station::StationMachine& m, int position) override {
    if (m_board) m_board->tiles.Progress(m, position);
  }
  void Transfer(const station::StationMachine& m, const TransferProgress& p) override {
    if (m_json && !m_quiet) {
      Event(m, "transfer",
            {{"pack", p.pack}, {"offset", p.offset}, {"sent", p.sent}, {"length", p.length}, {"percent", p.percent}},
            {});
    }
  }
  void Target(const station::StationMachine& m, const MachineIdentity& id) override {
    if (m_json && !m_quiet) {
      Event(m, "target", Emulated(m, {{"id", FormatUsbId(id.vendorId, id.productId)}, {"name", id.name}}), {});
    }
  }
  void HistoryWarning(const station::StationMachine& m, const std::string& sentence) override {
    Event(m, "warning", {{"message", sentence}}, "warning: " + sentence);
  }
  void WatchProblem(const std::string& sentence) override {
    if (m_json) {
      EmitJson(m_out, {{"event", "warning"}, {"message", sentence}});
    } else if (m_board) {
      m_board->text.Note("warning: " + sentence);
    } else {
      Print(m_out, "warning: %s\n", ForTerminal(sentence).c_str());
    }
  }
  void UpdateFinished(const station::StationMachine& m, const station::MachineOutcome& outcome) override {
    if (m_board) m_board->tiles.UpdateFinished(m, outcome);
    m_ends.push_back({station::MachineKey(m), m.number,
                      outcome.passed ? std::nullopt : std::optional(outcome.failure.value_or(FailureReason{}).cause)});
    if (outcome.passed) {
      Event(m, "result", Emulated(m, {{"success", true}}), "PASS");
      return;
    }
    const FailureReason reason = outcome.failure.value_or(FailureReason{});
    json::Object fields{{"success", false},
                        // A time limit's failure is a failure here; only the operator interrupts.
                        {"interrupted", reason.cause == FailureCause::Interrupted},
                        {"phase", PhaseKeyword(reason.phase)},
                        {"reason", CauseKeyword(reason.cause)},
                        {"pack", reason.pack},
                        {"message", DescribeFailure(reason)},
                        {"recording", DecodeOutsideText(outcome.recording)}};
    // Where the program left the recording: what a support engineer looks at first.
    const std::string& difference = outcome.difference;
    if (!difference.empty()) fields["difference"] = difference;
    Event(m, "result", Emulated(m, std::move(fields)),
          std::string("FAIL ") + CauseKeyword(reason.cause) + ": " + DescribeFailure(reason));
    if (m_json) return;
    if (!difference.empty()) Aside(m, difference);
    if (!outcome.recording.empty()) {
      Aside(m, "the recording is in " + DecodeOutsideText(outcome.recording) + "; attach it to a report");
    }
  }

  // What the station does now, for people: not in JSON, not with -q.
  void Say(const std::string& line) {
    if (m_json || m_quiet) return;
    if (m_board) {
      m_board->text.Status(line);
      return;
    }
    Print(m_out, "%s\n", line.c_str());
  }

  // "stopped" is the old name of "interrupted", kept for scripts.
  void Summary(const station::StationCounts& c, bool interrupted) {
    if (m_json) {
      EmitJson(m_out, {{"event", "summary"},
                       {"passed", c.passed},
                       {"failed", c.failed},
                       {"already_done", c.alreadyDone},
                       {"refused", c.refused},
                       {"interrupted", interrupted},
                       {"stopped", interrupted}});
      return;
    }
    Print(m_out, "passed %u, failed %u, already done %u, refused %u%s\n", c.passed, c.failed, c.alreadyDone,
          c.refused, interrupted ? " (interrupted)" : "");
  }

  // Every update's end so far, in order; once the station is gone.
  const std::vector<UpdateEnd>& Ends() const { return m_ends; }

 private:
  // JSON: the event with the machine's place and serial first. Text: one line
  // when there is one to say.
  void Event(const station::StationMachine& m, const char* event, json::Object fields, const std::string& text) {
    if (m_json) {
      json::Object line{{"event", event}, {"location", m.location}, {"serial", m.serial}};
      for (auto& [key, value] : fields.items()) line[key] = value;
      EmitJsonEvent(m_out, line);
      return;
    }
    if (text.empty()) return;
    if (m_board) {
      // The board shows the state; a warning is said under it.
      if (std::string_view(event) == "warning") m_board->text.Note(Who(m) + ": " + text);
      return;
    }
    Print(m_out, "%s: %s\n", Who(m).c_str(), ForTerminal(text).c_str());
  }

  // "emulated": true for a machine played back; no key for a real one, as the history has it.
  static json::Object Emulated(const station::StationMachine& m, json::Object fields) {
    if (m.emulated) fields["emulated"] = true;
    return fields;
  }

  // A line about the machine beside its state: under the board, or on its own.
  void Aside(const station::StationMachine& m, const std::string& text) {
    if (m_board) {
      m_board->text.Note(Who(m) + ": " + text);
    } else {
      Print(m_out, "%s: %s\n", Who(m).c_str(), ForTerminal(text).c_str());
    }
  }

  OutputStream* m_out;
  bool m_json;
  bool m_quiet;
  LiveBoard* m_board;
  std::vector<UpdateEnd> m_ends;
};

int Station(const StationCommandOptions& options, OutputStream* out, OutputStream* err) {
  ImageBuffer image;
  if (!LoadImage(image, options.imagePath, err)) return EXIT_USAGE;
  const ImageSummary summary = Summarise(image);
  if (!options.quiet) PrintSummary(summary, options.json, out);
  if (!MatchesExpectedSha256(summary, options.expectSha256, err)) return EXIT_USAGE;

  std::optional<LiveBoard> board;
  if (!options.json && !options.quiet && LiveTerminal()) {
    board.emplace(summary);
    // Kept in sight: the status line under the board changes with a Ctrl-C.
    if (options.timeoutSeconds > 0) board->text.Limits(LimitText(options.timeoutSeconds));
  }
  // Before anything is printed of the station: a recording that cannot be
  // played ends the command as a bad argument does.
  const std::unique_ptr<MachineBus> bus = ChooseBus(options.emulate, err);
  if (!bus) return EXIT_USAGE;
  StationPrinter printer(out, options.json, options.quiet, board ? &*board : nullptr);
  BoardPainter painter(out);
  const auto started = std::chrono::steady_clock::now();
  const auto paint = [&] {
    if (!board) return;
    unsigned columns = 0;
    unsigned rows = 0;
    BoardSize(columns, rows);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The width the board was cut to: `out` is a queue, not the terminal.
    painter.Paint(board->text.Render(board->tiles.TakeSnapshot(), elapsed, columns, rows), columns);
  };
  station::StationOptions stationOptions;
  stationOptions.maxParallel = options.maxParallel;
  stationOptions.again = options.again;
  stationOptions.count = options.count;
  if (options.timeoutSeconds > 0) stationOptions.timeLimit = TimeLimitOf(options.timeoutSeconds);
  stationOptions.toolVersion = VARNHOLT_VERSION;
  // Ctrl-C once: start no more machines (and report those still waiting once
  // the running updates are over); again, or SIGTERM: stop the running
  // updates after their current step.
  StopSource stops(StopMode::Counting);

  bool interrupted = false;
  station::StationCounts counts;
  {
    station::Station station(*bus, image, FactsOf(options.imagePath, summary), stationOptions, printer);
    const std::string why = station.Start();
    if (!why.empty()) {
      Print(err, "varnholt-updater-cli: %s\n", ForTerminal(why).c_str());
      return EXIT_NO_DEVICE;
    }
    if (board) {
      Put(out, "\n");  // the board apart from the image's lines above it
      painter.Begin();
    }
    printer.Say(WaitingLine(options.count, options.timeoutSeconds));
    bool starting = true;
    bool stoppingAll = false;
    for (;;) {
      // Also once the count is reached: the operator hears the Ctrl-C was taken.
      if (!interrupted && stops.Interrupts() >= 1) {
        station.StopStarting();
        starting = false;
        interrupted = true;
        printer.Say("no new machines are started; the running updates finish (Ctrl-C again stops them)");
      }
      if (!stoppingAll && (stops.Interrupts() >= 2 || stops.Terminating())) {
        station.StopAll(FailureCause::Interrupted);
        starting = false;
        stoppingAll = true;
        interrupted = true;
        printer.Say("stopping the running updates after their current step");
      }
      if (starting && station.CountReached()) {
        station.StopStarting();
        starting = false;
      }
      if (!starting && station.Idle()) break;
      paint();
      std::this_thread::sleep_for(POLL_PERIOD);
    }
    // Those still waiting are told they were not updated, before the totals.
    station.DropWaiting();
    counts = station.Counts();
  }
  if (board) {
    board->text.Status({});
    paint();
    painter.End();
  }
  // Every machine released and recorded: a console being closed may end the process now.
  stops.Done();
  printer.Summary(counts, interrupted);
  return StationExitStatus(printer.Ends(), interrupted);
}

}  // namespace

int RunStation(const StationCommandOptions& options) {
  IgnoreHangups();
  QueuedOutput output(STDOUT_FD, STDERR_FD);
  return Station(options, output.Out(), output.Err());
}

}  // namespace varnholt::cli
