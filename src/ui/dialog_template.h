// The window templates as data: controls in creation order, laid out in
// dialog units, and the arithmetic that turns dialog units into pixels.
#pragma once

#include <array>
#include <cstdint>

namespace varnholt {

enum class ControlKind { ProgressBar, PushButton, Edit, GroupBox, Label, LogPane, Icon };

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;  // template text; nullptr when the control has none
  int x;
  int y;
  int cx;
  int cy;
};

// The font's base units: average character width and character height in pixels.
struct DialogBaseUnits {
  int x;
  int y;
};

struct PixelRect {
  int x;
  int y;
  int width;
  int height;
};

// a * b / c rounded half away from zero, as dialog-unit mapping has always rounded.
constexpr int MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  const long long rounded = product >= 0 ? (product + half) / c : (product - half) / c;
  return static_cast<int>(rounded);
}

// Horizontal dialog units are quarters of the average character width,
// vertical ones eighths of the character height.
constexpr int DluToPixelsX(int dlu, DialogBaseUnits base) { return MulDiv(dlu, base.x, 4); }
constexpr int DluToPixelsY(int dlu, DialogBaseUnits base) { return MulDiv(dlu, base.y, 8); }

constexpr PixelRect MapDialogRect(int x, int y, int cx, int cy, DialogBaseUnits base) {
  return {DluToPixelsX(x, base), DluToPixelsY(y, base), DluToPixelsX(cx, base), DluToPixelsY(cy, base)};
}

constexpr PixelRect MapControl(const ControlTemplate& c, DialogBaseUnits base) {
  return MapDialogRect(c.x, c.y, c.cx, c.cy, base);
}

// The average character width from the width of the 52 letters, rounded the
// way the classic dialog manager does it.
constexpr int AverageCharWidth(int alphabetWidth) { return (alphabetWidth / 26 + 1) / 2; }

inline constexpr char BASE_UNIT_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Control identifiers of the main window.
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_CONNECT_USB = 1003;
inline constexpr int IDC_FILE_LENGTH = 1005;
inline constexpr int IDC_SEND_LENGTH = 1006;
inline constexpr int IDC_LOG = 1007;
inline constexpr int IDC_MODEL = 1010;
inline constexpr int IDC_LOAD_FILE = 1011;
inline constexpr int IDC_UPDATE = 1012;
inline constexpr int IDC_FILE_GROUP = 1013;
inline constexpr int IDC_BUTTON_GROUP = 1014;
inline constexpr int IDC_FILE_LENGTH_LABEL = 1015;
inline constexpr int IDC_SEND_LENGTH_LABEL = 1016;
inline constexpr int IDC_MODEL_LABEL = 1017;
inline constexpr int IDC_LOG_GROUP = 1018;
inline constexpr int IDC_EXIT = 2;  // the cancel command

// Identifiers of the About box.
inline constexpr int IDC_ABOUT_ICON = 1013;
inline constexpr int IDC_ABOUT_NAME = 1015;
inline constexpr int IDC_ABOUT_NOTICE = 1014;
inline constexpr int IDC_ABOUT_OK = 1;  // the OK command

inline constexpr int MAIN_DIALOG_CX = 302;
inline constexpr int MAIN_DIALOG_CY = 177;
inline constexpr int MAIN_DIALOG_FONT_POINTS = 9;

// Dialog 102, in template order, which is also the tab order.
inline constexpr std::array<ControlTemplate, 15> MAIN_DIALOG_CONTROLS{{
    {IDC_PROGRESS, ControlKind::ProgressBar, nullptr, 7, 123, 286, 11},
    {IDC_CONNECT_USB, ControlKind::PushButton, "Connect USB", 154, 144, 64, 19},
    {IDC_FILE_LENGTH, ControlKind::Edit, nullptr, 15, 31, 72, 12},
    {IDC_SEND_LENGTH, ControlKind::Edit, nullptr, 15, 66, 72, 12},
    {IDC_MODEL, ControlKind::Edit, nullptr, 15, 101, 72, 12},
    {IDC_EXIT, ControlKind::PushButton, "Exit", 224, 145, 64, 19},
    {IDC_LOAD_FILE, ControlKind::PushButton, "Load File", 14, 144, 64, 19},
    {IDC_UPDATE, ControlKind::PushButton, "UpLoad", 84, 144, 64, 19},
    {IDC_FILE_GROUP, ControlKind::GroupBox, "File Properties", 7, 7, 84, 112},
    {IDC_BUTTON_GROUP, ControlKind::GroupBox, nullptr, 7, 135, 287, 35},
    {IDC_FILE_LENGTH_LABEL, ControlKind::Label, "File Length", 16, 20, 58, 8},
    {IDC_SEND_LENGTH_LABEL, ControlKind::Label, "Send Length", 16, 55, 58, 8},
    {IDC_MODEL_LABEL, ControlKind::Label, "Machine Type", 16, 90, 58, 8},
    {IDC_LOG, ControlKind::LogPane, nullptr, 100, 17, 187, 98},
    {IDC_LOG_GROUP, ControlKind::GroupBox, "LOG MESSAGE", 95, 7, 199, 112},
}};

inline constexpr int ABOUT_DIALOG_CX = 235;
inline constexpr int ABOUT_DIALOG_CY = 60;
inline constexpr int ABOUT_DIALOG_FONT_POINTS = 9;

// Dialog 100. The notice text is the application's own choice.
inline constexpr std::array<ControlTemplate, 4> ABOUT_DIALOG_CONTROLS{{
    {IDC_ABOUT_ICON, ControlKind::Icon, nullptr, 11, 17, 20, 20},
    {IDC_ABOUT_NAME, ControlKind::Label, "OmniFirmwareWriter 1.0 ver", 40, 10, 137, 8},
    {IDC_ABOUT_NOTICE, ControlKind::Label, "Varnholt firmware updater", 40, 25, 119, 8},
    {IDC_ABOUT_OK, ControlKind::PushButton, "Enter", 178, 7, 50, 14},
}};

// The template entry with that identifier, or nullptr.
template <std::size_t N>
constexpr const ControlTemplate* FindControl(const std::array<ControlTemplate, N>& controls, int id) {
  for (const ControlTemplate& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace varnholt
