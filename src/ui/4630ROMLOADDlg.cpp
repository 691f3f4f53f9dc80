// The main window on Linux: builds dialog 102 from its template, hands the
// operator's clicks to the desk and shows what the desk asks for.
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

#include <utility>
#include <vector>

#include "ui/app_icon.h"
#include "ui/dialog_font.h"
#include "ui/log_pane.h"

namespace varnholt {

namespace {

QString FromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

// The desk's requests, on the widgets; boxes and choosers through the seams,
// owned by the window.
class CMy4630ROMLOADDlg::Face final : public DeskFace {
 public:
  explicit Face(CMy4630ROMLOADDlg& window) : m_window(window) {}

  void EnableControl(int id, bool enabled) override {
    if (QWidget* control = Control(id)) control->setEnabled(enabled);
  }
  void SetControlText(int id, const std::string& text) override {
    QWidget* control = Control(id);
    const QString shown = FromStd(text);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      edit->setText(shown);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      button->setText(shown);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
      label->setText(shown);
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
      group->setTitle(shown);
    }
  }
  void SetTitle(const std::string& text) override { m_window.setWindowTitle(FromStd(text)); }
  void SetBusy(bool busy) override {
    if (busy) {
      m_window.setCursor(Qt::BusyCursor);
    } else {
      m_window.unsetCursor();
    }
  }

  void ClearLog() override { m_window.m_pLog->ClearLog(); }
  void AppendLogLine(const std::string& text) override { m_window.m_pLog->AppendLogLine(FromStd(text)); }
  void ReplaceFirstLogLine(const std::string& text) override { m_window.m_pLog->ReplaceFirstLogLine(FromStd(text)); }
  void SetProgressPos(int position) override { m_window.m_pProgress->setValue(position); }

  void ShowMessage(const std::string& text) override { m_window.m_showMessage(&m_window, FromStd(text)); }
  bool AskYesNo(const std::string& text) override { return m_window.m_confirmClose(&m_window, FromStd(text)); }
  bool ShowFailure(const std::string& text, bool offerSave) override {
    return m_window.m_showFailure(&m_window, FromStd(text), offerSave);
  }
  std::optional<std::string> ChooseImageFile() override { return m_window.m_chooseFile(&m_window); }
  std::optional<std::string> ChooseRecordingPath(const std::string& suggestedName) override {
    return m_window.m_chooseSavePath(&m_window, suggestedName);
  }

  // Past the window's own done(), which hands every ending to the desk.
  void EndWindow(DeskEnd how) override {
    m_window.QDialog::done(how == DeskEnd::Ok ? QDialog::Accepted : QDialog::Rejected);
  }

 private:
  QWidget* Control(int id) const {
    const auto found = m_window.m_controls.find(id);
    return found == m_window.m_controls.end() ? nullptr : found->second;
  }

  CMy4630ROMLOADDlg& m_window;
};

CMy4630ROMLOADDlg::CMy4630ROMLOADDlg(std::unique_ptr<DeviceLink> link, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_face(std::make_unique<Face>(*this)),
      m_desk(*m_face, m_mailbox, std::move(link)),
      m_chooseFile(ChooseImageFile),
      m_showMessage(ShowOkMessage),
      m_confirmClose(AskYesNo),
      m_showFailure(ShowFailureBox),
      m_chooseSavePath(ChooseRecordingPath) {
  // The template's caption until the desk gives the title at start.
  setWindowTitle(QString::fromLatin1(MAIN_DIALOG_CAPTION));
  BuildControls();

  // Linux window managers keep the system menu to themselves, so the About
  // item lives in the right-click menus, and F1 opens the box as well.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CMy4630ROMLOADDlg::OnAbout);
}

// The desk goes first and sees a running worker out; the mailbox after it.
CMy4630ROMLOADDlg::~CMy4630ROMLOADDlg() = default;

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
    m_controls[c.id] = widget;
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

  for (QLineEdit* field : {m_pFileLength, m_pSendLength, m_pModel}) field->setReadOnly(true);
  // The pane has no text limit to raise: it takes a log of any length.
  m_pProgress->setRange(0, PROGRESS_MAX);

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
  // The first texts, the count, then the title and the renamed labels.
  m_desk.InitControls();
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

void CMy4630ROMLOADDlg::OnAbout() {
  if (m_showAbout) m_showAbout(this);
}

void CMy4630ROMLOADDlg::CloseWithoutAsking() { done(QDialog::Rejected); }

void CMy4630ROMLOADDlg::setVisible(bool visible) {
  if (visible && !m_bInitDone) OnInitDialog();
  QDialog::setVisible(visible);
}

void CMy4630ROMLOADDlg::accept() {
  if (m_desk.MayClose()) QDialog::accept();
}

// Exit, Escape and the close box (through QDialog::closeEvent) all come here.
void CMy4630ROMLOADDlg::reject() {
  if (m_desk.MayClose()) QDialog::reject();
}

// However the window is ended, the desk decides when: at once, or once a
// running update's worker is done (then through Face::EndWindow).
void CMy4630ROMLOADDlg::done(int result) {
  m_desk.End(result == QDialog::Rejected ? DeskEnd::Cancel : DeskEnd::Ok);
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
