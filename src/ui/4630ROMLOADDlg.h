// The main window: image fields, log pane, progress bar and buttons, and the
// operator view through which the sequencer reports an update; the update
// itself runs on a worker thread.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/image_buffer.h"
#include "image/image_identity.h"
#include "link/device_link.h"
#include "resources/dialog_templates.h"
#include "session/update_session.h"
#include "sequencer/operator_view.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"
#include "ui/background_image_load.h"
#include "ui/window_mailbox.h"
#include "ui/window_thread_view.h"

class QContextMenuEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace varnholt {

class LogPane;

// After the title while the machines are recordings played back: no one
// may take an emulated success for a real machine's.
inline constexpr char EMULATED_TITLE_SUFFIX[] = " (emulated)";
// Before the machine's description in the log when it is played back.
inline constexpr char LOG_EMULATED_PREFIX[] = "Emulated: ";
// Qt's spelling of "KVR software(*.KVF)|*.KVF|All Files (*.*)|*.*||".
inline constexpr char FILE_DIALOG_FILTER[] = "KVR software(*.KVF);;All Files (*.*)";
inline constexpr char MSG_SELECT_FILE[] = "Please select the right file to upload";
inline constexpr char MSG_FILE_OPERATE_FAIL[] = "File operate fail!";
inline constexpr char SAVE_RECORDING_TEXT[] = "Save Recording...";
inline constexpr char SAVE_RECORDING_TITLE[] = "Save the update's recording";
inline constexpr char RECORDING_FILTER[] = "Recordings (*.jsonl.gz);;All Files (*)";
inline constexpr char MSG_SAVE_RECORDING_FAILED[] = "The recording could not be saved to %1: %2.";
inline constexpr char MSG_CONFIRM_CLOSE[] =
    "An update is running. Closing now can leave the machine without working firmware.\n\n"
    "Close anyway?";
inline constexpr char LENGTH_ZERO_TEXT[] = "0";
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

class CMy4630ROMLOADDlg : public QDialog, public OperatorView {
  Q_OBJECT

 public:
  // Returns the chosen path, or nothing when the operator cancelled.
  using FileChooser = std::function<std::optional<std::string>(QWidget* owner)>;
  // Shows one message with an empty caption and an OK button.
  using MessageSink = std::function<void(QWidget* owner, const QString& text)>;
  // Asks a yes/no question; true means yes.
  using Confirmer = std::function<bool(QWidget* owner, const QString& text)>;
  using ImageLoader = std::function<LoadResult(ImageBuffer& image, const std::string& path)>;
  using AboutHandler = std::function<void(QWidget* owner)>;
  // Shows why an update failed; with offerSave, also a way to save its
  // recording elsewhere. True when the operator asked to save it.
  using FailureBox = std::function<bool(QWidget* owner, const QString& text, bool offerSave)>;
  // Where to save a recording (suggestedName: its own file name); nothing
  // when the operator cancelled.
  using SaveChooser = std::function<std::optional<std::string>(QWidget* owner, const std::string& suggestedName)>;

  // For a machine played back: where the program first talked differently
  // from the recording, as a sentence; empty when it did not. From any thread.
  using DifferenceFinder = std::function<std::string(const std::string& location)>;

  // Without a link the window opens the machines on USB.
  explicit CMy4630ROMLOADDlg(std::unique_ptr<DeviceLink> link = nullptr, QWidget* parent = nullptr);
  ~CMy4630ROMLOADDlg() override;

  // Seams; each defaults to the real thing (Qt dialogs, ImageBuffer::LoadFile).
  // The image loader runs on a thread of its own, with a buffer of its own.
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
  void SetMessageSink(MessageSink sink) { m_showMessage = std::move(sink); }
  void SetCloseConfirmer(Confirmer confirm) { m_confirmClose = std::move(confirm); }
  void SetImageLoader(ImageLoader loader) { m_loadImage = std::move(loader); }
  void SetAboutHandler(AboutHandler handler) { m_showAbout = std::move(handler); }
  void SetFailureBox(FailureBox box) { m_showFailure = std::move(box); }
  void SetSaveChooser(SaveChooser chooser) { m_chooseSavePath = std::move(chooser); }
  // The pace of the update's ticks; tests that script the machine run them back to back.
  void SetTickPeriod(std::chrono::milliseconds period) { m_tickPeriod = period; }

  // Runs once, before the window first shows (or when a test calls it).
  bool OnInitDialog();
  void InitControls();
  void OnConnectUsb();
  void OnStartUpdate();
  void OnLoadFile();
  // Loads the image at path as Load File does once the file is chosen;
  // with sayWhyNot, a file that cannot be opened or is empty is said too.
  void LoadFile(const std::string& path, bool sayWhyNot = false);
  // The link's machines are recordings played back: the title says so, and a
  // failure names the first difference from the recording when there is one.
  void ShowAsEmulated(DifferenceFinder firstDifference);
  bool IsEmulated() const { return static_cast<bool>(m_firstDifference); }
  void OnAbout();
  void ReleaseImage();

  // OperatorView.
  void ClearLog() override;
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  // The window shows the transfer through the bar and the fields alone.
  void ReportTransfer(const TransferProgress&) override {}
  void ReportOpenFailure(const OpenFailure& failure) override;
  void ReportTarget(const MachineIdentity& machine) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

  const ImageBuffer& Image() const { return m_image; }
  std::uint32_t DeviceCount() const { return m_nDeviceCount; }
  // From Update until the worker has given the machine back and the window has heard of it.
  bool IsUpdateRunning() const { return m_worker.joinable(); }
  // From the chosen file until the window has taken in the load's outcome.
  bool IsLoading() const { return m_load != nullptr; }

  // Ends the window as Close answered Yes, without asking (the system asked
  // the process to end): a running update stops after its current step, and
  // the window ends once it is recorded and its machine released.
  void CloseWithoutAsking();
  // For a process that ends without its event loop: asks a running update to
  // stop and waits, at most bound, for it to be recorded. True when none runs
  // any more. Only on the window's thread.
  bool StopForExit(std::chrono::milliseconds bound);

  void setVisible(bool visible) override;
  void accept() override;
  void reject() override;

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void BuildControls();
  void AddAboutItemToMenuOf(QWidget* widget);
  void CountAttachedDevices();
  void ShowMessage(const QString& text);
  void ExplainFailure();
  QString Title() const;
  void OnWorkerDone();
  history::ImageFacts LoadedImageFacts() const;
  void OnImageLoaded(LoadedImage loaded);
  void AbandonLoad();
  bool MayCloseNow();

  std::unique_ptr<DeviceLink> m_pLink;
  // This update's story, for the box after a failure; emptied at each start.
  QStringList m_openFailures;  // why machines could not be opened
  std::optional<MachineIdentity> m_target;
  QString m_failureText;
  ImageBuffer m_image;
  std::string m_imagePath;  // of the loaded image, for the history
  ImageIdentity m_identity;  // of m_image, computed once by its load
  // Every call from the worker reaches the window's thread through it, in order.
  WindowMailbox m_mailbox;
  // The load under way, if any; after the mailbox, so that it goes first.
  std::unique_ptr<BackgroundImageLoad> m_load;
  WindowThreadView m_toWidgets;
  // Every update, recorded and written to the history on the worker's side;
  // its reports reach the widgets through m_toWidgets. The window only asks
  // it to stop while the worker has it.
  UpdateSession m_session;
  std::thread m_worker;
  std::future<void> m_recorded;  // ready once the worker has recorded its update
  std::string m_lastRecording;  // the worker's until it is joined
  std::chrono::milliseconds m_tickPeriod{TICK_PERIOD_MS};
  // A close mid-update: the result it ends the window with, once the worker is done.
  std::optional<int> m_closeResult;
  bool m_bCountWhenIdle = false;  // Connect USB was pressed while the link was the worker's
  std::uint32_t m_nDeviceCount = 0;
  bool m_bInitDone = false;
  bool m_sayWhyNotLoaded = false;  // this load's file was named, not chosen
  std::vector<QWidget*> m_tabOrder;  // focusable controls in template order

  FileChooser m_chooseFile;
  MessageSink m_showMessage;
  Confirmer m_confirmClose;
  ImageLoader m_loadImage;
  AboutHandler m_showAbout;
  FailureBox m_showFailure;
  SaveChooser m_chooseSavePath;
  DifferenceFinder m_firstDifference;  // set only when the machines are played back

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
