// The log pane on Win32: EM_SETSEL and EM_REPLACESEL, never a rewrite of the
// whole text, so a long log costs the same per line as a short one.
#include "win32/log_pane.h"

#include <optional>

#include "text/outside_text.h"
#include "text/utf16.h"

namespace varnholt::win32 {

namespace {

// Replaces the characters from..to with text; not undoable.
void Replace(HWND pane, LRESULT from, LRESULT to, const std::wstring& text) {
  SendMessageW(pane, EM_SETSEL, static_cast<WPARAM>(from), static_cast<LPARAM>(to));
  SendMessageW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace

std::wstring WideText(const std::string& text) {
  std::optional<std::u16string> wide = Utf16FromUtf8(text);
  if (!wide) wide = Utf16FromUtf8(DecodeOutsideText(text));
  if (!wide) return L"?";
  return std::wstring(reinterpret_cast<const wchar_t*>(wide->data()), wide->size());
}

std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

void SetLogUnlimited(HWND pane) { SendMessageW(pane, EM_SETLIMITTEXT, 0, 0); }

void AppendLogLine(HWND pane, const std::string& text) {
  const LRESULT end = GetWindowTextLengthW(pane);
  Replace(pane, end, end, L"\r\n");
  // Before the break just added: the caret ends after text, on the last line.
  Replace(pane, end, end, WideText(text));
}

void ReplaceFirstLogLine(HWND pane, const std::string& text) {
  const LRESULT start = SendMessageW(pane, EM_LINEINDEX, 0, 0);
  const LRESULT length = SendMessageW(pane, EM_LINELENGTH, static_cast<WPARAM>(start), 0);
  Replace(pane, start, start + length, WideText(text));
}

void ClearLog(HWND pane) { Replace(pane, 0, -1, L""); }

}  // namespace varnholt::win32
