// An operator view that passes every report on to the front end's own view
// and keeps what the history needs, so that neither the sequencer nor the
// front ends write the history themselves. The line waits for Commit: the
// update session writes it once the recording it names is on disk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "history/history_file.h"
#include "history/history_record.h"
#include "sequencer/operator_view.h"

namespace varnholt::history {

class HistoryTee final : public OperatorView {
 public:
  // warn gets one sentence when the history cannot be written, once per tee.
  HistoryTee(OperatorView& inner, HistoryFile file, std::string source,
             std::function<void(const std::string&)> warn);

  // A line still waiting is written, so that none is lost.
  ~HistoryTee() override;

  // Call before the sequencer starts an update: the image and the start time.
  void Begin(const ImageFacts& image);
  // The machines are recordings played back: said on the line even when no
  // machine took the update, so that a missing one never reads as real.
  void SetEmulatedBus(bool emulated) { m_emulatedBus = emulated; }
  // The ended update's line, waiting for Commit; nullptr when none waits.
  const UpdateRecord* Finished() const { return m_finished ? &*m_finished : nullptr; }
  // Appends the waiting line, naming the recording written for it (empty:
  // none was). Does nothing when no line waits.
  void Commit(const std::string& recordingPath);

  void ClearLog() override { m_inner.ClearLog(); }
  void AppendLogLine(const std::string& text) override { m_inner.AppendLogLine(text); }
  void ReplaceFirstLogLine(const std::string& text) override { m_inner.ReplaceFirstLogLine(text); }
  void SetSendLengthText(const std::string& text) override { m_inner.SetSendLengthText(text); }
  void SetProgressPos(int position) override { m_inner.SetProgressPos(position); }
  void ReportTransfer(const TransferProgress& progress) override { m_inner.ReportTransfer(progress); }
  void ReportOpenFailure(const OpenFailure& failure) override { m_inner.ReportOpenFailure(failure); }
  void ReportTarget(const MachineIdentity& machine) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

 private:
  void Finish(UpdateRecord record);

  OperatorView& m_inner;
  HistoryFile m_file;
  std::string m_source;
  std::function<void(const std::string&)> m_warn;
  bool m_warned = false;
  ImageFacts m_image;
  std::chrono::system_clock::time_point m_wallStart;
  std::chrono::steady_clock::time_point m_start;
  std::optional<MachineIdentity> m_target;
  bool m_emulatedBus = false;
  std::optional<UpdateRecord> m_finished;
};

}  // namespace varnholt::history
