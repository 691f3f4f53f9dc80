// Names for screen readers where the dialog's order gives none: a field
// takes its name from the label before it, and dialog 102 states its labels
// after their fields.
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

namespace varnholt::win32 {

// Each control (first) is named by the current text of another (second).
// Quietly nothing where the system offers no annotation service.
void NameControlsFromLabels(HWND dialog, const std::vector<std::pair<int, int>>& controlAndLabel);

}  // namespace varnholt::win32
