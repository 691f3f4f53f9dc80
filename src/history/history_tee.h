// An operator view that passes every report on to the front end's own view
// and keeps what the history needs, so that neither the sequencer nor the
// front ends write the history themselves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "history/history_file.h"
#include "history/history_record.h"
#include "sequencer/operator_view.h"

namespace varnholt::history {

// Keeps a recording of each update beside its history line. Begin comes
// with the tee's Begin; Finish with the end of the update, before its
// history line is written, and returns where the recording goes (empty when
// nowhere), which the line then names.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  virtual void BeginRecording(const ImageFacts& image) = 0;
  virtual std::string FinishRecording(const UpdateRecord& record) = 0;
};

class HistoryTee final : public OperatorView {
 public:
  // warn gets one sentence when the history cannot be written, once per tee.
  HistoryTee(OperatorView& inner, HistoryFile file, std::string source,
             std::function<void(const std::string&)> warn);

  // Call before the sequencer starts an update: the image and the start time.
  void Begin(const ImageFacts& image);
  // From the next Begin on, each update is also recorded there; nullptr stops that.
  void SetRecording(RecordingSink* sink) { m_recording = sink; }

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
  void Record(UpdateRecord record);

  OperatorView& m_inner;
  HistoryFile m_file;
  std::string m_source;
  std::function<void(const std::string&)> m_warn;
  bool m_warned = false;
  ImageFacts m_image;
  std::chrono::system_clock::time_point m_wallStart;
  std::chrono::steady_clock::time_point m_start;
  std::optional<MachineIdentity> m_target;
  RecordingSink* m_recording = nullptr;
};

}  // namespace varnholt::history
