// The main window's modal boxes and choosers on Win32.
#include "win32/boxes.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "desk/operator_desk.h"
#include "text/utf16.h"
#include "win32/log_pane.h"

namespace varnholt::win32 {

namespace {

// Long enough for any path Windows can open (with the \\?\ form).
constexpr DWORD PATH_CHARS = 32768;

// The first filter is in force: the machine's images, as the operator knows them.
constexpr wchar_t IMAGE_FILTER[] = L"KVR software(*.KVF)\0*.KVF\0All Files (*.*)\0*.*\0";
constexpr wchar_t RECORDING_FILTER[] = L"Recordings (*.jsonl.gz)\0*.jsonl.gz\0All Files (*.*)\0*.*\0";

std::optional<std::string> Chosen(const std::vector<wchar_t>& buffer) {
  if (buffer[0] == L'\0') return std::nullopt;
  return Utf8FromUtf16(reinterpret_cast<const char16_t*>(buffer.data()));
}

}  // namespace

void ShowMessage(HWND owner, const std::string& text) {
  MessageBoxW(owner, WideText(text).c_str(), L"", MB_OK);
}

bool AskYesNo(HWND owner, const std::string& caption, const std::string& text) {
  return MessageBoxW(owner, WideText(text).c_str(), WideText(caption).c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

bool ShowFailure(HWND owner, const std::string& caption, const std::string& text, bool offerSave) {
  const std::wstring wideCaption = WideText(caption);
  const std::wstring wideText = WideText(text);
  const std::wstring saveText = WideText(SAVE_RECORDING_TEXT);
  const TASKDIALOG_BUTTON save{FAILURE_SAVE_BUTTON, saveText.c_str()};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = owner;
  // No hyperlinks: a machine's or a file's text is shown as it stands.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = wideCaption.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = wideText.c_str();
  config.cButtons = offerSave ? 1 : 0;
  config.pButtons = offerSave ? &save : nullptr;
  config.nDefaultButton = IDOK;
  int pressed = IDOK;
  if (FAILED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) {
    // No task dialog (comctl32 without version 6): the reason still shows.
    MessageBoxW(owner, wideText.c_str(), wideCaption.c_str(), MB_OK | MB_ICONERROR);
    return false;
  }
  return offerSave && pressed == FAILURE_SAVE_BUTTON;
}

std::optional<std::string> ChooseImageFile(HWND owner) {
  std::vector<wchar_t> path(PATH_CHARS, L'\0');
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof chooser;
  chooser.hwndOwner = owner;
  chooser.lpstrFilter = IMAGE_FILTER;
  chooser.nFilterIndex = 1;
  chooser.lpstrFile = path.data();
  chooser.nMaxFile = PATH_CHARS;
  chooser.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (!GetOpenFileNameW(&chooser)) return std::nullopt;
  return Chosen(path);
}

std::optional<std::string> ChooseRecordingPath(HWND owner, const std::string& suggestedName) {
  std::vector<wchar_t> path(PATH_CHARS, L'\0');
  const std::wstring suggested = WideText(suggestedName);
  if (suggested.size() < PATH_CHARS) suggested.copy(path.data(), suggested.size());
  const std::wstring title = WideText(SAVE_RECORDING_TITLE);
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof chooser;
  chooser.hwndOwner = owner;
  chooser.lpstrFilter = RECORDING_FILTER;
  chooser.nFilterIndex = 1;
  chooser.lpstrFile = path.data();
  chooser.nMaxFile = PATH_CHARS;
  chooser.lpstrTitle = title.c_str();
  chooser.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (!GetSaveFileNameW(&chooser)) return std::nullopt;
  return Chosen(path);
}

}  // namespace varnholt::win32
