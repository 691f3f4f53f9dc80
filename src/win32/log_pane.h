// The log pane on Win32: a multi-line EDIT control that grows line by line
// through selections, so that its caret (and its view) follow the newest line.
#pragma once

#include <windows.h>

#include <string>

namespace varnholt::win32 {

// The pane takes text of any length (EM_SETLIMITTEXT 0).
void SetLogUnlimited(HWND pane);
// The previous text, then text, then CR LF.
void AppendLogLine(HWND pane, const std::string& text);
// Line 0 becomes text; the other lines stay. On an empty pane text is the
// whole content, without a line break.
void ReplaceFirstLogLine(HWND pane, const std::string& text);
void ClearLog(HWND pane);

// UTF-8 for a control; bytes that are not UTF-8 are decoded as outside text.
std::wstring WideText(const std::string& text);
// A control's or window's text as UTF-8.
std::string WindowText(HWND window);

}  // namespace varnholt::win32
