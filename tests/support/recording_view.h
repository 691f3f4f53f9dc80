// An operator view for tests: records every call in order and keeps a log pane as the window would.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sequencer/operator_view.h"

namespace varnholt::test {

enum class ViewCallKind {
  ClearLog,
  AppendLogLine,
  ReplaceFirstLogLine,
  SetSendLengthText,
  SetProgressPos,
  FinishUpdateSuccess,
  FinishUpdateFailure,
};

struct ViewCall {
  ViewCallKind kind;
  std::string text;  // AppendLogLine, ReplaceFirstLogLine, SetSendLengthText
  int position = 0;  // SetProgressPos
  bool operator==(const ViewCall&) const = default;
};

// Short form for transcripts: "clear", "log:TEXT", "first:TEXT", "length:TEXT",
// "progress:N", "success", "failure".
inline std::string Describe(const ViewCall& call) {
  switch (call.kind) {
    case ViewCallKind::ClearLog: return "clear";
    case ViewCallKind::AppendLogLine: return "log:" + call.text;
    case ViewCallKind::ReplaceFirstLogLine: return "first:" + call.text;
    case ViewCallKind::SetSendLengthText: return "length:" + call.text;
    case ViewCallKind::SetProgressPos: return "progress:" + std::to_string(call.position);
    case ViewCallKind::FinishUpdateSuccess: return "success";
    case ViewCallKind::FinishUpdateFailure: return "failure";
  }
  return "?";
}

inline void PrintTo(const ViewCall& call, std::ostream* os) { *os << Describe(call); }

class RecordingView : public OperatorView {
 public:
  std::vector<ViewCall> calls;
  // The log pane as the window shows it, before its conversion to capitals.
  std::vector<std::string> log;
  std::string sendLengthText;
  int progressPos = 0;
  int successCount = 0;
  int failureCount = 0;
  // Reports beside the log, kept apart so that transcripts stay as the window sees them.
  std::vector<TransferProgress> transfers;
  std::vector<OpenFailure> openFailures;
  std::vector<MachineIdentity> targets;
  std::vector<FailureReason> failures;

  void ClearLog() override {
    calls.push_back({ViewCallKind::ClearLog, {}});
    log.clear();
  }
  void AppendLogLine(const std::string& text) override {
    calls.push_back({ViewCallKind::AppendLogLine, text});
    log.push_back(text);
  }
  void ReplaceFirstLogLine(const std::string& text) override {
    calls.push_back({ViewCallKind::ReplaceFirstLogLine, text});
    // An empty pane still has a line 0 to replace.
    if (log.empty()) log.emplace_back();
    log.front() = text;
  }
  void SetSendLengthText(const std::string& text) override {
    calls.push_back({ViewCallKind::SetSendLengthText, text});
    sendLengthText = text;
  }
  void SetProgressPos(int position) override {
    calls.push_back({ViewCallKind::SetProgressPos, {}, position});
    progressPos = position;
  }
  void FinishUpdateSuccess() override {
    calls.push_back({ViewCallKind::FinishUpdateSuccess, {}});
    log.emplace_back(LOG_UPDATE_SUCCESS);
    ++successCount;
  }
  void ReportTransfer(const TransferProgress& progress) override { transfers.push_back(progress); }
  void ReportOpenFailure(const OpenFailure& failure) override { openFailures.push_back(failure); }
  void ReportTarget(const MachineIdentity& machine) override { targets.push_back(machine); }
  void FinishUpdateFailure(const FailureReason& reason) override {
    failures.push_back(reason);
    calls.push_back({ViewCallKind::FinishUpdateFailure, {}});
    log.emplace_back(LOG_UPDATE_FAILED);
    ++failureCount;
  }

  // Every call, in the short form of Describe.
  std::vector<std::string> Transcript() const {
    std::vector<std::string> out;
    for (const ViewCall& call : calls) out.push_back(Describe(call));
    return out;
  }
  // The texts, or positions, of one kind of call in order.
  std::vector<std::string> Texts(ViewCallKind kind) const {
    std::vector<std::string> out;
    for (const ViewCall& call : calls)
      if (call.kind == kind) out.push_back(call.text);
    return out;
  }
  std::vector<int> ProgressPositions() const {
    std::vector<int> out;
    for (const ViewCall& call : calls)
      if (call.kind == ViewCallKind::SetProgressPos) out.push_back(call.position);
    return out;
  }
  bool Finished() const { return successCount + failureCount > 0; }
};

}  // namespace varnholt::test
