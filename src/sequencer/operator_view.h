// What the sequencer reports through: the log, the Send Length text, the
// progress bar and the end of an update. The window and the command-line
// tool each provide one.
#pragma once

#include <string>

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
  virtual void AppendLogLine(const std::string& text) = 0;
  virtual void ReplaceFirstLogLine(const std::string& text) = 0;
  virtual void SetSendLengthText(const std::string& text) = 0;
  // 0 .. PROGRESS_MAX.
  virtual void SetProgressPos(int position) = 0;
  // Each appends LOG_UPDATE_SUCCESS / LOG_UPDATE_FAILED and ends the update
  // on its side (buttons, timer, exit status).
  virtual void FinishUpdateSuccess() = 0;
  virtual void FinishUpdateFailure() = 0;
};

}  // namespace varnholt
