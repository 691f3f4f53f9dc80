// The main window's modal boxes and choosers on Win32.
#include "win32/boxes.h"

#include <commdlg.h>

#include <vector>

#include "desk/operator_desk.h"
#include "text/utf16.h"
#include "win32/log_pane.h"
#include "win32/window_ids.h"

namespace varnholt::win32 {

namespace {

// Long enough for any path Windows can open (with the \\?\ form).
constexpr DWORD PATH_CHARS = 32768;

// The first filter is in force: the machine's images, as the operator knows them.
constexpr wchar_t IMAGE_FILTER[] = L"KVR software(*.KVF)\0*.KVF\0All Files (*.*)\0*.*\0";
// Pairs of label and pattern, each ended by NUL; the literal's own terminator after the last
// written \0 makes the double NUL that ends the list.
constexpr wchar_t RECORDING_FILTER[] = L"Recordings (*.jsonl.gz)\0*.jsonl.gz\0All Files (*.*)\0*.*\0";

// Holds references, not copies: ShowFailure's arguments stay alive because DialogBoxParamW returns
// only after the box has closed.
struct FailureBox {
  const std::string& caption;
  const std::string& text;
  bool offerSave;
};

// An edit control breaks lines at CR LF only.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  for (const wchar_t c : text) {
    // Looks at what is already written, so "a\nb" becomes "a\r\nb" while "a\r\nb" stays as it is;
    // the empty test guards back() and gives a leading LF its CR.
    if (c == L'\n' && (out.empty() || out.back() != L'\r')) out += L'\r';
    out += c;
  }
  return out;
}

INT_PTR CALLBACK FailureProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* box = reinterpret_cast<const FailureBox*>(lParam);
      SetWindowTextW(window, WideText(box->caption).c_str());
      SetDlgItemTextW(window, IDC_FAILURE_TEXT, WithCrLf(WideText(box->text)).c_str());
      SetDlgItemTextW(window, IDC_FAILURE_SAVE, WideText(SAVE_RECORDING_TEXT).c_str());
      if (!box->offerSave) ShowWindow(GetDlgItem(window, IDC_FAILURE_SAVE), SW_HIDE);
      // OK has the focus: Enter closes the box, as with any message.
      SetFocus(GetDlgItem(window, IDOK));
      // FALSE keeps the focus set above; TRUE would let the dialog manager move it to its own
      // default control.
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
        // Escape and the close box arrive as IDCANCEL and end as OK, so only the save button gives
        // ShowFailure a different result.
        case IDCANCEL:
          EndDialog(window, IDOK);
          return TRUE;
        case IDC_FAILURE_SAVE:
          EndDialog(window, IDC_FAILURE_SAVE);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

std::optional<std::string> Chosen(const std::vector<wchar_t>& buffer) {
  if (buffer[0] == L'\0') return std::nullopt;
  // A wchar_t is one UTF-16 unit on Windows, so the cast changes only the type; the text ends at
  // the first NUL.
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
  FailureBox box{caption, text, offerSave};
  // If the dialog cannot be created the result is 0 or -1, not 1100, so that reads as "no save".
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_FAILURE), owner, FailureProcedure,
                         reinterpret_cast<LPARAM>(&box)) == IDC_FAILURE_SAVE;
}

namespace {

// A file chooser on path, its filter's first entry in force; the working folder stays.
OPENFILENAMEW FileChooser(HWND owner, const wchar_t* filter, std::vector<wchar_t>& path, DWORD flags) {
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof chooser;
  chooser.hwndOwner = owner;
  chooser.lpstrFilter = filter;
  chooser.nFilterIndex = 1;
  // The structure points into path, so the caller's vector must keep its size and outlive the
  // dialog call.
  chooser.lpstrFile = path.data();
  chooser.nMaxFile = static_cast<DWORD>(path.size());
  chooser.Flags = flags | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
  return chooser;
}

}  // namespace

std::optional<std::string> ChooseImageFile(HWND owner) {
  std::vector<wchar_t> path(PATH_CHARS, L'\0');
  OPENFILENAMEW chooser = FileChooser(owner, IMAGE_FILTER, path, OFN_FILEMUSTEXIST);
  if (!GetOpenFileNameW(&chooser)) return std::nullopt;
  return Chosen(path);
}

std::optional<std::string> ChooseRecordingPath(HWND owner, const std::string& suggestedName) {
  std::vector<wchar_t> path(PATH_CHARS, L'\0');
  const std::wstring suggested = WideText(suggestedName);
  // The zeroed buffer ends the copied name: 32767 characters fit with one NUL left, and from 32768
  // on the box opens without a suggestion.
  if (suggested.size() < PATH_CHARS) suggested.copy(path.data(), suggested.size());
  const std::wstring title = WideText(SAVE_RECORDING_TITLE);
  OPENFILENAMEW chooser = FileChooser(owner, RECORDING_FILTER, path, OFN_OVERWRITEPROMPT);
  // Only a pointer is kept, so title has to live until GetSaveFileNameW returns.
  chooser.lpstrTitle = title.c_str();
  if (!GetSaveFileNameW(&chooser)) return std::nullopt;
  return Chosen(path);
}

}  // namespace varnholt::win32
