// Drives the Windows window from another process, as an operator would: finds it, reads and clicks its controls.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnholt::test {

// CI is a loaded 2-core machine, and Wine starts a program in seconds there.
inline constexpr std::chrono::milliseconds GENEROUS_BOUND{180'000};

// True once condition holds; false when bound passed first. Looks again
// every few milliseconds.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = GENEROUS_BOUND);

// Makes this process measure in the screen's pixels, as a per-monitor
// aware window draws; true when it does.
bool MeasureInScreenPixels();

// A window's text in UTF-8 (WM_GETTEXT: a control's, not only a caption's);
// empty when the window is gone or does not answer.
std::string TextOf(HWND window);
std::string ClassOf(HWND window);
// The caption and every child's text, one a line: what a box says.
std::string AllTextsOf(HWND box);

// The machines and images the window is given, from the checked-in files.
std::string SourceFile(const std::string& relative);

class RunningWindow {
 public:
  // Starts varnholt-updater.exe with args (UTF-8), its history and
  // recordings under stateFolder.
  RunningWindow(const std::vector<std::string>& args, const std::filesystem::path& stateFolder);
  // Ends the program if a test left it running.
  ~RunningWindow();
  RunningWindow(const RunningWindow&) = delete;
  RunningWindow& operator=(const RunningWindow&) = delete;

  // The main window: the process's visible dialog holding the log pane;
  // nullptr while there is none.
  HWND Main() const;
  // Main(), once it is shown; nullptr when it was not within the bound.
  HWND WaitForMain();
  // A visible top-level window of the program other than the main window
  // (a message box, the About box, the failure box); nullptr when none.
  HWND Box() const;
  HWND WaitForBox();
  bool WaitForNoBox();

  HWND Control(int id) const;
  std::string ControlText(int id) const { return TextOf(Control(id)); }
  bool IsEnabled(int id) const;
  // An operator's click on an enabled button: the command its parent gets.
  void Click(int id) const;
  // Sends an operator's answer to a box: IDOK, IDCANCEL, IDYES...
  static void Answer(HWND box, int command);

  // The exit status once the program ended within the bound.
  std::optional<std::uint32_t> WaitForExit(std::chrono::milliseconds bound = GENEROUS_BOUND);
  std::uint32_t ProcessId() const { return m_processId; }

 private:
  std::vector<HWND> VisibleWindows() const;

  HANDLE m_process = nullptr;
  std::uint32_t m_processId = 0;
};

}  // namespace varnholt::test
