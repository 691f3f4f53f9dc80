// What the sequencer reports through: the log, the Send Length text, the
// progress bar, the machine it updates, and the end of an update with its
// reason. The window and the command-line tool each provide one; they read
// the numbers from here and never parse the log text back.
#pragma once

#include <string>

#include "sequencer/update_report.h"

namespace varnholt {

inline constexpr int PROGRESS_MAX = 2000;

inline constexpr char LOG_WELCOME[] = "WELCOME";
inline constexpr char LOG_START_UPDATE[] = "START UPDATE SOFTWARE";
inline constexpr char LOG_UPDATE_SUCCESS[] = "Update Success!";
inline constexpr char LOG_UPDATE_FAILED[] = "Update Failed!";
inline constexpr char MSG_NO_DEVICE[] = "No device found.Please check the USB connection.";

class OperatorView {
 public:
  virtual ~OperatorView() = default;

  // Empties the log; the start of an update does this before its first line.
  virtual void ClearLog() = 0;
  // Texts are UTF-8; text from the machine has been decoded already.
  virtual void AppendLogLine(const std::string& text) = 0;
  virtual void ReplaceFirstLogLine(const std::string& text) = 0;
  virtual void SetSendLengthText(const std::string& text) = 0;
  // 0 .. PROGRESS_MAX.
  virtual void SetProgressPos(int position) = 0;
  // After each data frame, the numbers behind the "Programming..." line.
  virtual void ReportTransfer(const TransferProgress& progress) = 0;
  // A machine could not be opened; the log has had its "Open Device %s Error".
  virtual void ReportOpenFailure(const OpenFailure& failure) = 0;
  // A machine acknowledged the connect frame: this is the one being updated.
  virtual void ReportTarget(const MachineIdentity& machine) = 0;
  // Each appends LOG_UPDATE_SUCCESS / LOG_UPDATE_FAILED and ends the update
  // on its side (buttons, timer, exit status).
  virtual void FinishUpdateSuccess() = 0;
  virtual void FinishUpdateFailure(const FailureReason& reason) = 0;
};

}  // namespace varnholt
