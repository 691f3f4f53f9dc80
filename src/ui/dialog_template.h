// The window templates as data, for a toolkit that builds its own controls:
// controls in creation order, laid out in dialog units, and the arithmetic
// that turns dialog units into pixels.
#pragma once

#include <array>
#include <cstdint>

#include "resources/dialog_templates.h"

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

// Dialog 102, in template order, which is also the tab order.
inline constexpr std::array<ControlTemplate, 15> MAIN_DIALOG_CONTROLS{{
    {IDC_PROGRESS, ControlKind::ProgressBar, nullptr, IDC_PROGRESS_RECT},
    {IDC_CONNECT_USB, ControlKind::PushButton, IDC_CONNECT_USB_TEXT, IDC_CONNECT_USB_RECT},
    {IDC_FILE_LENGTH, ControlKind::Edit, nullptr, IDC_FILE_LENGTH_RECT},
    {IDC_SEND_LENGTH, ControlKind::Edit, nullptr, IDC_SEND_LENGTH_RECT},
    {IDC_MODEL, ControlKind::Edit, nullptr, IDC_MODEL_RECT},
    {IDC_EXIT, ControlKind::PushButton, IDC_EXIT_TEXT, IDC_EXIT_RECT},
    {IDC_LOAD_FILE, ControlKind::PushButton, IDC_LOAD_FILE_TEXT, IDC_LOAD_FILE_RECT},
    {IDC_UPDATE, ControlKind::PushButton, IDC_UPDATE_TEXT, IDC_UPDATE_RECT},
    {IDC_FILE_GROUP, ControlKind::GroupBox, IDC_FILE_GROUP_TEXT, IDC_FILE_GROUP_RECT},
    {IDC_BUTTON_GROUP, ControlKind::GroupBox, nullptr, IDC_BUTTON_GROUP_RECT},
    {IDC_FILE_LENGTH_LABEL, ControlKind::Label, IDC_FILE_LENGTH_LABEL_TEXT, IDC_FILE_LENGTH_LABEL_RECT},
    {IDC_SEND_LENGTH_LABEL, ControlKind::Label, IDC_SEND_LENGTH_LABEL_TEXT, IDC_SEND_LENGTH_LABEL_RECT},
    {IDC_MODEL_LABEL, ControlKind::Label, IDC_MODEL_LABEL_TEXT, IDC_MODEL_LABEL_RECT},
    {IDC_LOG, ControlKind::LogPane, nullptr, IDC_LOG_RECT},
    {IDC_LOG_GROUP, ControlKind::GroupBox, IDC_LOG_GROUP_TEXT, IDC_LOG_GROUP_RECT},
}};

// Dialog 100.
inline constexpr std::array<ControlTemplate, 4> ABOUT_DIALOG_CONTROLS{{
    {IDC_ABOUT_ICON, ControlKind::Icon, nullptr, IDC_ABOUT_ICON_RECT},
    {IDC_ABOUT_NAME, ControlKind::Label, IDC_ABOUT_NAME_TEXT, IDC_ABOUT_NAME_RECT},
    {IDC_ABOUT_NOTICE, ControlKind::Label, IDC_ABOUT_NOTICE_TEXT, IDC_ABOUT_NOTICE_RECT},
    {IDC_ABOUT_OK, ControlKind::PushButton, IDC_ABOUT_OK_TEXT, IDC_ABOUT_OK_RECT},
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
