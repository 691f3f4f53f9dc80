// The dialogs as the resource script makes them from the shared header:
// every control in template order (the tab order), with its text and the
// styles the window relies on.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "hidden_dialog.h"
#include "resources/dialog_templates.h"
#include "win32/log_pane.h"

namespace varnholt::win32 {
namespace {

// Checks the dialogs built from the program's resources against tables written out by hand.
// ExpectControls creates a dialog hidden, lets Children walk its child windows, and compares the
// two lists position by position, so a control that is moved, added or dropped fails the test. The
// same struct serves both sides: a table row fills all four members, while a walked row carries
// just the id and the whole style word. Every test makes its own dialog, and nothing is shared
// between them.
struct Expected {
  int id;
  const wchar_t* className;
  const char* text;  // nothing: not looked at
  LONG styleSet;  // these bits on
};

// The dialog manager creates controls in template order and puts each new one below its siblings,
// so walking from GW_CHILD through GW_HWNDNEXT gives back that order.
std::vector<Expected> Children(HWND dialog) {
  std::vector<Expected> found;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    found.push_back({GetDlgCtrlID(child), nullptr, nullptr, GetWindowLongW(child, GWL_STYLE)});
  }
  return found;
}

// Window class names ignore case, hence lstrcmpiW. The buffer starts zeroed, so a failed
// GetClassNameW compares as an empty name and gives false.
bool IsClass(HWND control, const wchar_t* name) {
  wchar_t actual[64] = {};
  GetClassNameW(control, actual, 64);
  return lstrcmpiW(actual, name) == 0;
}

void ExpectControls(int dialogId, const std::vector<Expected>& expected) {
  const testing::HiddenDialog dialog(dialogId);
  ASSERT_NE(dialog.Window(), nullptr);
  const std::vector<Expected> found = Children(dialog.Window());
  // Must stop here on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(expected[i].id));
    EXPECT_EQ(found[i].id, expected[i].id);
    // Class and text are looked up by id, not by position, because the walked rows leave both
    // null. This needs ids that are unique within the dialog.
    EXPECT_TRUE(IsClass(dialog.Control(expected[i].id), expected[i].className));
    // A null text skips the check, while "" demands that the control is empty.
    if (expected[i].text) {
      EXPECT_EQ(WindowText(dialog.Control(expected[i].id)), expected[i].text);
    }
    // Extra style bits are allowed and a styleSet of 0 accepts anything. For a group box the mask
    // is 7, so a plain push button (0) gives 0 and fails.
    EXPECT_EQ(found[i].styleSet & expected[i].styleSet, expected[i].styleSet);
  }
}

constexpr LONG FIELD = ES_AUTOHSCROLL | WS_TABSTOP;
// ES_UPPERCASE is what turns log lines into capitals; the log pane's tests depend on it.
constexpr LONG PANE = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_UPPERCASE | WS_VSCROLL | WS_TABSTOP;

TEST(DialogTemplate, MainDialogHoldsItsControlsInTabOrder) {
  ExpectControls(IDD_MAIN, {
                               {IDC_PROGRESS, PROGRESS_CLASSW, "", PBS_SMOOTH},
                               {IDC_CONNECT_USB, L"Button", IDC_CONNECT_USB_TEXT, WS_TABSTOP},
                               {IDC_FILE_LENGTH, L"Edit", "", FIELD},
                               {IDC_SEND_LENGTH, L"Edit", "", FIELD},
                               {IDC_MODEL, L"Edit", "", FIELD},
                               {IDC_EXIT, L"Button", IDC_EXIT_TEXT, WS_TABSTOP},
                               {IDC_LOAD_FILE, L"Button", IDC_LOAD_FILE_TEXT, WS_TABSTOP},
                               {IDC_UPDATE, L"Button", IDC_UPDATE_TEXT, WS_TABSTOP},
                               {IDC_FILE_GROUP, L"Button", IDC_FILE_GROUP_TEXT, BS_GROUPBOX},
                               {IDC_BUTTON_GROUP, L"Button", "", BS_GROUPBOX},
                               {IDC_FILE_LENGTH_LABEL, L"Static", IDC_FILE_LENGTH_LABEL_TEXT, 0},
                               {IDC_SEND_LENGTH_LABEL, L"Static", IDC_SEND_LENGTH_LABEL_TEXT, 0},
                               {IDC_MODEL_LABEL, L"Static", IDC_MODEL_LABEL_TEXT, 0},
                               {IDC_LOG, L"Edit", "", PANE},
                               {IDC_LOG_GROUP, L"Button", IDC_LOG_GROUP_TEXT, BS_GROUPBOX},
                           });
}

// An edit's WS_BORDER is drawn as a client edge in a dialog.
bool HasBorder(HWND control) {
  return (GetWindowLongW(control, GWL_STYLE) & WS_BORDER) != 0 ||
         (GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
}

TEST(DialogTemplate, FieldsHaveBordersAndStartWritableTheLogPaneHasNone) {
  const testing::HiddenDialog dialog(IDD_MAIN);
  ASSERT_NE(dialog.Window(), nullptr);
  for (const int field : {IDC_FILE_LENGTH, IDC_SEND_LENGTH, IDC_MODEL}) EXPECT_TRUE(HasBorder(dialog.Control(field)));
  EXPECT_FALSE(HasBorder(dialog.Control(IDC_LOG)));
  // Made read-only at start by the window, as the template leaves them.
  EXPECT_EQ(GetWindowLongW(dialog.Control(IDC_FILE_LENGTH), GWL_STYLE) & ES_READONLY, 0);
  // WS_EX_APPWINDOW gives the window its own taskbar button while it is visible.
  EXPECT_NE(GetWindowLongW(dialog.Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  EXPECT_EQ(WindowText(dialog.Window()), MAIN_DIALOG_CAPTION);
}

TEST(DialogTemplate, AboutBoxShowsItsNameWithoutMnemonicsAndEnterIsDefault) {
  ExpectControls(IDD_ABOUTBOX, {
                                   {IDC_ABOUT_ICON, L"Static", nullptr, SS_ICON},
                                   {IDC_ABOUT_NAME, L"Static", IDC_ABOUT_NAME_TEXT, SS_NOPREFIX},
                                   {IDC_ABOUT_NOTICE, L"Static", IDC_ABOUT_NOTICE_TEXT, 0},
                                   {IDC_ABOUT_OK, L"Button", IDC_ABOUT_OK_TEXT,
                                    BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
                               });
  // ExpectControls has already destroyed its dialog on return, so the caption needs a second one.
  const testing::HiddenDialog about(IDD_ABOUTBOX);
  EXPECT_EQ(WindowText(about.Window()), ABOUT_CAPTION);
}

TEST(DialogTemplate, AboutItemTextIsString101) {
  wchar_t text[128] = {};
  // LoadStringW returns the number of characters copied, and 0 when the string is missing.
  ASSERT_GT(LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, text, 128), 0);
  EXPECT_EQ(WideText(ABOUT_MENU_ITEM), std::wstring(text));
}

}  // namespace
}  // namespace varnholt::win32
