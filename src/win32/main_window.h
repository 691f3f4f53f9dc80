// The operator's main window on Win32: dialog 102 from the resource script,
// drawn for the operator's desk. Buttons go to the desk; the desk sets the
// controls through this window's DeskFace. No update logic lives here.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "desk/desk_face.h"
#include "desk/operator_desk.h"
#include "link/device_link.h"
#include "win32/window_mailbox.h"

namespace varnholt::win32 {

struct MainWindowStart {
  std::unique_ptr<DeviceLink> link;  // nothing: the machines on USB
  // Set when the machines are recordings played back.
  OperatorDesk::DifferenceFinder firstDifference;
  // Loaded once the window shows, as Load File would load it.
  std::optional<std::string> imagePath;
};

class MainWindow final : public DeskFace {
 public:
  MainWindow(HINSTANCE instance, MainWindowStart start);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and returns once it has ended, with how it ended.
  DeskEnd Run();

  // DeskFace, on the window's thread.
  void EnableControl(int id, bool enabled) override;
  void SetControlText(int id, const std::string& text) override;
  void SetTitle(const std::string& text) override;
  void SetBusy(bool busy) override;
  void ClearLog() override;
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetProgressPos(int position) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool ShowFailure(const std::string& text, bool offerSave) override;
  std::optional<std::string> ChooseImageFile() override;
  std::optional<std::string> ChooseRecordingPath(const std::string& suggestedName) override;
  void EndWindow(DeskEnd how) override;

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR On(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCommand(int id);
  // Whatever answer the procedure gives the system for message.
  INT_PTR Answer(LRESULT result);
  void AddAboutItem();
  void SetIcons();
  HWND Control(int id) const { return GetDlgItem(m_window, id); }

  HINSTANCE m_instance;
  MainWindowStart m_start;
  HWND m_window = nullptr;
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
  bool m_busy = false;
  bool m_blockingShutdown = false;
  std::unique_ptr<WindowMailbox> m_mailbox;  // outlives the desk
  std::unique_ptr<OperatorDesk> m_desk;
};

// Dialog 100, modal, owned by owner: it takes no input until the box closes.
void ShowAboutBox(HINSTANCE instance, HWND owner);

}  // namespace varnholt::win32
