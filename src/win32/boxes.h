// The main window's modal boxes and choosers on Win32, each owned by the
// window so that it takes no input while one is open.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace varnholt::win32 {

// One message, empty caption, OK only.
void ShowMessage(HWND owner, const std::string& text);
// Yes and No, No by default (Escape is No).
bool AskYesNo(HWND owner, const std::string& caption, const std::string& text);
// Plain text, OK, and with offerSave also "Save Recording..."; true when that was chosen.
bool ShowFailure(HWND owner, const std::string& caption, const std::string& text, bool offerSave);
std::optional<std::string> ChooseImageFile(HWND owner);
std::optional<std::string> ChooseRecordingPath(HWND owner, const std::string& suggestedName);

}  // namespace varnholt::win32
