// A dialog from the program's resources, made without showing it: its
// template's WS_VISIBLE taken out, so no desktop is needed to look at it.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <vector>

namespace varnholt::win32::testing {

inline INT_PTR CALLBACK QuietProcedure(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

class HiddenDialog {
 public:
  explicit HiddenDialog(int id) {
    // The progress bar's class, as the program registers it.
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5) /* RT_DIALOG */);
    if (found == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(instance, found)));
    m_template.assign(bytes, bytes + SizeofResource(instance, found));
    // DLGTEMPLATEEX: version, signature, help id, extended style, style.
    constexpr std::size_t STYLE_AT = 12;
    DWORD style = 0;
    std::memcpy(&style, m_template.data() + STYLE_AT, sizeof style);
    style &= ~static_cast<DWORD>(WS_VISIBLE);
    std::memcpy(m_template.data() + STYLE_AT, &style, sizeof style);
    m_window = CreateDialogIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE*>(m_template.data()), nullptr,
                                          QuietProcedure, 0);
  }
  ~HiddenDialog() {
    if (m_window) DestroyWindow(m_window);
  }
  HiddenDialog(const HiddenDialog&) = delete;
  HiddenDialog& operator=(const HiddenDialog&) = delete;

  HWND Window() const { return m_window; }
  HWND Control(int id) const { return GetDlgItem(m_window, id); }

 private:
  std::vector<unsigned char> m_template;
  HWND m_window = nullptr;
};

}  // namespace varnholt::win32::testing
