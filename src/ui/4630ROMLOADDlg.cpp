// The main window: builds dialog 102 from its template, enables the buttons
// around an update, runs the update on a worker thread and adapts the
// operator view to the widgets.
#include "ui/4630ROMLOADDlg.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "history/history_file.h"
#include "link/device_link.h"
#include "recording/recorder.h"
#include "text/outside_text.h"
#include "ui/app_icon.h"
#include "ui/default_link.h"
#include "ui/dialog_font.h"
#include "ui/log_pane.h"

namespace varnholt {

namespace {

// The caption of the template; the window replaces it at start.
constexpr char TEMPLATE_CAPTION[] = "OmniFirmwareWriter-V1.0";

QString FromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text that carries bytes from outside (a path, an environment variable): decoded once, as everywhere.
QString FromOutside(const std::string& text) { return FromStd(DecodeOutsideText(text)); }

SessionOptions WindowSessionOptions() {
  SessionOptions options;
  options.source = "window";
  options.historyFolder = history::DefaultHistoryFolder();
  options.recording.folder = recording::DefaultRecordingsFolder();
  options.recording.tool = VARNHOLT_VERSION;
  return options;
}

}  // namespace

std::optional<std::string> ChooseImageFile(QWidget* owner) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // Qt's own dialog matches name filters without regard to case, so the
  // filter keeps its text and still lists image.kvf beside IMAGE.KVF.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  const QStringList filters = QString::fromLatin1(FILE_DIALOG_FILTER).split(QStringLiteral(";;"));
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.first());
  // Qt reads "*.*" literally and hides names without a dot; the entry keeps
  // its text and lists every file. The dialog applies the entry's own
  // pattern on the same signal, so ours goes in after it.
  const QString allFiles = filters.last();
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, allFiles](const QString& filter) {
    if (filter != allFiles) return;
    QTimer::singleShot(0, &dialog, [&dialog] {
      if (auto* model = dialog.findChild<QFileSystemModel*>()) model->setNameFilters({QStringLiteral("*")});
    });
  });
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  return QFile::encodeName(chosen.first()).toStdString();
}

void ShowOkMessage(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
  // File names and machine texts are shown as they are, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool ShowFailureBox(QWidget* owner, const QString& text, bool offerSave) {
  QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  QAbstractButton* save = offerSave ? box.addButton(QString::fromLatin1(SAVE_RECORDING_TEXT), QMessageBox::ActionRole)
                                    : nullptr;
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
  return save && box.clickedButton() == save;
}

std::optional<std::string> ChooseRecordingPath(QWidget* owner, const std::string& suggestedName) {
  const QString path = QFileDialog::getSaveFileName(owner, QString::fromLatin1(SAVE_RECORDING_TITLE),
                                                    QDir::home().filePath(QFile::decodeName(suggestedName.c_str())),
                                                    QString::fromLatin1(RECORDING_FILTER));
  if (path.isEmpty()) return std::nullopt;
  return QFile::encodeName(path).toStdString();
}

bool AskYesNo(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

CMy4630ROMLOADDlg::CMy4630ROMLOADDlg(std::unique_ptr<DeviceLink> link, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_pLink(link ? std::move(link) : MakeDefaultLink()),
      m_toWidgets(m_mailbox, *this),
      m_session(*m_pLink, m_image, m_toWidgets, WindowSessionOptions(),
                [this](const std::string& why) {
                  // Said once, in the log, on the window's thread; the update itself went on.
                  m_mailbox.Post([this, why] { m_pLog->AppendLogLine(FromOutside(why)); });
                }),
      m_chooseFile(ChooseImageFile),
      m_showMessage(ShowOkMessage),
      m_confirmClose(AskYesNo),
      m_loadImage(LoadImageFromFile),
      m_showFailure(ShowFailureBox),
      m_chooseSavePath(ChooseRecordingPath) {
  setWindowTitle(QString::fromLatin1(TEMPLATE_CAPTION));
  BuildControls();

  // Linux window managers keep the system menu to themselves, so the About
  // item lives in the right-click menus, and F1 opens the box as well.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CMy4630ROMLOADDlg::OnAbout);
}

CMy4630ROMLOADDlg::~CMy4630ROMLOADDlg() {
  // A window that was closed waited for its worker, so this joins a finished
  // one. Only a window destroyed without closing can still have one running:
  // it uses the link, the image and the sequencer, so it leaves after its
  // current step, before they go. Reports it still queues go with the window.
  m_session.Stop(FailureCause::Interrupted);
  if (m_worker.joinable()) m_worker.join();
}

void CMy4630ROMLOADDlg::BuildControls() {
  const DialogBaseUnits base = BaseUnitsOf(font());
  setFixedSize(DialogSize(MAIN_DIALOG_CX, MAIN_DIALOG_CY, base));

  std::vector<QGroupBox*> groups;
  for (const ControlTemplate& c : MAIN_DIALOG_CONTROLS) {
    const QString text = c.text ? QString::fromLatin1(c.text) : QString();
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(this);
        bar->setTextVisible(false);
        bar->setValue(0);
        widget = bar;
        break;
      }
      case ControlKind::PushButton:
        widget = new QPushButton(text, this);
        break;
      case ControlKind::Edit:
        widget = new QLineEdit(this);
        break;
      case ControlKind::GroupBox: {
        auto* group = new QGroupBox(text, this);
        groups.push_back(group);
        widget = group;
        break;
      }
      case ControlKind::Label: {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        widget = label;
        break;
      }
      case ControlKind::LogPane:
        widget = new LogPane(this);
        break;
      case ControlKind::Icon:
        widget = new QLabel(this);
        break;
    }
    widget->setGeometry(ToQRect(MapControl(c, base)));
    if (widget->focusPolicy() & Qt::TabFocus) m_tabOrder.push_back(widget);

    switch (c.id) {
      case IDC_PROGRESS: m_pProgress = static_cast<QProgressBar*>(widget); break;
      case IDC_CONNECT_USB: m_pConnectUsb = static_cast<QPushButton*>(widget); break;
      case IDC_FILE_LENGTH: m_pFileLength = static_cast<QLineEdit*>(widget); break;
      case IDC_SEND_LENGTH: m_pSendLength = static_cast<QLineEdit*>(widget); break;
      case IDC_MODEL: m_pModel = static_cast<QLineEdit*>(widget); break;
      case IDC_EXIT: m_pExit = static_cast<QPushButton*>(widget); break;
      case IDC_LOAD_FILE: m_pLoadFile = static_cast<QPushButton*>(widget); break;
      case IDC_UPDATE: m_pUpdate = static_cast<QPushButton*>(widget); break;
      case IDC_MODEL_LABEL: m_pModelLabel = static_cast<QLabel*>(widget); break;
      case IDC_LOG: m_pLog = static_cast<LogPane*>(widget); break;
      case IDC_FILE_LENGTH_LABEL: m_pFileLengthLabel = static_cast<QLabel*>(widget); break;
      case IDC_SEND_LENGTH_LABEL: m_pSendLengthLabel = static_cast<QLabel*>(widget); break;
      case IDC_LOG_GROUP: m_pLogGroup = static_cast<QGroupBox*>(widget); break;
      default: break;
    }
  }

  // Group boxes only frame their neighbours; below them they must not catch
  // the clicks meant for the fields they surround.
  for (QGroupBox* group : groups) group->lower();
  for (std::size_t i = 1; i < m_tabOrder.size(); ++i) QWidget::setTabOrder(m_tabOrder[i - 1], m_tabOrder[i]);

  m_pProgress->setObjectName(QLatin1String(NAME_PROGRESS));
  m_pConnectUsb->setObjectName(QLatin1String(NAME_CONNECT_USB));
  m_pFileLength->setObjectName(QLatin1String(NAME_FILE_LENGTH));
  m_pSendLength->setObjectName(QLatin1String(NAME_SEND_LENGTH));
  m_pModel->setObjectName(QLatin1String(NAME_MODEL));
  m_pExit->setObjectName(QLatin1String(NAME_EXIT));
  m_pLoadFile->setObjectName(QLatin1String(NAME_LOAD_FILE));
  m_pUpdate->setObjectName(QLatin1String(NAME_UPDATE));
  m_pLog->setObjectName(QLatin1String(NAME_LOG));
  m_pModelLabel->setObjectName(QLatin1String(NAME_MODEL_LABEL));

  // A screen reader finds each field through its label.
  m_pFileLengthLabel->setBuddy(m_pFileLength);
  m_pSendLengthLabel->setBuddy(m_pSendLength);
  m_pModelLabel->setBuddy(m_pModel);
  m_pProgress->setAccessibleName(QString::fromLatin1(ACCESSIBLE_PROGRESS));

  connect(m_pConnectUsb, &QPushButton::clicked, this, &CMy4630ROMLOADDlg::OnConnectUsb);
  connect(m_pLoadFile, &QPushButton::clicked, this, &CMy4630ROMLOADDlg::OnLoadFile);
  connect(m_pUpdate, &QPushButton::clicked, this, &CMy4630ROMLOADDlg::OnStartUpdate);
  connect(m_pExit, &QPushButton::clicked, this, &CMy4630ROMLOADDlg::reject);

  AddAboutItemToMenuOf(m_pFileLength);
  AddAboutItemToMenuOf(m_pSendLength);
  AddAboutItemToMenuOf(m_pModel);
  AddAboutItemToMenuOf(m_pLog);
}

// The fields keep their own Copy and Select All, with the About item below.
void CMy4630ROMLOADDlg::AddAboutItemToMenuOf(QWidget* widget) {
  widget->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(widget, &QWidget::customContextMenuRequested, this, [this, widget](const QPoint& pos) {
    QMenu* menu = nullptr;
    QPoint where = widget->mapToGlobal(pos);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      menu = edit->createStandardContextMenu();
    } else if (auto* pane = qobject_cast<QPlainTextEdit*>(widget)) {
      // A scroll area reports the position in its viewport.
      menu = pane->createStandardContextMenu(pos);
      where = pane->viewport()->mapToGlobal(pos);
    } else {
      menu = new QMenu(widget);
    }
    menu->addSeparator();
    QAction* about = menu->addAction(QString::fromLatin1(ABOUT_MENU_ITEM));
    about->setShortcut(QKeySequence(Qt::Key_F1));
    const QAction* picked = menu->exec(where);
    delete menu;
    if (picked == about) OnAbout();
  });
}

void CMy4630ROMLOADDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(QString::fromLatin1(ABOUT_MENU_ITEM));
  about->setShortcut(QKeySequence(Qt::Key_F1));
  if (menu.exec(event->globalPos()) == about) OnAbout();
}

bool CMy4630ROMLOADDlg::OnInitDialog() {
  if (m_bInitDone) return true;
  m_bInitDone = true;

  setWindowIcon(AppIcon());
  // Placed now, not at the first show: the "No device found" box that may
  // come first is centred on this window, which must not sit in a corner.
  adjustPosition(nullptr);
  InitControls();
  setWindowTitle(Title());
  m_pModelLabel->setText(QString::fromLatin1(LABEL_DEVICE_MODEL));
  m_pUpdate->setText(QString::fromLatin1(BUTTON_UPDATE));
  // Named from the labels as they finally read, so reader and eye agree.
  m_pFileLength->setAccessibleName(m_pFileLengthLabel->text());
  m_pSendLength->setAccessibleName(m_pSendLengthLabel->text());
  m_pModel->setAccessibleName(m_pModelLabel->text());
  m_pLog->setAccessibleName(m_pLogGroup->title());

  // The first control, in template order, that takes the focus gets it.
  for (QWidget* widget : m_tabOrder) {
    if (widget->isEnabled()) {
      widget->setFocus(Qt::TabFocusReason);
      break;
    }
  }
  return true;
}

void CMy4630ROMLOADDlg::InitControls() {
  for (QLineEdit* field : {m_pFileLength, m_pSendLength, m_pModel}) field->setReadOnly(true);
  m_pProgress->setRange(0, PROGRESS_MAX);
  m_pFileLength->setText(QString::fromLatin1(LENGTH_ZERO_TEXT));
  m_pSendLength->setText(QString::fromLatin1(LENGTH_ZERO_TEXT));
  m_pModel->setText(QString::fromLatin1(MODEL_NONE));
  m_pUpdate->setEnabled(false);
  // The pane has no text limit to raise: it takes a log of any length.
  AppendLogLine(LOG_WELCOME);
  CountAttachedDevices();
}

void CMy4630ROMLOADDlg::CountAttachedDevices() {
  m_nDeviceCount = m_session.CountDevices();
  if (m_nDeviceCount != 0) {
    // Once a machine has been counted there is nothing left to look for.
    m_pConnectUsb->setEnabled(false);
  } else {
    ShowMessage(QString::fromLatin1(MSG_NO_DEVICE));
  }
}

void CMy4630ROMLOADDlg::OnConnectUsb() {
  // The link is the worker's while an update runs; the count waits for its end
  // (with no machine counted, one tick) rather than share the link.
  if (IsUpdateRunning()) {
    m_bCountWhenIdle = true;
    return;
  }
  CountAttachedDevices();
}

void CMy4630ROMLOADDlg::OnStartUpdate() {
  // A load's hand-off must never swap the image under a running worker.
  if (IsUpdateRunning() || IsLoading()) return;
  m_pUpdate->setEnabled(false);
  m_pLoadFile->setEnabled(false);
  m_openFailures.clear();
  m_target.reset();
  m_failureText.clear();
  m_session.Begin(LoadedImageFacts());
  m_session.SetTickPeriod(m_tickPeriod);
  if (!m_session.Start()) {
    // Nothing to send: leave Update off until an image is loaded.
    m_session.Finish();
    m_pLoadFile->setEnabled(true);
    return;
  }
  std::promise<void> recorded;
  m_recorded = recorded.get_future();
  m_worker = std::thread([this, recorded = std::move(recorded)]() mutable {
    m_session.Run();
    // The machine goes back here, never on the window's thread: a transfer
    // whose cancel never came back holds CloseDevice up to a second. Nothing
    // needs it held between updates; the next one opens it afresh. Then the
    // recording and the history line are written.
    m_lastRecording = m_session.Finish().recording;
    recorded.set_value();
    // Queued behind everything it reported, so the widgets have it all first.
    m_mailbox.Post([this] { OnWorkerDone(); });
  });
}

// As its load found it: an update hashes nothing.
history::ImageFacts CMy4630ROMLOADDlg::LoadedImageFacts() const {
  return {m_imagePath, m_identity.length, m_identity.model, m_identity.sha256};
}

void CMy4630ROMLOADDlg::OnWorkerDone() {
  // It queued this after its last step: the join waits for no USB.
  if (m_worker.joinable()) m_worker.join();
  if (m_closeResult) {
    m_failureText.clear();  // the window is going: nothing left to explain
    done(*std::exchange(m_closeResult, std::nullopt));
    return;
  }
  // Only now: until the worker has recorded the update and given the machine
  // back, a click on either would be ignored.
  m_pLoadFile->setEnabled(true);
  m_pUpdate->setEnabled(m_image.HasImage());
  ExplainFailure();
  if (std::exchange(m_bCountWhenIdle, false)) CountAttachedDevices();
}

void CMy4630ROMLOADDlg::OnLoadFile() {
  // The sequencer reads the image while an update runs.
  if (IsUpdateRunning() || IsLoading()) return;
  const std::optional<std::string> path = m_chooseFile(this);
  if (!path) {
    ShowMessage(QString::fromLatin1(MSG_SELECT_FILE));
    return;
  }
  LoadFile(*path);
}

void CMy4630ROMLOADDlg::LoadFile(const std::string& path, bool sayWhyNot) {
  if (IsUpdateRunning() || IsLoading()) return;
  m_sayWhyNotLoaded = sayWhyNot;
  // Read and hashed on a thread of its own: a large image takes seconds.
  // Meanwhile neither another load nor an update can start, and the window
  // keeps the earlier image until the new one has come.
  m_pLoadFile->setEnabled(false);
  m_pUpdate->setEnabled(false);
  setCursor(Qt::BusyCursor);
  m_load = std::make_unique<BackgroundImageLoad>(m_mailbox, m_loadImage, path,
                                                 [this](LoadedImage loaded) { OnImageLoaded(std::move(loaded)); });
}

void CMy4630ROMLOADDlg::OnImageLoaded(LoadedImage loaded) {
  m_load.reset();  // its thread is done
  unsetCursor();
  m_pLoadFile->setEnabled(true);
  const LoadResult& result = loaded.result;
  switch (result.status) {
    case LoadStatus::Loaded:
      m_image = std::move(loaded.image);
      m_identity = std::move(loaded.identity);
      m_imagePath = std::move(loaded.path);
      m_pFileLength->setText(FromStd(FormatLengthText(m_image.Length())));
      break;
    case LoadStatus::Empty:
    case LoadStatus::OpenFailed:
      // The chosen file leaves no trace; the earlier image is shown again.
      // One named on the command line was never seen in a chooser: say why.
      if (m_sayWhyNotLoaded && !result.message.empty()) ShowMessage(FromOutside(result.message));
      break;
    case LoadStatus::ReadFailed:
    case LoadStatus::TooLarge:
      m_pUpdate->setEnabled(m_image.HasImage());
      ShowMessage(result.message.empty() ? QString::fromLatin1(MSG_FILE_OPERATE_FAIL) : FromOutside(result.message));
      return;
    case LoadStatus::OutOfMemory:
      // The earlier image goes too: an update must not send one the operator replaced.
      ReleaseImage();
      ShowMessage(QString::fromLatin1(MSG_FILE_OPERATE_FAIL));
      return;
  }

  if (!m_image.HasImage()) return;
  m_pUpdate->setEnabled(true);
  m_pModel->setText(FromStd(m_identity.model));
}

// A load the window no longer wants ends unseen; the image stays as it was.
void CMy4630ROMLOADDlg::AbandonLoad() {
  if (!m_load) return;
  m_load.reset();
  unsetCursor();
  m_pLoadFile->setEnabled(true);
  m_pUpdate->setEnabled(m_image.HasImage());
}

void CMy4630ROMLOADDlg::ShowAsEmulated(DifferenceFinder firstDifference) {
  m_firstDifference = std::move(firstDifference);
  if (m_bInitDone) setWindowTitle(Title());
}

QString CMy4630ROMLOADDlg::Title() const {
  QString title = QString::fromLatin1(MAIN_WINDOW_TITLE);
  if (IsEmulated()) title += QLatin1String(EMULATED_TITLE_SUFFIX);
  return title;
}

void CMy4630ROMLOADDlg::OnAbout() {
  if (m_showAbout) m_showAbout(this);
}

void CMy4630ROMLOADDlg::ReleaseImage() {
  m_image.ReleaseImage();
  m_identity = {};
}

void CMy4630ROMLOADDlg::ClearLog() { m_pLog->ClearLog(); }

// Machines' messages reach the log: nothing in them may reorder or split a line.
void CMy4630ROMLOADDlg::AppendLogLine(const std::string& text) { m_pLog->AppendLogLine(FromStd(ForTerminal(text))); }

void CMy4630ROMLOADDlg::ReplaceFirstLogLine(const std::string& text) {
  m_pLog->ReplaceFirstLogLine(FromStd(ForTerminal(text)));
}

void CMy4630ROMLOADDlg::SetSendLengthText(const std::string& text) { m_pSendLength->setText(FromStd(text)); }

void CMy4630ROMLOADDlg::SetProgressPos(int position) {
  // Qt ignores a value outside the range; keep the bar at its nearest end instead.
  m_pProgress->setValue(std::clamp(position, 0, PROGRESS_MAX));
}

// Load File and Update come back when the worker is done (OnWorkerDone).
void CMy4630ROMLOADDlg::FinishUpdateSuccess() { AppendLogLine(LOG_UPDATE_SUCCESS); }

void CMy4630ROMLOADDlg::FinishUpdateFailure(const FailureReason& reason) {
  AppendLogLine(LOG_UPDATE_FAILED);
  // A played-back machine falls silent at the first frame unlike its
  // recording: that frame, not the silence, is what went wrong.
  std::string difference;
  if (m_firstDifference) {
    difference = m_firstDifference(m_target ? m_target->location : reason.location);
    if (!difference.empty()) AppendLogLine(difference);
  }
  // A stop the operator asked for needs no explanation.
  if (reason.cause == FailureCause::Interrupted) return;
  // The log keeps its short lines, and capitals would spoil the way out; the
  // cause goes in a box once the worker is done, as a box opened inside this
  // report would show the reports queued behind it from within this one.
  QStringList lines{FromStd(DescribeFailure(reason)) + QLatin1Char('.')};
  lines.front()[0] = lines.front()[0].toUpper();
  // The first sentence names the place when it knows it, so this one says only
  // which machine stood there; its name and serial are the machine's own words.
  if (m_target && reason.phase != UpdatePhase::Connect) {
    const bool placeSaid = !reason.location.empty() && reason.location == m_target->location;
    const std::string machine = placeSaid ? DescribeMachineKind(*m_target) : DescribeMachine(*m_target);
    lines << FromStd("It was " + ForTerminal(machine) + ".");
  }
  // The sentence names the last machine; with several, say what each did.
  if (m_openFailures.size() > 1) lines << m_openFailures;
  if (!difference.empty()) lines << FromStd(ForTerminal(difference));
  m_failureText = lines.join(QLatin1Char('\n'));
}

void CMy4630ROMLOADDlg::ReportOpenFailure(const OpenFailure& failure) {
  if (failure.error.kind == LinkErrorKind::None) return;
  const QString text = FromStd(DescribeOpenFailure(failure.error));
  if (!m_openFailures.contains(text)) m_openFailures << text;
}

void CMy4630ROMLOADDlg::ReportTarget(const MachineIdentity& machine) {
  m_target = machine;
  // Beside the machine, in the log and so in any picture of it: this one is
  // a recording, whatever its serial says.
  if (machine.emulated) AppendLogLine(std::string(LOG_EMULATED_PREFIX) + DescribeMachine(machine));
}

void CMy4630ROMLOADDlg::ExplainFailure() {
  if (m_failureText.isEmpty()) return;
  const QString text = m_failureText;
  m_failureText.clear();
  // Written by the worker before it handed the window its end.
  const std::string recording = m_lastRecording;
  if (!m_showFailure(this, text, !recording.empty())) return;
  const std::filesystem::path from(recording);
  const std::optional<std::string> to = m_chooseSavePath(this, from.filename().string());
  if (!to) return;
  std::error_code error;
  std::filesystem::copy_file(from, *to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    ShowMessage(QString::fromLatin1(MSG_SAVE_RECORDING_FAILED)
                    .arg(FromOutside(*to), QString::fromStdString(error.message())));
  }
}

void CMy4630ROMLOADDlg::ShowMessage(const QString& text) { m_showMessage(this, text); }

// Ending mid-update can leave the machine without working firmware, so that
// one case asks first; on Yes, done() sees the worker out.
bool CMy4630ROMLOADDlg::MayCloseNow() {
  if (m_closeResult) return false;  // already on its way out
  if (!IsUpdateRunning()) return true;
  return m_confirmClose(this, QString::fromLatin1(MSG_CONFIRM_CLOSE));
}

void CMy4630ROMLOADDlg::CloseWithoutAsking() { done(QDialog::Rejected); }

bool CMy4630ROMLOADDlg::StopForExit(std::chrono::milliseconds bound) {
  if (!IsUpdateRunning()) return true;
  m_session.Stop(FailureCause::Interrupted);
  return m_recorded.wait_for(bound) == std::future_status::ready;
}

void CMy4630ROMLOADDlg::setVisible(bool visible) {
  if (visible && !m_bInitDone) OnInitDialog();
  QDialog::setVisible(visible);
}

void CMy4630ROMLOADDlg::accept() {
  if (MayCloseNow()) QDialog::accept();
}

// Exit, Escape and the close box (through QDialog::closeEvent) all come here.
void CMy4630ROMLOADDlg::reject() {
  if (MayCloseNow()) QDialog::reject();
}

// However the window is ended, a running worker stops after its current step
// and gives the machine back on its own thread; the window ends when it hears
// that the worker is done, so its thread never waits for USB.
void CMy4630ROMLOADDlg::done(int result) {
  if (IsUpdateRunning()) {
    if (!m_closeResult) m_closeResult = result;
    m_session.Stop(FailureCause::Interrupted);
    return;
  }
  // A load under way is dropped: the window is going, and never waits for a disk.
  AbandonLoad();
  // The machine went back with the worker; on the cancel path the image goes now.
  if (result == QDialog::Rejected) ReleaseImage();
  QDialog::done(result);
}

void CMy4630ROMLOADDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  // Enter outside a push button is the dialog's OK: it ends the window.
  if (enter && plain && !qobject_cast<QPushButton*>(focusWidget())) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace varnholt
