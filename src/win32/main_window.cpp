// The operator's main window on Win32: dialog 102 as the desk's face.
#include "win32/main_window.h"

#include <commctrl.h>

#include <chrono>
#include <utility>

#include "resources/dialog_templates.h"
#include "sequencer/operator_view.h"
#include "win32/accessible_names.h"
#include "win32/boxes.h"
#include "win32/log_pane.h"

namespace varnholt::win32 {

namespace {

// At logoff or shutdown a running update stops after its current step,
// which is far shorter; Windows itself gives a program about five seconds.
constexpr std::chrono::seconds END_SESSION_WAIT{5};
constexpr wchar_t SHUTDOWN_REASON[] = L"An update is running: the machine would be left without working firmware.";

INT_PTR CALLBACK AboutProcedure(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      // Its Enter button, Escape and the close box all just close it.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(window, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void ShowAboutBox(HINSTANCE instance, HWND owner) {
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), owner, AboutProcedure, 0);
}

MainWindow::MainWindow(HINSTANCE instance, MainWindowStart start) : m_instance(instance), m_start(std::move(start)) {}

MainWindow::~MainWindow() {
  m_desk.reset();
  m_mailbox.reset();
  if (m_bigIcon) DestroyIcon(m_bigIcon);
  if (m_smallIcon) DestroyIcon(m_smallIcon);
}

DeskEnd MainWindow::Run() {
  const INT_PTR result = DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, Procedure,
                                         reinterpret_cast<LPARAM>(this));
  return result == IDOK ? DeskEnd::Ok : DeskEnd::Cancel;
}

INT_PTR CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<MainWindow*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    self->m_window = window;
    self->OnInitDialog();
    return TRUE;  // the first control that takes the focus gets it
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return FALSE;
  return self->On(message, wParam, lParam);
}

INT_PTR MainWindow::Answer(LRESULT result) {
  SetWindowLongPtrW(m_window, DWLP_MSGRESULT, result);
  return TRUE;
}

void MainWindow::OnInitDialog() {
  m_mailbox = std::make_unique<WindowMailbox>(m_window);
  m_desk = std::make_unique<OperatorDesk>(*this, *m_mailbox, std::move(m_start.link));
  if (m_start.firstDifference) m_desk->ShowAsEmulated(std::move(m_start.firstDifference));

  AddAboutItem();
  SetIcons();
  // The fields show; only the desk writes them.
  for (const int field : {IDC_FILE_LENGTH, IDC_SEND_LENGTH, IDC_MODEL}) {
    SendMessageW(Control(field), EM_SETREADONLY, TRUE, 0);
  }
  SendMessageW(Control(IDC_PROGRESS), PBM_SETRANGE32, 0, PROGRESS_MAX);
  SetLogUnlimited(Control(IDC_LOG));
  // The first texts, the count of the machines (its box, when none is found,
  // comes before the window shows), then the title and the renamed label and button.
  m_desk->InitControls();
  // Named from the labels as they finally read, so reader and eye agree.
  NameControlsFromLabels(m_window, {{IDC_FILE_LENGTH, IDC_FILE_LENGTH_LABEL},
                                    {IDC_SEND_LENGTH, IDC_SEND_LENGTH_LABEL},
                                    {IDC_MODEL, IDC_MODEL_LABEL},
                                    {IDC_LOG, IDC_LOG_GROUP}});
  if (m_start.imagePath) {
    // Taken once the window shows, as the operator's first Load File would be.
    m_mailbox->Post([this, path = *m_start.imagePath] { m_desk->LoadFile(path, true); });
  }
}

void MainWindow::AddAboutItem() {
  HMENU menu = GetSystemMenu(m_window, FALSE);
  if (menu == nullptr) return;
  const std::wstring item = WideText(ABOUT_MENU_ITEM);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, item.c_str());
}

void MainWindow::SetIcons() {
  // Sized for the window's monitor, from the 256-pixel image where needed.
  LoadIconMetric(m_instance, MAKEINTRESOURCEW(IDR_MAINFRAME), LIM_LARGE, &m_bigIcon);
  LoadIconMetric(m_instance, MAKEINTRESOURCEW(IDR_MAINFRAME), LIM_SMALL, &m_smallIcon);
  if (m_bigIcon) SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcon));
  if (m_smallIcon) SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));
}

void MainWindow::OnCommand(int id) {
  switch (id) {
    case IDC_CONNECT_USB:
      m_desk->OnConnectUsb();
      break;
    case IDC_LOAD_FILE:
      m_desk->OnLoadFile();
      break;
    case IDC_UPDATE:
      m_desk->OnStartUpdate();
      break;
    // Enter outside a push button, Exit, Escape and the close box: the desk
    // decides whether the window may end, and ends it once the machine is let go.
    case IDOK:
      if (m_desk->MayClose()) m_desk->End(DeskEnd::Ok);
      break;
    case IDCANCEL:
      if (m_desk->MayClose()) m_desk->End(DeskEnd::Cancel);
      break;
    default:
      break;
  }
}

INT_PTR MainWindow::On(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WindowMailbox::MESSAGE:
      if (m_mailbox) m_mailbox->RunPending();
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED || lParam == 0) OnCommand(LOWORD(wParam));
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
        // Its modal loop still runs the mailbox: an update goes on behind it.
        ShowAboutBox(m_instance, m_window);
        return TRUE;
      }
      return FALSE;  // move, close and the rest as Windows provides
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_bigIcon);
    case WM_SETCURSOR:
      if (!m_busy) return FALSE;
      SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      return Answer(TRUE);
    case WM_QUERYENDSESSION:
      if (m_desk && m_desk->IsUpdateRunning()) {
        // Windows shows why to the user who logs off; the update goes on.
        m_blockingShutdown = ShutdownBlockReasonCreate(m_window, SHUTDOWN_REASON) != FALSE;
        return Answer(FALSE);
      }
      return Answer(TRUE);
    case WM_ENDSESSION:
      if (wParam && m_desk) {
        // The session ends whatever we answered: stop after the current step,
        // record the update as interrupted and let the machine go.
        m_desk->StopForExit(END_SESSION_WAIT);
      }
      if (m_blockingShutdown) {
        ShutdownBlockReasonDestroy(m_window);
        m_blockingShutdown = false;
      }
      return Answer(0);
    case WM_DPICHANGED: {
      // Where Windows suggests on the new monitor; the dialog manager rescales
      // the controls and fonts of a per-monitor aware dialog itself.
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(m_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return FALSE;
    }
    case WM_DESTROY:
      // A desk torn down mid-update stops it and waits for its machine.
      m_desk.reset();
      m_mailbox.reset();
      return FALSE;
    default:
      return FALSE;
  }
}

void MainWindow::EnableControl(int id, bool enabled) {
  HWND control = Control(id);
  // A control that loses its focus with its use hands it on, so the keyboard
  // still reaches the window.
  if (!enabled && GetFocus() == control) SendMessageW(m_window, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(control, enabled);
}

void MainWindow::SetControlText(int id, const std::string& text) {
  SetDlgItemTextW(m_window, id, WideText(text).c_str());
}

void MainWindow::SetTitle(const std::string& text) { SetWindowTextW(m_window, WideText(text).c_str()); }

void MainWindow::SetBusy(bool busy) {
  m_busy = busy;
  POINT at{};
  GetCursorPos(&at);
  // Takes effect at once, not at the mouse's next move.
  SetCursorPos(at.x, at.y);
}

void MainWindow::ClearLog() { win32::ClearLog(Control(IDC_LOG)); }

void MainWindow::AppendLogLine(const std::string& text) { win32::AppendLogLine(Control(IDC_LOG), text); }

void MainWindow::ReplaceFirstLogLine(const std::string& text) { win32::ReplaceFirstLogLine(Control(IDC_LOG), text); }

void MainWindow::SetProgressPos(int position) {
  SendMessageW(Control(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void MainWindow::ShowMessage(const std::string& text) { win32::ShowMessage(m_window, text); }

bool MainWindow::AskYesNo(const std::string& text) { return win32::AskYesNo(m_window, WindowText(m_window), text); }

bool MainWindow::ShowFailure(const std::string& text, bool offerSave) {
  return win32::ShowFailure(m_window, WindowText(m_window), text, offerSave);
}

std::optional<std::string> MainWindow::ChooseImageFile() { return win32::ChooseImageFile(m_window); }

std::optional<std::string> MainWindow::ChooseRecordingPath(const std::string& suggestedName) {
  return win32::ChooseRecordingPath(m_window, suggestedName);
}

void MainWindow::EndWindow(DeskEnd how) { EndDialog(m_window, how == DeskEnd::Ok ? IDOK : IDCANCEL); }

}  // namespace varnholt::win32
