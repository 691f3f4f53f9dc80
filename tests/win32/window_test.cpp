// varnholt-updater.exe as an operator meets it under Wine: its start, updates of played-back machines,
// the About box, closing mid-update, and its layout at the screen's resolution.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "json/json_line.h"
#include "resources/dialog_templates.h"
#include "text/utf16.h"
#include "win32/window_driver.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

const std::string IMAGE = SourceFile("tests/recording/kernel_recordings/image.KVF");
const std::string SUCCESS = SourceFile("tests/recording/kernel_recordings/success.jsonl.gz");
const std::string SILENT = SourceFile("tests/recording/kernel_recordings/silent_from_a_data_frame.jsonl.gz");
constexpr char IMAGE_LENGTH[] = "0xFA0";  // 4000 bytes, as the fields write lengths
constexpr char EMULATED_TITLE[] = MAIN_WINDOW_TITLE " (emulated)";
constexpr char NO_DEVICE[] = "No device found.Please check the USB connection.";
constexpr char CONFIRM_CLOSE_START[] = "An update is running.";
constexpr char SAVE_RECORDING[] = "Save Recording...";

// The driver measures in the screen's pixels, as the window draws.
const bool g_dpiAware = MeasureInScreenPixels();

// Each row's test is named by its name.
template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_dpiAware) << "the driver could not be made DPI aware";
    const char* base = std::getenv("LOCALAPPDATA");
    ASSERT_NE(base, nullptr) << "the tests' state folder is given in LOCALAPPDATA";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    m_state = files::PathOf(base) / "window_test" / files::PathOf(name);
    fs::remove_all(m_state);
    fs::create_directories(m_state);
  }

  std::vector<json::Object> History() const {
    std::vector<json::Object> records;
    std::ifstream in(m_state / "Varnholt Updater" / "history.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      std::optional<json::Object> record = json::ParseLine(line);
      if (!record) {
        ADD_FAILURE() << "not one JSON object: " << line;
        continue;
      }
      records.push_back(std::move(*record));
    }
    return records;
  }

  // The window's image loaded, Update ready.
  static void WaitForImage(RunningWindow& app) {
    ASSERT_NE(app.WaitForMain(), nullptr) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return app.IsEnabled(IDC_UPDATE); })) << "Update never enabled";
    EXPECT_EQ(app.ControlText(IDC_FILE_LENGTH), IMAGE_LENGTH);
    EXPECT_NE(app.ControlText(IDC_MODEL), "NULL");
  }

  static void ExitAndWait(RunningWindow& app) {
    ASSERT_TRUE(app.IsEnabled(IDC_EXIT));
    app.Click(IDC_EXIT);
    EXPECT_TRUE(app.WaitForExit().has_value()) << "Exit did not end the program";
  }

  fs::path m_state;
};

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  const char* title;
  bool machineFound;
};
void PrintTo(const StartCase& row, std::ostream* os) { *os << row.name; }

class StartTest : public WindowTest, public ::testing::WithParamInterface<StartCase> {};

// Wine's USB lists no machine: the box comes before the window and again at
// each Connect USB, which stays enabled; a played-back machine is counted.
TEST_P(StartTest, OpensTitledWithItsFieldsAtRest) {
  const StartCase& row = GetParam();
  RunningWindow app(row.args, m_state);
  if (!row.machineFound) {
    HWND box = app.WaitForBox();
    ASSERT_NE(box, nullptr) << "no box saying that no machine was found";
    EXPECT_EQ(app.Main(), nullptr) << "the box comes before the window is shown";
    EXPECT_EQ(TextOf(box), "");
    EXPECT_NE(AllTextsOf(box).find(NO_DEVICE), std::string::npos) << AllTextsOf(box);
    RunningWindow::Answer(box, IDOK);
  }
  HWND main = app.WaitForMain();
  ASSERT_NE(main, nullptr) << "no main window";
  EXPECT_EQ(TextOf(main), row.title);

  const struct {
    int id;
    const char* text;
    bool enabled;
  } controls[] = {
      {IDC_LOAD_FILE, IDC_LOAD_FILE_TEXT, true},         {IDC_UPDATE, BUTTON_UPDATE, false},
      {IDC_CONNECT_USB, IDC_CONNECT_USB_TEXT, !row.machineFound}, {IDC_EXIT, IDC_EXIT_TEXT, true},
      {IDC_LOG, "WELCOME\r\n", true},                    {IDC_MODEL, "NULL", true},
      {IDC_FILE_LENGTH, "0", true},                      {IDC_SEND_LENGTH, "0", true},
      {IDC_MODEL_LABEL, LABEL_DEVICE_MODEL, true},       {IDC_LOG_GROUP, IDC_LOG_GROUP_TEXT, true},
  };
  for (const auto& control : controls) {
    SCOPED_TRACE(control.id);
    EXPECT_EQ(app.ControlText(control.id), control.text);
    EXPECT_EQ(app.IsEnabled(control.id), control.enabled);
  }

  if (!row.machineFound) {
    app.Click(IDC_CONNECT_USB);
    HWND box = app.WaitForBox();
    ASSERT_NE(box, nullptr) << "Connect USB found no machine and said nothing";
    EXPECT_NE(AllTextsOf(box).find(NO_DEVICE), std::string::npos) << AllTextsOf(box);
    RunningWindow::Answer(box, IDOK);
    ASSERT_TRUE(app.WaitForNoBox());
    EXPECT_TRUE(app.IsEnabled(IDC_CONNECT_USB));
  }
  ExitAndWait(app);
  EXPECT_TRUE(History().empty());
}

INSTANTIATE_TEST_SUITE_P(Machines, StartTest,
                         ::testing::Values(StartCase{"NoMachineOnUsb", {}, MAIN_WINDOW_TITLE, false},
                                           StartCase{"PlayedBack", {"--emulate", SUCCESS}, EMULATED_TITLE, true}),
                         RowName<StartCase>);

struct UpdateCase {
  const char* name;
  std::string recording;
  const char* lastLine;  // as the pane shows it, in capitals
  const char* result;    // the history's
  const char* reason;    // what the failure box says; "" when there must be none
};
void PrintTo(const UpdateCase& row, std::ostream* os) { *os << row.name; }

class UpdateTest : public WindowTest, public ::testing::WithParamInterface<UpdateCase> {};

// Update runs to its end on the played-back machine, the buttons come back,
// a failure is explained in a box of the window's own, and the history
// keeps the update as the window's.
TEST_P(UpdateTest, RunsToItsEndAndIsRecorded) {
  const UpdateCase& row = GetParam();
  RunningWindow app({"--emulate", row.recording, IMAGE}, m_state);
  WaitForImage(app);
  if (HasFatalFailure()) return;

  app.Click(IDC_UPDATE);
  const std::string end = std::string(row.lastLine) + "\r\n";
  ASSERT_TRUE(WaitUntil([&] { return app.ControlText(IDC_LOG).ends_with(end); })) << app.ControlText(IDC_LOG);
  EXPECT_EQ(app.ControlText(IDC_LOG).find("WELCOME"), std::string::npos) << "Update empties the log";
  EXPECT_TRUE(WaitUntil([&] { return app.IsEnabled(IDC_LOAD_FILE) && app.IsEnabled(IDC_UPDATE); }));
  EXPECT_FALSE(app.IsEnabled(IDC_CONNECT_USB));

  if (*row.reason) {
    HWND box = app.WaitForBox();
    ASSERT_NE(box, nullptr) << "no failure box";
    const std::string says = AllTextsOf(box);
    EXPECT_NE(says.find(row.reason), std::string::npos) << says;
    EXPECT_NE(says.find(SAVE_RECORDING), std::string::npos) << says;
    EXPECT_FALSE(IsWindowEnabled(app.Main())) << "the box is the window's own";
    RunningWindow::Answer(box, IDOK);
    ASSERT_TRUE(app.WaitForNoBox());
  } else {
    EXPECT_EQ(app.Box(), nullptr);
    EXPECT_EQ(app.ControlText(IDC_SEND_LENGTH), IMAGE_LENGTH);
  }
  ExitAndWait(app);

  const std::vector<json::Object> history = History();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].value("source", ""), "window");
  EXPECT_EQ(history[0].value("result", ""), row.result);
  EXPECT_EQ(history[0].value("length", 0U), 4000U);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, UpdateTest,
    ::testing::Values(UpdateCase{"Success", SUCCESS, "UPDATE SUCCESS!", "success", ""},
                      UpdateCase{"SilentMachine", SILENT, "UPDATE FAILED!", "failed", "no reply to pack 4"}),
    RowName<UpdateCase>);

struct CloseCase {
  const char* name;
  int answer;
  const char* result;
};
void PrintTo(const CloseCase& row, std::ostream* os) { *os << row.name; }

class CloseMidUpdateTest : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

// Closing while an update runs asks first: No lets the update finish, Yes
// ends the program once the update is stopped and recorded.
TEST_P(CloseMidUpdateTest, AsksFirst) {
  const CloseCase& row = GetParam();
  RunningWindow app({"--emulate", SUCCESS, IMAGE}, m_state);
  WaitForImage(app);
  if (HasFatalFailure()) return;

  // Queued behind Update, the close comes while the update runs: its end
  // reaches the window only after both.
  app.Click(IDC_UPDATE);
  PostMessageW(app.Main(), WM_SYSCOMMAND, SC_CLOSE, 0);
  HWND box = app.WaitForBox();
  ASSERT_NE(box, nullptr) << "closing mid-update asked nothing";
  EXPECT_NE(AllTextsOf(box).find(CONFIRM_CLOSE_START), std::string::npos) << AllTextsOf(box);
  RunningWindow::Answer(box, row.answer);

  if (row.answer == IDNO) {
    ASSERT_TRUE(WaitUntil([&] { return app.ControlText(IDC_LOG).ends_with("UPDATE SUCCESS!\r\n"); }))
        << app.ControlText(IDC_LOG);
    ExitAndWait(app);
  } else {
    EXPECT_TRUE(app.WaitForExit().has_value()) << "Yes did not end the program";
  }
  const std::vector<json::Object> history = History();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].value("result", ""), row.result);
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseMidUpdateTest,
                         ::testing::Values(CloseCase{"No", IDNO, "success"}, CloseCase{"Yes", IDYES, "interrupted"}),
                         RowName<CloseCase>);

struct AboutCase {
  const char* name;
  UINT message;
  WPARAM wParam;
};
void PrintTo(const AboutCase& row, std::ostream* os) { *os << row.name; }

class AboutTest : public WindowTest, public ::testing::WithParamInterface<AboutCase> {};

// The system menu's About item opens the About box; while it is open the
// window takes no input, and closing it leaves the window as it was.
TEST_P(AboutTest, OpensFromTheSystemMenuAndCloses) {
  RunningWindow app({"--emulate", SUCCESS}, m_state);
  HWND main = app.WaitForMain();
  ASSERT_NE(main, nullptr) << "no main window";
  const std::string log = app.ControlText(IDC_LOG);

  PostMessageW(main, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  HWND about = app.WaitForBox();
  ASSERT_NE(about, nullptr) << "no About box";
  EXPECT_EQ(TextOf(about), ABOUT_CAPTION);
  EXPECT_EQ(TextOf(GetDlgItem(about, IDC_ABOUT_NAME)), IDC_ABOUT_NAME_TEXT);
  EXPECT_EQ(TextOf(GetDlgItem(about, IDC_ABOUT_NOTICE)), IDC_ABOUT_NOTICE_TEXT);
  EXPECT_EQ(TextOf(GetDlgItem(about, IDC_ABOUT_OK)), IDC_ABOUT_OK_TEXT);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowEnabled(main); })) << "the window took input behind the box";

  PostMessageW(about, GetParam().message, GetParam().wParam, 0);
  ASSERT_TRUE(app.WaitForNoBox()) << "the About box stayed open";
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(main) != FALSE; }));
  EXPECT_EQ(app.Main(), main);
  EXPECT_EQ(TextOf(main), EMULATED_TITLE);
  EXPECT_EQ(app.ControlText(IDC_LOG), log);
  ExitAndWait(app);
}

INSTANTIATE_TEST_SUITE_P(Ways, AboutTest,
                         ::testing::Values(AboutCase{"Enter", WM_KEYDOWN, VK_RETURN},
                                           AboutCase{"Escape", WM_KEYDOWN, VK_ESCAPE},
                                           AboutCase{"CloseBox", WM_SYSCOMMAND, SC_CLOSE}),
                         RowName<AboutCase>);

// The pixels a line of text takes in the dialogs' font at dpi.
SIZE TextExtent(const std::string& utf8, int dpi) {
  const std::optional<std::u16string> text = Utf16FromUtf8(utf8);
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = CreateFontW(-MulDiv(MAIN_DIALOG_FONT_POINTS, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH, L"MS Shell Dlg 2");
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, 0, 0};
  DrawTextW(dc, reinterpret_cast<const wchar_t*>(text->c_str()), static_cast<int>(text->size()), &r,
            DT_CALCRECT | DT_SINGLELINE);
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Every control of dialog lies inside its client area, and each one-line
// text fits its control: nothing is cut off at this resolution.
void ExpectNothingCutOff(HWND dialog, int dpi) {
  RECT client{};
  GetClientRect(dialog, &client);
  std::vector<HWND> controls;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
  ASSERT_FALSE(controls.empty());
  for (HWND control : controls) {
    const std::string text = TextOf(control);
    SCOPED_TRACE(TextOf(dialog) + ": control " + std::to_string(GetDlgCtrlID(control)) + " \"" + text + "\"");
    RECT inDialog{};
    GetWindowRect(control, &inDialog);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&inDialog), 2);
    EXPECT_GE(inDialog.left, client.left);
    EXPECT_GE(inDialog.top, client.top);
    EXPECT_LE(inDialog.right, client.right);
    EXPECT_LE(inDialog.bottom, client.bottom);

    const LONG style = GetWindowLongW(control, GWL_STYLE);
    const std::string kind = ClassOf(control);
    // An icon's "text" is its resource's number.
    const bool noLine = (kind == "Edit" && (style & ES_MULTILINE)) || (kind == "Static" && (style & SS_TYPEMASK) == SS_ICON);
    if (text.empty() || noLine || (kind != "Button" && kind != "Static" && kind != "Edit")) continue;
    RECT area{};
    GetClientRect(control, &area);
    const SIZE needs = TextExtent(text, dpi);
    // A push button's frame and a group box's line take a few pixels each side.
    const bool groupBox = kind == "Button" && (style & BS_TYPEMASK) == BS_GROUPBOX;
    const int frame = kind == "Button" ? MulDiv(groupBox ? 8 : 4, dpi, 96) : 0;
    EXPECT_LE(needs.cx + frame, area.right - area.left) << "its text is wider than it";
    if (!groupBox) {
      EXPECT_LE(needs.cy, area.bottom - area.top) << "its text is taller than it";
    }
  }
}

// At the screen's resolution (96 or 144 DPI, the harness's prefix) the
// window and the About box are scaled to it and nothing is cut off.
TEST_F(WindowTest, LayoutFitsAtTheScreensResolution) {
  const char* expected = std::getenv("VARNHOLT_TEST_DPI");
  ASSERT_NE(expected, nullptr) << "the harness names the screen's DPI in VARNHOLT_TEST_DPI";
  const int dpi = std::atoi(expected);
  RunningWindow app({"--emulate", SUCCESS, IMAGE}, m_state);
  WaitForImage(app);
  if (HasFatalFailure()) return;
  HWND main = app.Main();
  EXPECT_EQ(static_cast<int>(GetDpiForWindow(main)), dpi);
  // A dialog unit of the dialogs' font is more than 1.25 pixels at 96 DPI:
  // a window that did not scale with the screen falls short of it.
  RECT client{};
  GetClientRect(main, &client);
  EXPECT_GE(client.right, MulDiv(MAIN_DIALOG_CX * 5, dpi, 4 * 96));
  RECT frame{};
  GetWindowRect(main, &frame);
  EXPECT_LE(frame.right - frame.left, GetSystemMetrics(SM_CXVIRTUALSCREEN)) << "wider than the screen";
  EXPECT_LE(frame.bottom - frame.top, GetSystemMetrics(SM_CYVIRTUALSCREEN)) << "taller than the screen";
  ExpectNothingCutOff(main, dpi);

  PostMessageW(main, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  HWND about = app.WaitForBox();
  ASSERT_NE(about, nullptr) << "no About box";
  ExpectNothingCutOff(about, dpi);
  RunningWindow::Answer(about, IDOK);
  ASSERT_TRUE(app.WaitForNoBox());
  ExitAndWait(app);
}

}  // namespace
}  // namespace varnholt::test
