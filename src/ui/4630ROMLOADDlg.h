// The main window on Linux: dialog 102's image fields, log pane, progress bar
// and buttons drawn with Qt, over the operator's desk, which runs the update
// on a worker thread and decides what the window shows.
#pragma once

#include <QDialog>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/background_image_load.h"
#include "desk/operator_desk.h"
#include "link/device_link.h"
#include "resources/dialog_templates.h"
#include "ui/window_mailbox.h"

class QContextMenuEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace varnholt {

class LogPane;

// Qt's spelling of "KVR software(*.KVF)|*.KVF|All Files (*.*)|*.*||".
inline constexpr char FILE_DIALOG_FILTER[] = "KVR software(*.KVF);;All Files (*.*)";
inline constexpr char RECORDING_FILTER[] = "Recordings (*.jsonl.gz);;All Files (*)";
// What a screen reader calls the bar; the fields and the log take their labels' texts.
inline constexpr char ACCESSIBLE_PROGRESS[] = "Update Progress";

// Object names of the controls, for tests and style sheets.
inline constexpr char NAME_PROGRESS[] = "progress";
inline constexpr char NAME_CONNECT_USB[] = "connectUsb";
inline constexpr char NAME_FILE_LENGTH[] = "fileLength";
inline constexpr char NAME_SEND_LENGTH[] = "sendLength";
inline constexpr char NAME_MODEL[] = "model";
inline constexpr char NAME_EXIT[] = "exit";
inline constexpr char NAME_LOAD_FILE[] = "loadFile";
inline constexpr char NAME_UPDATE[] = "update";
inline constexpr char NAME_LOG[] = "log";
inline constexpr char NAME_MODEL_LABEL[] = "modelLabel";

class CMy4630ROMLOADDlg : public QDialog {
  Q_OBJECT

 public:
  // Returns the chosen path, or nothing when the operator cancelled.
  using FileChooser = std::function<std::optional<std::string>(QWidget* owner)>;
  // Shows one message with an empty caption and an OK button.
  using MessageSink = std::function<void(QWidget* owner, const QString& text)>;
  // Asks a yes/no question; true means yes.
  using Confirmer = std::function<bool(QWidget* owner, const QString& text)>;
  using ImageLoader = OperatorDesk::ImageLoader;
  using AboutHandler = std::function<void(QWidget* owner)>;
  // Shows why an update failed; with offerSave, also a way to save its
  // recording elsewhere. True when the operator asked to save it.
  using FailureBox = std::function<bool(QWidget* owner, const QString& text, bool offerSave)>;
  // Where to save a recording (suggestedName: its own file name); nothing
  // when the operator cancelled.
  using SaveChooser = std::function<std::optional<std::string>(QWidget* owner, const std::string& suggestedName)>;
  using DifferenceFinder = OperatorDesk::DifferenceFinder;

  // Without a link the window opens the machines on USB.
  explicit CMy4630ROMLOADDlg(std::unique_ptr<DeviceLink> link = nullptr, QWidget* parent = nullptr);
  ~CMy4630ROMLOADDlg() override;

  // Seams; each defaults to the real thing (Qt dialogs, ImageBuffer::LoadFile).
  // The image loader runs on a thread of its own, with a buffer of its own.
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
  void SetMessageSink(MessageSink sink) { m_showMessage = std::move(sink); }
  void SetCloseConfirmer(Confirmer confirm) { m_confirmClose = std::move(confirm); }
  void SetImageLoader(ImageLoader loader) { m_desk.SetImageLoader(std::move(loader)); }
  void SetAboutHandler(AboutHandler handler) { m_showAbout = std::move(handler); }
  void SetFailureBox(FailureBox box) { m_showFailure = std::move(box); }
  void SetSaveChooser(SaveChooser chooser) { m_chooseSavePath = std::move(chooser); }
  // The pace of the update's ticks; tests that script the machine run them back to back.
  void SetTickPeriod(std::chrono::milliseconds period) { m_desk.SetTickPeriod(period); }

  // Runs once, before the window first shows (or when a test calls it).
  bool OnInitDialog();
  void InitControls() { m_desk.InitControls(); }
  void OnConnectUsb() { m_desk.OnConnectUsb(); }
  void OnStartUpdate() { m_desk.OnStartUpdate(); }
  void OnLoadFile() { m_desk.OnLoadFile(); }
  // Loads the image at path as Load File does once the file is chosen;
  // with sayWhyNot, a file that cannot be opened or is empty is said too.
  void LoadFile(const std::string& path, bool sayWhyNot = false) { m_desk.LoadFile(path, sayWhyNot); }
  // The link's machines are recordings played back: the title says so, and a
  // failure names the first difference from the recording when there is one.
  void ShowAsEmulated(DifferenceFinder firstDifference) { m_desk.ShowAsEmulated(std::move(firstDifference)); }
  bool IsEmulated() const { return m_desk.IsEmulated(); }
  void OnAbout();
  void ReleaseImage() { m_desk.ReleaseImage(); }

  // The operator view, as the update reports through it.
  void ClearLog() { m_desk.View().ClearLog(); }
  void AppendLogLine(const std::string& text) { m_desk.View().AppendLogLine(text); }
  void ReplaceFirstLogLine(const std::string& text) { m_desk.View().ReplaceFirstLogLine(text); }
  void SetSendLengthText(const std::string& text) { m_desk.View().SetSendLengthText(text); }
  void SetProgressPos(int position) { m_desk.View().SetProgressPos(position); }

  const ImageBuffer& Image() const { return m_desk.Image(); }
  std::uint32_t DeviceCount() const { return m_desk.DeviceCount(); }
  // From Update until the worker has given the machine back and the window has heard of it.
  bool IsUpdateRunning() const { return m_desk.IsUpdateRunning(); }
  // From the chosen file until the window has taken in the load's outcome.
  bool IsLoading() const { return m_desk.IsLoading(); }

  // Ends the window as Close answered Yes, without asking (the system asked
  // the process to end): a running update stops after its current step, and
  // the window ends once it is recorded and its machine released.
  void CloseWithoutAsking();
  // For a process that ends without its event loop: asks a running update to
  // stop and waits, at most bound, for it to be recorded. True when none runs
  // any more. Only on the window's thread.
  bool StopForExit(std::chrono::milliseconds bound) { return m_desk.StopForExit(bound); }

  void setVisible(bool visible) override;
  void accept() override;
  void reject() override;

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // What the desk asks of the window, done on the widgets.
  class Face;

  void BuildControls();
  void AddAboutItemToMenuOf(QWidget* widget);

  // Every call from the worker reaches the window's thread through it, in
  // order; it outlives the desk, whose calls it may still hold.
  WindowMailbox m_mailbox;
  std::unique_ptr<Face> m_face;
  // The link, the image, the update and its worker, the close rules.
  OperatorDesk m_desk;
  bool m_bInitDone = false;
  std::vector<QWidget*> m_tabOrder;  // focusable controls in template order
  std::map<int, QWidget*> m_controls;  // by template id

  FileChooser m_chooseFile;
  MessageSink m_showMessage;
  Confirmer m_confirmClose;
  AboutHandler m_showAbout;
  FailureBox m_showFailure;
  SaveChooser m_chooseSavePath;

  QLineEdit* m_pFileLength = nullptr;
  QLineEdit* m_pSendLength = nullptr;
  QLineEdit* m_pModel = nullptr;
  LogPane* m_pLog = nullptr;
  QPushButton* m_pConnectUsb = nullptr;
  QPushButton* m_pLoadFile = nullptr;
  QPushButton* m_pUpdate = nullptr;
  QPushButton* m_pExit = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QLabel* m_pModelLabel = nullptr;
  QLabel* m_pFileLengthLabel = nullptr;
  QLabel* m_pSendLengthLabel = nullptr;
  QGroupBox* m_pLogGroup = nullptr;
};

// The default file chooser: the file-open dialog with the image filter, its
// first entry in force.
std::optional<std::string> ChooseImageFile(QWidget* owner);
// The default message box: empty caption, OK only, owned by owner.
void ShowOkMessage(QWidget* owner, const QString& text);
// The default confirmation: empty caption, Yes and No, No by default.
bool AskYesNo(QWidget* owner, const QString& text);
// The box after a failed update, with "Save Recording..." when offerSave.
bool ShowFailureBox(QWidget* owner, const QString& text, bool offerSave);
std::optional<std::string> ChooseRecordingPath(QWidget* owner, const std::string& suggestedName);

}  // namespace varnholt
