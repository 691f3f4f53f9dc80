// The command-line tool's operator views: text for people, JSON lines for programs.
#pragma once

#include "cli/output_stream.h"
#include <functional>
#include <optional>
#include <string>

#include "cli/json_events.h"
#include "sequencer/operator_view.h"

namespace varnholt::cli {

// Remembers how the update ended and which machine it went to, and writes
// what people must see on stderr (machines that could not be opened, why
// the update failed) whichever view runs. Output that cannot be written is
// dropped: a closed pipe never stops an update.
class ResultView : public OperatorView {
 public:
  explicit ResultView(OutputStream* err) : m_err(err) {}

  bool Finished() const { return m_finished; }
  bool Succeeded() const { return m_succeeded; }
  const std::optional<FailureReason>& Failure() const { return m_failure; }
  const std::optional<MachineIdentity>& Target() const { return m_target; }

  void ReportOpenFailure(const OpenFailure& failure) override;
  void ReportTarget(const MachineIdentity& machine) override { m_target = machine; }
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

  // Where a machine played back first heard something else than its
  // recording, by the machine's location; asked when an update fails, and
  // said on stderr when not empty.
  using DifferenceSource = std::function<std::string(const std::string& location)>;
  void SetDifferenceSource(DifferenceSource source) { m_differenceSource = std::move(source); }

 protected:
  // Called before anything goes to stderr, so a live status line ends first.
  virtual void BeforeError() {}
  void PrintError(const std::string& text);
  // After a failure: the emulated machine's first difference, empty when none.
  const std::string& Difference() const { return m_difference; }
  // "emulated": true when the machine is one played back; nothing for a real one.
  void MarkEmulated(json::Object& event) const;

 private:
  OutputStream* m_err;
  DifferenceSource m_differenceSource;
  std::string m_difference;
  bool m_finished = false;
  bool m_succeeded = false;
  std::optional<FailureReason> m_failure;
  std::optional<MachineIdentity> m_target;
};

// Log lines as the window's log pane shows them: in capitals. On a terminal
// the "Programming..." line is a status line rewritten in place, cut to the
// terminal's width; elsewhere it is printed at most once per percent. Quiet,
// only the result line and errors are printed.
class HumanView : public ResultView {
 public:
  HumanView(OutputStream* out, OutputStream* err, bool terminal, int columns = DEFAULT_COLUMNS, bool quiet = false)
      : ResultView(err), m_out(out), m_terminal(terminal && !quiet), m_columns(columns), m_quiet(quiet) {}

  static constexpr int DEFAULT_COLUMNS = 80;
  ~HumanView() override;

  void ClearLog() override {}
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  void ReportTransfer(const TransferProgress& progress) override;
  void ReportTarget(const MachineIdentity& machine) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

  // Ends a live status line so that other output starts on a fresh line.
  void EndStatusLine();

 protected:
  void BeforeError() override { EndStatusLine(); }

 private:
  void DrawStatusLine();
  void PrintLine(const std::string& text);

  OutputStream* m_out;
  bool m_terminal;
  int m_columns;
  bool m_quiet;
  bool m_statusLive = false;
  std::string m_status;
  std::string m_sendLength;
  int m_progress = 0;
  long m_lastPrintedPercent = -1;
};

// One JSON object per line for every operator-view event, texts in their
// original case. Quiet, only the result event.
class JsonView : public ResultView {
 public:
  JsonView(OutputStream* out, OutputStream* err, bool quiet = false) : ResultView(err), m_out(out), m_quiet(quiet) {}

  void ClearLog() override;
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  void ReportTransfer(const TransferProgress& progress) override;
  void ReportOpenFailure(const OpenFailure& failure) override;
  void ReportTarget(const MachineIdentity& machine) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

 private:
  // Every event but the result, which goes out even when quiet.
  void Emit(std::initializer_list<JsonField> fields);

  OutputStream* m_out;
  bool m_quiet;
};

// stdout's terminal width as it says, else $COLUMNS, else 80.
int StatusColumns();
// The first columns - 1 characters (UTF-8 sequences count as one), so the
// cursor never wraps to a new line.
std::string FitToColumns(const std::string& text, int columns);

// Capitals as the log pane shows them (ASCII letters only).
std::string ToLogCase(const std::string& text);

}  // namespace varnholt::cli
