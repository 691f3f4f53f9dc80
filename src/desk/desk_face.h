// What the operator's window must do for the desk, whatever draws it: set
// its controls (named by their template identifiers), show the log and the
// bar, ask with its boxes, and end. All of it on the window's thread.
#pragma once

#include <optional>
#include <string>

namespace varnholt {

// How the window ends: OK (Enter outside a button) or cancel (Exit, Escape,
// the close box, the system).
enum class DeskEnd { Ok, Cancel };

class DeskFace {
 public:
  virtual ~DeskFace() = default;

  // Controls by template id (IDC_*); texts are UTF-8.
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  // A busy cursor over the window while an image loads.
  virtual void SetBusy(bool busy) = 0;

  // The log pane, as the operator view asks (text made safe already).
  virtual void ClearLog() = 0;
  virtual void AppendLogLine(const std::string& text) = 0;
  virtual void ReplaceFirstLogLine(const std::string& text) = 0;
  // 0 .. PROGRESS_MAX.
  virtual void SetProgressPos(int position) = 0;

  // Modal boxes owned by the window.
  // One message, empty caption, OK only.
  virtual void ShowMessage(const std::string& text) = 0;
  // Yes and No, No by default; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // Why an update failed, in plain text; with offerSave also "Save
  // Recording...". True when the operator asked to save the recording.
  virtual bool ShowFailure(const std::string& text, bool offerSave) = 0;
  // The image to load, or nothing when the operator cancelled.
  virtual std::optional<std::string> ChooseImageFile() = 0;
  // Where to save a recording (suggestedName: its own file name), or nothing.
  virtual std::optional<std::string> ChooseRecordingPath(const std::string& suggestedName) = 0;

  // The desk agrees that the window ends now, this way: close it.
  virtual void EndWindow(DeskEnd how) = 0;
};

}  // namespace varnholt
