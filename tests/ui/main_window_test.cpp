// Widget tests of the main window on a scripted link: buttons, log pane,
// loads, closing, the ways to the About box, and what a screen reader hears.
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCryptographicHash>
#include <QGroupBox>
#include <QLabel>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "history/history_file.h"

#include "window_harness.h"

using varnholt::test::Gate;
using varnholt::test::HeldLoader;
using varnholt::test::ImageBytes;
using varnholt::test::WindowHarness;

// The real pace, for tests that look at an update while it runs.
constexpr std::chrono::milliseconds REAL_PACE{varnholt::TICK_PERIOD_MS};

namespace {

const QByteArray MODEL_TAG_BYTES("mq4725\0", 7);
const QString TAGGED_MODEL = QString::fromLatin1(varnholt::MODEL_DISPLAY_NAME);
const QString NO_DEVICE = QString::fromLatin1(varnholt::MSG_NO_DEVICE);

// The rows' actions. The machine's replies are scripted before Update: the
// worker reads the script from the moment it starts.
void Perform(WindowHarness& h, const QString& action) {
  if (action == "attach") {
    h.link().AddDevice("attached later");
  } else if (action == "connect") {
    h.button(varnholt::NAME_CONNECT_USB)->click();
  } else if (action == "load") {
    h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000, MODEL_TAG_BYTES)));
  } else if (action == "update") {
    h.button(varnholt::NAME_UPDATE)->click();
  } else if (action == "script success") {
    h.ScriptSuccessfulUpdate(1000, {"checking flash"});
  } else if (action == "script refusal") {
    // A connect answered with a code the connect phase does not accept, on the only machine.
    h.link().Queue(varnholt::test::DoneReply());
  } else if (action == "wait") {
    QVERIFY(h.WaitUntilIdle());
  } else {
    QFAIL(qPrintable("unknown action " + action));
  }
}

// Answers the modal windows that turn up, one after another, with the
// handler; each handler gets the modal widget and closes it.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(QWidget*)> handler) : m_handler(std::move(handler)) {
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal == m_last) return;
      m_last = modal;
      ++answered;
      m_handler(modal);
    });
    m_poll.start(5);
  }
  int answered = 0;

 private:
  std::function<void(QWidget*)> m_handler;
  QTimer m_poll;
  QPointer<QWidget> m_last;
};

// The window with its real message boxes, question and file dialog.
void UseRealDialogs(WindowHarness& h) {
  h.window->SetMessageSink(varnholt::ShowOkMessage);
  h.window->SetCloseConfirmer(varnholt::AskYesNo);
  h.window->SetFileChooser(varnholt::ChooseImageFile);
}

QString LastLogLine(const WindowHarness& h) {
  QStringList lines = h.log()->toPlainText().split('\n');
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines.isEmpty() ? QString() : lines.last();
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void buttonStates_data();
  void buttonStates();
  void logPane_data();
  void logPane();
  void updateStartsAFreshLog();
  void logFollowsTheNewestLine();
  void logStaysWhereTheOperatorScrolled_data();
  void logStaysWhereTheOperatorScrolled();
  void loadOutcomes_data();
  void loadOutcomes();
  void loadRunsBesideTheWindow_data();
  void loadRunsBesideTheWindow();
  void closingDuringALoad_data();
  void closingDuringALoad();
  void updateSendsTheImageShown_data();
  void updateSendsTheImageShown();
  void failureIsExplained_data();
  void failureIsExplained();
  void failureBoxNamesThisUpdatesCauseOnly();
  void failureBoxSavesTheRecording_data();
  void failureBoxSavesTheRecording();
  void closing_data();
  void closing();
  void closeDuringAnUpdateReleasesTheMachineThenTheImage();
  void closingNeverWaitsForTheMachine_data();
  void closingNeverWaitsForTheMachine();
  void buttonsComeBackWhenTheWorkerIsDone_data();
  void buttonsComeBackWhenTheWorkerIsDone();
  void messageBoxesShowPlainText_data();
  void messageBoxesShowPlainText();
  void windowFollowsTheTemplate();
  void aboutBox_data();
  void aboutBox();
  void noDeviceBoxHasEmptyCaptionAndOk();
  void closeQuestionDefaultsToNo();
  void fileChooserFilters_data();
  void fileChooserFilters();
  void accessibleNames_data();
  void accessibleNames();
};

void MainWindowTest::buttonStates_data() {
  QTest::addColumn<int>("devices");
  QTest::addColumn<QStringList>("actions");
  QTest::addColumn<bool>("loadFile");
  QTest::addColumn<bool>("update");
  QTest::addColumn<bool>("connectUsb");
  QTest::addColumn<int>("noDeviceBoxes");
  QTest::addColumn<int>("failureBoxes");  // shown once the worker is done
  QTest::addColumn<bool>("running");
  QTest::addColumn<QString>("lastLogLine");

  // clang-format off
  QTest::newRow("start with a machine")        << 1 << QStringList{}                           << true  << false << false << 0 << 0 << false << "WELCOME";
  QTest::newRow("start without a machine")     << 0 << QStringList{}                           << true  << false << true  << 1 << 0 << false << "WELCOME";
  QTest::newRow("connect usb counts none")     << 0 << QStringList{"connect"}                  << true  << false << true  << 2 << 0 << false << "WELCOME";
  QTest::newRow("connect usb counts one")      << 0 << QStringList{"attach", "connect"}        << true  << false << false << 1 << 0 << false << "WELCOME";
  QTest::newRow("a load")                      << 1 << QStringList{"load"}                     << true  << true  << false << 0 << 0 << false << "WELCOME";
  QTest::newRow("start of an update")          << 1 << QStringList{"load", "update"}           << false << false << false << 0 << 0 << true  << "START UPDATE SOFTWARE";
  QTest::newRow("end in success")              << 1 << QStringList{"load", "script success", "update", "wait"} << true << true << false << 0 << 0 << false << "UPDATE SUCCESS!";
  QTest::newRow("end in failure")              << 1 << QStringList{"load", "script refusal", "update", "wait"} << true << true << false << 0 << 1 << false << "UPDATE FAILED!";
  QTest::newRow("failure keeps connect usb")   << 0 << QStringList{"load", "update", "wait"}   << true  << true  << true  << 1 << 1 << false << "UPDATE FAILED!";
  // The link is the worker's during an update: the count comes once the update has ended.
  QTest::newRow("connect usb during an update counts after it") << 0 << QStringList{"load", "update", "attach", "connect", "wait"} << true << true << false << 1 << 1 << false << "UPDATE FAILED!";
  QTest::newRow("a new update after failure")  << 1 << QStringList{"load", "script refusal", "update", "wait", "update"} << false << false << false << 0 << 1 << true << "START UPDATE SOFTWARE";
  // clang-format on
}

void MainWindowTest::buttonStates() {
  QFETCH(int, devices);
  QFETCH(QStringList, actions);
  QFETCH(bool, loadFile);
  QFETCH(bool, update);
  QFETCH(bool, connectUsb);
  QFETCH(int, noDeviceBoxes);
  QFETCH(int, failureBoxes);
  QFETCH(bool, running);
  QFETCH(QString, lastLogLine);

  WindowHarness h(devices);
  h.Start();
  for (const QString& action : actions) Perform(h, action);

  QCOMPARE(h.button(varnholt::NAME_LOAD_FILE)->isEnabled(), loadFile);
  QCOMPARE(h.button(varnholt::NAME_UPDATE)->isEnabled(), update);
  QCOMPARE(h.button(varnholt::NAME_CONNECT_USB)->isEnabled(), connectUsb);
  QVERIFY(h.button(varnholt::NAME_EXIT)->isEnabled());
  QCOMPARE(h.messages.count(NO_DEVICE), noDeviceBoxes);
  QCOMPARE(h.messages.size(), noDeviceBoxes + failureBoxes);
  for (QWidget* owner : h.messageOwners) QCOMPARE(owner, h.window.get());
  // At start the box comes before the window shows.
  if (devices == 0) QCOMPARE(h.ownerShownAtMessage.front(), false);
  QCOMPARE(h.window->IsUpdateRunning(), running);
  QCOMPARE(LastLogLine(h), lastLogLine);
}

void MainWindowTest::logPane_data() {
  QTest::addColumn<QStringList>("operations");
  QTest::addColumn<QString>("shown");

  // A block break stands for CR LF: "A\r\nB\r\n" reads "A\nB\n" in the pane.
  // clang-format off
  QTest::newRow("welcome at start")            << QStringList{}                                        << "WELCOME\n";
  QTest::newRow("A then B")                    << QStringList{"clear", "append:A", "append:B"}          << "A\nB\n";
  QTest::newRow("replacing line 0")            << QStringList{"clear", "append:A", "append:B", "first:X"} << "X\nB\n";
  QTest::newRow("replacing a longer line 0")   << QStringList{"clear", "append:START UPDATE SOFTWARE", "append:B", "first:P"} << "P\nB\n";
  QTest::newRow("replacing on an empty pane")  << QStringList{"clear", "first:X"}                      << "X";
  QTest::newRow("append after that")           << QStringList{"clear", "first:X", "append:B"}          << "XB\n";
  QTest::newRow("lower case shows in capitals") << QStringList{"append:update success!"}               << "WELCOME\nUPDATE SUCCESS!\n";
  QTest::newRow("replaced text in capitals")   << QStringList{"clear", "append:S", "first:Programming...50% Done,Pack:1"} << "PROGRAMMING...50% DONE,PACK:1\n";
  QTest::newRow("clear empties the pane")      << QStringList{"append:A", "clear"}                     << "";
  // A machine's message can neither reorder the line nor split it.
  QTest::newRow("an override in a message")     << QStringList{"clear", QString::fromUtf8("append:pack \u202e21")} << "PACK ?21\n";
  QTest::newRow("a separator in a message")     << QStringList{"clear", QString::fromUtf8("first:a\u2028b")} << "A?B";
  // clang-format on
}

void MainWindowTest::logPane() {
  QFETCH(QStringList, operations);
  QFETCH(QString, shown);

  WindowHarness h(1);
  h.Start();
  for (const QString& op : operations) {
    const QString argument = op.section(':', 1);
    if (op == "clear") {
      h.window->ClearLog();
    } else if (op.startsWith("append:")) {
      h.window->AppendLogLine(argument.toStdString());
    } else if (op.startsWith("first:")) {
      h.window->ReplaceFirstLogLine(argument.toStdString());
    }
  }
  QCOMPARE(h.log()->toPlainText(), shown);
  QVERIFY(h.log()->isReadOnly());
}

void MainWindowTest::updateStartsAFreshLog() {
  WindowHarness h(1);
  h.Start();
  h.window->AppendLogLine("an earlier update");
  h.window->SetProgressPos(1500);
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.button(varnholt::NAME_UPDATE)->click();

  QCOMPARE(h.log()->toPlainText(), QString("START UPDATE SOFTWARE\n"));
  QCOMPARE(h.progress()->value(), 0);
  QCOMPARE(h.progress()->maximum(), varnholt::PROGRESS_MAX);
}

// The caret ends after the newest line and the pane keeps it in view.
void MainWindowTest::logFollowsTheNewestLine() {
  WindowHarness h(1);
  h.Start();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
  for (int i = 0; i < 500; ++i) h.window->AppendLogLine("message " + std::to_string(i));
  QCoreApplication::processEvents();

  QVERIFY(h.log()->verticalScrollBar()->maximum() > 0);
  const QRect visible = h.log()->viewport()->rect();
  const QTextBlock newest = h.log()->document()->lastBlock().previous();
  QCOMPARE(newest.text(), QString("MESSAGE 499"));
  QVERIFY(visible.contains(h.log()->cursorRect(QTextCursor(newest))));
  QVERIFY(visible.contains(h.log()->cursorRect()));
  QCOMPARE(h.log()->textCursor().position(), h.log()->document()->characterCount() - 1);
  QCOMPARE(h.log()->document()->blockCount(), 502);  // WELCOME, 500 lines, the empty last line
}

void MainWindowTest::logStaysWhereTheOperatorScrolled_data() {
  QTest::addColumn<QString>("scroll");  // where the operator puts the pane before more lines come
  QTest::addColumn<bool>("follows");

  QTest::newRow("at the bottom: follows") << "bottom" << true;
  QTest::newRow("scrolled to the top: stays") << "top" << false;
  QTest::newRow("scrolled up a little: stays") << "one line up" << false;
  QTest::newRow("scrolled up, then back down: follows again") << "up and back" << true;
}

// As in a terminal: new lines take the view along only from the bottom.
void MainWindowTest::logStaysWhereTheOperatorScrolled() {
  QFETCH(QString, scroll);
  QFETCH(bool, follows);

  WindowHarness h(1);
  h.Start();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
  for (int i = 0; i < 300; ++i) h.window->AppendLogLine("message " + std::to_string(i));
  QScrollBar* bar = h.log()->verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());

  // The wheel and the scroll bar both move the bar's value.
  if (scroll == "top") {
    bar->setValue(0);
  } else if (scroll == "one line up") {
    bar->setValue(bar->maximum() - 1);
  } else if (scroll == "up and back") {
    bar->setValue(10);
    bar->setValue(bar->maximum());
  }
  const int before = bar->value();
  const int firstVisible = h.log()->cursorForPosition(QPoint(1, 1)).block().blockNumber();

  for (int i = 0; i < 50; ++i) {
    h.window->AppendLogLine("later " + std::to_string(i));
    h.window->ReplaceFirstLogLine("Programming...50% Done,Pack:" + std::to_string(i));
  }
  QCoreApplication::processEvents();

  const QRect visible = h.log()->viewport()->rect();
  const QTextBlock newest = h.log()->document()->lastBlock().previous();
  QCOMPARE(newest.text(), QString("LATER 49"));
  if (follows) {
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(visible.contains(h.log()->cursorRect(QTextCursor(newest))));
  } else {
    QCOMPARE(bar->value(), before);
    QVERIFY(bar->value() < bar->maximum());
    QCOMPARE(h.log()->cursorForPosition(QPoint(1, 1)).block().blockNumber(), firstVisible);
    QVERIFY(!visible.contains(h.log()->cursorRect(QTextCursor(newest))));
  }
}

void MainWindowTest::loadOutcomes_data() {
  QTest::addColumn<bool>("preload");
  QTest::addColumn<QString>("choice");
  QTest::addColumn<QString>("fileLength");
  QTest::addColumn<QString>("model");
  QTest::addColumn<bool>("update");
  QTest::addColumn<QStringList>("messages");
  QTest::addColumn<uint>("imageLength");

  const QStringList none;
  const QStringList select{QString::fromLatin1(varnholt::MSG_SELECT_FILE)};
  const QStringList fail{QString::fromLatin1(varnholt::MSG_FILE_OPERATE_FAIL)};
  // clang-format off
  QTest::newRow("cancelled dialog shows its message") << false << "cancel"  << "0"     << "NULL"       << false << select << 0u;
  QTest::newRow("cancelled dialog keeps the image")   << true  << "cancel"  << "0x3E8" << TAGGED_MODEL << true  << select << 1000u;
  QTest::newRow("a 1000-byte file shows 0x3E8")       << false << "tagged"  << "0x3E8" << TAGGED_MODEL << true  << none   << 1000u;
  QTest::newRow("an empty file keeps the earlier image") << true << "empty" << "0x3E8" << TAGGED_MODEL << true  << none   << 1000u;
  QTest::newRow("an empty file with no image")        << false << "empty"   << "0"     << "NULL"       << false << none   << 0u;
  QTest::newRow("a missing file keeps the earlier image") << true << "missing" << "0x3E8" << TAGGED_MODEL << true << none << 1000u;
  QTest::newRow("a second load replaces the first")   << true  << "abc"     << "0x64"  << "ABC"        << true  << none   << 100u;
  QTest::newRow("File operate fail! disables Update") << true  << "no memory" << "0x3E8" << TAGGED_MODEL << false << fail  << 0u;
  QTest::newRow("a read error says why, keeps the image") << true << "read error" << "0x3E8" << TAGGED_MODEL << true << QStringList{"cannot read: I/O error"} << 1000u;
  // A name in bytes that are not UTF-8 is decoded as everywhere (Latin-1), not turned into U+FFFD.
  QTest::newRow("a name that is not UTF-8, decoded") << true << "latin-1 name" << "0x3E8" << TAGGED_MODEL << true << QStringList{QString::fromUtf8("cannot read \"caf\u00e9.kvf\": I/O error")} << 1000u;
  // clang-format on
}

void MainWindowTest::loadOutcomes() {
  QFETCH(bool, preload);
  QFETCH(QString, choice);
  QFETCH(QString, fileLength);
  QFETCH(QString, model);
  QFETCH(bool, update);
  QFETCH(QStringList, messages);
  QFETCH(uint, imageLength);

  WindowHarness h(1);
  h.Start();
  if (preload) h.LoadChosen(h.WriteFile("first.kvf", ImageBytes(1000, MODEL_TAG_BYTES)));

  if (choice == "cancel") {
    h.LoadChosen(std::nullopt);
  } else if (choice == "tagged") {
    h.LoadChosen(h.WriteFile("image.KVF", ImageBytes(1000, MODEL_TAG_BYTES)));
  } else if (choice == "empty") {
    h.LoadChosen(h.WriteFile("empty.kvf", QByteArray()));
  } else if (choice == "missing") {
    h.LoadChosen(h.MissingPath());
  } else if (choice == "abc") {
    h.LoadChosen(h.WriteFile("second.kvf", ImageBytes(100, QByteArray("abc\0", 4))));
  } else if (choice == "no memory") {
    // What the image buffer does when it gets no memory for the new image.
    h.window->SetImageLoader([](varnholt::ImageBuffer& image, const std::string&) {
      image.ReleaseImage();
      return varnholt::LoadResult{varnholt::LoadStatus::OutOfMemory, "not enough memory", 12};
    });
    h.LoadChosen(h.WriteFile("big.kvf", ImageBytes(1000)));
  } else if (choice == "read error") {
    h.window->SetImageLoader([](varnholt::ImageBuffer&, const std::string&) {
      return varnholt::LoadResult{varnholt::LoadStatus::ReadFailed, "cannot read: I/O error", 5};
    });
    h.LoadChosen(h.WriteFile("bad.kvf", ImageBytes(1000)));
  } else if (choice == "latin-1 name") {
    h.window->SetImageLoader([](varnholt::ImageBuffer&, const std::string&) {
      return varnholt::LoadResult{varnholt::LoadStatus::ReadFailed, "cannot read \"caf\xe9.kvf\": I/O error", 5};
    });
    h.LoadChosen(h.WriteFile("bad.kvf", ImageBytes(1000)));
  }

  QCOMPARE(h.field(varnholt::NAME_FILE_LENGTH)->text(), fileLength);
  QCOMPARE(h.field(varnholt::NAME_MODEL)->text(), model);
  QCOMPARE(h.button(varnholt::NAME_UPDATE)->isEnabled(), update);
  QCOMPARE(h.messages, messages);
  QCOMPARE(h.window->Image().Length(), imageLength);
  QCOMPARE(h.window->Image().HasImage(), imageLength != 0);
  // A load touches nothing of the transfer.
  QCOMPARE(h.field(varnholt::NAME_SEND_LENGTH)->text(), QString("0"));
  QCOMPARE(h.progress()->value(), 0);
  QCOMPARE(h.log()->toPlainText(), QString("WELCOME\n"));
  QVERIFY(h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
}

void MainWindowTest::loadRunsBesideTheWindow_data() {
  QTest::addColumn<bool>("earlier");
  QTest::newRow("the first image") << false;
  QTest::newRow("an image replacing another") << true;
}

// While the file is read and hashed, held on its own thread, the window's
// events go on, Load File and Update are off, the cursor is busy and the
// earlier image stays; then the fields show the new one, and the update
// records the identity the load found.
void MainWindowTest::loadRunsBesideTheWindow() {
  QFETCH(bool, earlier);

  WindowHarness h(1);
  h.Start();
  if (earlier) h.LoadChosen(h.WriteFile("first.kvf", ImageBytes(1000, MODEL_TAG_BYTES)));
  const QString lengthBefore = h.field(varnholt::NAME_FILE_LENGTH)->text();
  const QString modelBefore = h.field(varnholt::NAME_MODEL)->text();

  auto gate = std::make_shared<Gate>();
  const auto openAtEnd = qScopeGuard([gate] { gate->Open(); });  // a failed check must not leave it held
  const QByteArray bytes = ImageBytes(600, QByteArray("abc\0", 4));
  h.window->SetImageLoader(HeldLoader(gate, bytes));
  h.nextChoice = h.PathOf("second.kvf");
  h.button(varnholt::NAME_LOAD_FILE)->click();
  QTRY_VERIFY_WITH_TIMEOUT(gate->entered || gate->heldOnWindowThread, 60000);
  QVERIFY(!gate->heldOnWindowThread);

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start(5);
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 60000);
  QVERIFY(h.window->IsLoading());
  QVERIFY(!h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
  QVERIFY(!h.button(varnholt::NAME_UPDATE)->isEnabled());
  QCOMPARE(h.window->cursor().shape(), Qt::BusyCursor);
  QCOMPARE(h.field(varnholt::NAME_FILE_LENGTH)->text(), lengthBefore);
  QCOMPARE(h.field(varnholt::NAME_MODEL)->text(), modelBefore);
  QCOMPARE(h.window->Image().Length(), earlier ? 1000u : 0u);

  gate->Open();
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->IsLoading(), 60000);
  QCOMPARE(h.field(varnholt::NAME_FILE_LENGTH)->text(), QString("0x258"));
  QCOMPARE(h.field(varnholt::NAME_MODEL)->text(), QString("ABC"));
  QVERIFY(h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
  QVERIFY(h.button(varnholt::NAME_UPDATE)->isEnabled());
  QCOMPARE(h.window->cursor().shape(), Qt::ArrowCursor);
  QCOMPARE(h.window->Image().Length(), 600u);
  QVERIFY(h.messages.isEmpty());

  h.ScriptSuccessfulUpdate(600);
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());
  const auto records = [] { return varnholt::history::HistoryFile(varnholt::history::DefaultHistoryFolder()).Read().records; };
  QTRY_COMPARE_WITH_TIMEOUT(records().size(), std::size_t{1}, 60000);
  const varnholt::history::ImageFacts recorded = records().front().image;
  QCOMPARE(recorded.path, h.PathOf("second.kvf"));
  QCOMPARE(recorded.length, 600u);
  QCOMPARE(recorded.model, std::string("ABC"));
  QCOMPARE(QString::fromStdString(recorded.sha256),
           QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

void MainWindowTest::closingDuringALoad_data() {
  QTest::addColumn<QString>("way");
  QTest::addColumn<bool>("earlier");
  QTest::addColumn<uint>("imageLength");  // after the close

  QTest::newRow("Exit: the image goes, the load is dropped") << "exit" << false << 0u;
  QTest::newRow("Enter keeps the earlier image, not the load's") << "enter" << true << 1000u;
  QTest::newRow("the window destroyed") << "destroy" << true << 0u;
}

// Closed or destroyed while its load is held, the window goes at once; the
// load's thread then ends on its own and touches nothing of the window.
void MainWindowTest::closingDuringALoad() {
  QFETCH(QString, way);
  QFETCH(bool, earlier);
  QFETCH(uint, imageLength);

  WindowHarness h(1);
  h.Start();
  if (earlier) h.LoadChosen(h.WriteFile("first.kvf", ImageBytes(1000, MODEL_TAG_BYTES)));
  auto gate = std::make_shared<Gate>();
  const auto openAtEnd = qScopeGuard([gate] { gate->Open(); });
  // Held by every copy of the loader: once the test holds the only one, the load's thread has ended.
  auto token = std::make_shared<int>(0);
  h.window->SetImageLoader(HeldLoader(gate, ImageBytes(600), token));
  h.nextChoice = h.PathOf("second.kvf");
  h.button(varnholt::NAME_LOAD_FILE)->click();
  QTRY_VERIFY_WITH_TIMEOUT(gate->entered || gate->heldOnWindowThread, 60000);
  QVERIFY(!gate->heldOnWindowThread);
  h.window->SetImageLoader(varnholt::LoadImageFromFile);  // the window's own copy goes

  if (way == "exit") {
    h.button(varnholt::NAME_EXIT)->click();
  } else if (way == "enter") {
    h.log()->setFocus();
    QTest::keyClick(h.log(), Qt::Key_Return);
  } else {
    h.window.reset();
  }
  if (h.window) {
    QVERIFY(!h.window->isVisible());
    QVERIFY(!h.window->IsLoading());
    QCOMPARE(h.window->cursor().shape(), Qt::ArrowCursor);
  }

  gate->Open();
  QTRY_COMPARE_WITH_TIMEOUT(token.use_count(), 1L, 60000);
  QCoreApplication::processEvents();  // whatever it might have posted
  QVERIFY(h.messages.isEmpty());
  if (!h.window) return;
  QCOMPARE(h.window->Image().Length(), imageLength);
  QCOMPARE(h.field(varnholt::NAME_FILE_LENGTH)->text(), QString(earlier ? "0x3E8" : "0"));
  QVERIFY(!h.window->IsLoading());
}

void MainWindowTest::updateSendsTheImageShown_data() {
  QTest::addColumn<int>("secondLength");
  QTest::addColumn<int>("sentLength");
  QTest::addColumn<QString>("sendLengthShown");

  QTest::newRow("an empty second file: the first image goes") << 0 << 1000 << "0x3E8";
  QTest::newRow("a second image replaces the first") << 600 << 600 << "0x258";
}

void MainWindowTest::updateSendsTheImageShown() {
  QFETCH(int, secondLength);
  QFETCH(int, sentLength);
  QFETCH(QString, sendLengthShown);

  WindowHarness h(1);
  h.Start();
  const QByteArray first = ImageBytes(1000, "first");
  QByteArray second = ImageBytes(secondLength, "second");
  h.LoadChosen(h.WriteFile("first.kvf", first));
  h.LoadChosen(h.WriteFile("second.kvf", second));
  const QByteArray expected = secondLength == 0 ? first : second;

  h.ScriptSuccessfulUpdate(static_cast<std::uint32_t>(sentLength));
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());

  QByteArray sent;
  for (const varnholt::CommandFrame& frame : h.link().frames) {
    if (varnholt::test::FrameCode(frame) != (varnholt::CMD_DATA >> 8)) continue;
    const std::vector<std::uint8_t> payload = varnholt::test::FramePayload(frame);
    sent.append(reinterpret_cast<const char*>(payload.data()), static_cast<qsizetype>(payload.size()));
  }
  QCOMPARE(sent, expected);
  QCOMPARE(h.field(varnholt::NAME_SEND_LENGTH)->text(), sendLengthShown);
  QCOMPARE(h.progress()->value(), varnholt::PROGRESS_MAX);
  QCOMPARE(LastLogLine(h), QString("UPDATE SUCCESS!"));
}

void MainWindowTest::failureIsExplained_data() {
  QTest::addColumn<QString>("machine");
  QTest::addColumn<QString>("box");  // empty: no box
  // clang-format off
  QTest::newRow("a locked machine: why, and the way out in its own case")
      << "locked" << "Update failed at 1-1 while connecting: no machine could be opened: permission denied opening "
                     "bus 1 port 1: run `varnholt-updater-cli udev-rule --install` as root to let the logged-in "
                     "user reach it.";
  QTest::newRow("a locked machine beside a good one: the update succeeds, no box") << "locked+good" << "";
  QTest::newRow("silent in the transfer: the pack, and which machine it was, the place said once")
      << "silent" << "Update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads.\n"
                     "It was 1209:0001 Z\u00e4hler, serial SN-7.";
  // U+202E would show the serial, and the rest of the line, backwards.
  QTest::newRow("a serial that would turn the line around")
      << "silent+override" << "Update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads.\n"
                              "It was 1209:0001 Z\u00e4hler, serial ?SN-7.";
  // clang-format on
}

void MainWindowTest::failureIsExplained() {
  QFETCH(QString, machine);
  QFETCH(QString, box);

  WindowHarness h(0);
  if (machine.startsWith("locked")) h.link().AddDevice("locked", {varnholt::test::OpenOutcome::FailsWithoutHandle});
  if (machine == "locked+good") h.link().AddDevice("good");
  if (machine.startsWith("silent")) {
    h.link().AddDevice("Z\xc3\xa4hler");
    h.link().devices[0].serial = machine == "silent" ? "SN-7" : "\xe2\x80\xaeSN-7";
  }
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  if (machine == "locked+good") h.ScriptSuccessfulUpdate(1000);
  if (machine.startsWith("silent")) {
    h.link().Queue(varnholt::test::AckReply());
    h.link().Queue(varnholt::test::AckReply());
  }
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());
  QTRY_COMPARE(h.messages.size(), box.isEmpty() ? 0 : 1);

  QCOMPARE(LastLogLine(h), QString(box.isEmpty() ? "UPDATE SUCCESS!" : "UPDATE FAILED!"));
  if (box.isEmpty()) return;
  QCOMPARE(h.messages.first(), box);
  // The box comes after the report that ended the update, never inside it.
  QVERIFY2(h.logAtMessage.first().endsWith("UPDATE FAILED!\n"), qPrintable(h.logAtMessage.first()));
}

// A second update's box tells only of the second update.
void MainWindowTest::failureBoxNamesThisUpdatesCauseOnly() {
  WindowHarness h(0);
  using varnholt::test::OpenOutcome;
  // Refused twice (the open and its retry) in the first update, then opens.
  h.link().AddDevice("flaky", {OpenOutcome::FailsWithoutHandle, OpenOutcome::FailsWithoutHandle, OpenOutcome::Opens});
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(100)));
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());
  QTRY_COMPARE(h.messages.size(), 1);
  QVERIFY2(h.messages[0].contains("permission denied"), qPrintable(h.messages[0]));

  h.link().Queue(varnholt::test::AckReply());  // connect; then the end frame gets no answer
  h.link().Queue(varnholt::test::AckReply());
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());
  QTRY_COMPARE(h.messages.size(), 2);
  QVERIFY2(h.messages[1].startsWith("Update failed at 1-1 while finishing: no reply to the end frame after 100 reads."),
           qPrintable(h.messages[1]));
  QVERIFY2(!h.messages[1].contains("permission"), qPrintable(h.messages[1]));
  // The first opened no machine and has no recording to offer; the second has.
  QCOMPARE(h.saveOffered, (std::vector<bool>{false, true}));
}

// The failure's box offers its recording; saved, it is the very file the
// recordings folder keeps. A place that cannot take it is said, not hidden.
void MainWindowTest::failureBoxSavesTheRecording_data() {
  QTest::addColumn<QString>("to");  // under the harness's folder
  QTest::addColumn<bool>("saved");
  QTest::newRow("a file the operator chose") << "report/update.jsonl.gz" << true;
  QTest::newRow("a folder that does not exist") << "absent/folder/update.jsonl.gz" << false;
}

void MainWindowTest::failureBoxSavesTheRecording() {
  QFETCH(QString, to);
  QFETCH(bool, saved);
  WindowHarness h(1);
  QVERIFY(QDir().mkpath(QString::fromStdString(h.PathOf("report"))));
  h.saveRecordingTo = h.PathOf(to);
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.link().Queue(varnholt::test::AckReply());  // connect; then silence at pack 0
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.WaitUntilIdle());
  QTRY_VERIFY(!h.saveOffered.empty());
  QVERIFY(h.saveOffered.front());
  QCOMPARE(h.suggestedNames.size(), std::size_t{1});
  QVERIFY2(QString::fromStdString(h.suggestedNames.front()).endsWith("_1-1_failed.jsonl.gz"),
           h.suggestedNames.front().c_str());
  const QString kept = QDir(QString::fromStdString(h.PathOf("state/varnholt-updater/recordings")))
                           .filePath(QString::fromStdString(h.suggestedNames.front()));
  QFile original(kept);
  QVERIFY2(original.open(QIODevice::ReadOnly), qPrintable(kept));
  QFile copy(QString::fromStdString(*h.saveRecordingTo));
  if (saved) {
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), original.readAll());
    QCOMPARE(h.messages.size(), 1);
    return;
  }
  QVERIFY(!copy.exists());
  QTRY_COMPARE(h.messages.size(), 2);
  QVERIFY2(h.messages[1].startsWith("The recording could not be saved to " + copy.fileName() + ": "),
           qPrintable(h.messages[1]));
}

void MainWindowTest::closing_data() {
  QTest::addColumn<QString>("way");
  QTest::addColumn<bool>("running");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<bool>("closed");
  QTest::addColumn<bool>("released");

  // clang-format off
  for (const char* way : {"exit", "escape", "close box"}) {
    QTest::addRow("%s, idle: closes at once", way)           << way << false << false << true  << true;
    QTest::addRow("%s, updating, answered no: stays", way)   << way << true  << false << false << false;
    QTest::addRow("%s, updating, answered yes: closes", way) << way << true  << true  << true  << true;
  }
  // Enter is the dialog's OK, which ends it without the cancel path's release.
  QTest::newRow("enter, idle: closes at once")           << "enter" << false << false << true  << false;
  QTest::newRow("enter, updating, answered no: stays")   << "enter" << true  << false << false << false;
  QTest::newRow("enter, updating, answered yes: closes") << "enter" << true  << true  << true  << false;
  // clang-format on
}

void MainWindowTest::closing() {
  QFETCH(QString, way);
  QFETCH(bool, running);
  QFETCH(bool, answer);
  QFETCH(bool, closed);
  QFETCH(bool, released);

  WindowHarness h(1, REAL_PACE);
  h.closeAnswer = answer;
  h.Start();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  if (running) {
    h.ScriptEndlessUpdate(1000);
    h.button(varnholt::NAME_UPDATE)->click();
    QVERIFY(h.window->IsUpdateRunning());
  }

  if (way == "exit") {
    h.button(varnholt::NAME_EXIT)->click();
  } else if (way == "escape") {
    QTest::keyClick(h.window.get(), Qt::Key_Escape);
  } else if (way == "close box") {
    h.window->close();
  } else if (way == "enter") {
    h.log()->setFocus();
    QTest::keyClick(h.log(), Qt::Key_Return);
  }

  // The question comes at once; on Yes the window ends once the worker is done.
  QCOMPARE(h.questions.size(), running ? 1 : 0);
  if (closed) {
    QTRY_VERIFY_WITH_TIMEOUT(!h.window->isVisible(), 60000);
  } else {
    QVERIFY(h.window->isVisible());
  }
  QCOMPARE(!h.window->Image().HasImage(), released);
  // No step runs once the window has ended; a running update goes on while it stays.
  QCOMPARE(h.window->IsUpdateRunning(), running && !closed);
  QCOMPARE(h.questions.size(), running ? 1 : 0);
  if (closed) {
    QCOMPARE(h.window->result(), way == "enter" ? int(QDialog::Accepted) : int(QDialog::Rejected));
    // The machine is given back, whichever way; an update's worker gives it back itself.
    QVERIFY(!h.link().HasHandle());
    if (running) QCOMPARE(h.link().calls.back(), std::string("close"));
  }
}

// Yes to the question mid-update: the update ends as interrupted, with no
// box; the machine is released first, then the image, then the window ends.
void MainWindowTest::closeDuringAnUpdateReleasesTheMachineThenTheImage() {
  WindowHarness h(1, REAL_PACE);
  h.closeAnswer = true;
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.ScriptEndlessUpdate(1000);
  // Set before the worker starts: it is the worker that gives the machine back.
  std::vector<bool> imageHeldAtRelease;
  h.link().onClose = [&] { imageHeldAtRelease.push_back(h.window->Image().HasImage()); };
  h.button(varnholt::NAME_UPDATE)->click();
  // Into the transfer or beyond, where a stop matters.
  QTRY_VERIFY_WITH_TIMEOUT(h.progress()->value() > 0, 60000);

  h.button(varnholt::NAME_EXIT)->click();
  QCOMPARE(h.questions.size(), 1);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->isVisible(), 60000);

  QCOMPARE(imageHeldAtRelease, std::vector<bool>{true});
  QVERIFY(!h.window->Image().HasImage());
  QVERIFY(!h.window->IsUpdateRunning());
  QCOMPARE(LastLogLine(h), QString("UPDATE FAILED!"));
  QCoreApplication::processEvents();
  QVERIFY2(h.messages.isEmpty(), qPrintable(h.messages.join('|')));
  const std::vector<std::string> calls = h.link().CallsWithout({"receive", "is_open"});
  QCOMPARE(calls.back(), std::string("close"));
}

void MainWindowTest::closingNeverWaitsForTheMachine_data() {
  QTest::addColumn<QString>("held");  // the link call the worker is held in
  QTest::addColumn<QString>("way");   // how the window is ended meanwhile

  QTest::newRow("Exit answered Yes, the release holds on") << "close" << "exit";
  QTest::newRow("Exit answered Yes, a frame holds on") << "send" << "exit";
  QTest::newRow("done() mid-update, a frame holds on") << "send" << "done";
}

// A machine that holds on, in a step or in its release, holds the worker
// only: the window's thread never makes or waits for that call, and the
// window ends once the worker is done.
void MainWindowTest::closingNeverWaitsForTheMachine() {
  QFETCH(QString, held);
  QFETCH(QString, way);

  Gate gate;
  WindowHarness h(1, REAL_PACE);
  const auto openAtEnd = qScopeGuard([&gate] { gate.Open(); });  // a failed check must not leave it held
  h.closeAnswer = true;
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.ScriptEndlessUpdate(1000);
  if (held == "close") {
    h.link().onClose = [&gate] { gate.Hold(); };
  } else {
    h.link().onSend = [&gate, first = true](const varnholt::CommandFrame&) mutable {
      if (std::exchange(first, false)) gate.Hold();
    };
  }
  h.button(varnholt::NAME_UPDATE)->click();
  // Into the step that holds on, or past the connect for a release that will.
  if (held == "send") {
    QTRY_VERIFY_WITH_TIMEOUT(gate.entered, 60000);
  } else {
    QTRY_VERIFY_WITH_TIMEOUT(h.progress()->value() > 0, 60000);
  }

  if (way == "exit") {
    h.button(varnholt::NAME_EXIT)->click();
  } else {
    static_cast<QDialog*>(h.window.get())->done(QDialog::Rejected);  // as any caller of the public slot
  }
  QTRY_VERIFY_WITH_TIMEOUT(gate.entered || gate.heldOnWindowThread, 60000);
  QVERIFY(!gate.heldOnWindowThread);
  // Held: the window waits for its worker, and still answers.
  QVERIFY(h.window->isVisible());
  QVERIFY(h.window->IsUpdateRunning());
  QVERIFY(h.window->Image().HasImage());

  gate.Open();
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->isVisible(), 60000);
  QVERIFY(!gate.heldOnWindowThread);
  QVERIFY(!h.window->IsUpdateRunning());
  QVERIFY(!h.link().HasHandle());
  QVERIFY(!h.window->Image().HasImage());
  QCOMPARE(h.questions.size(), way == "exit" ? 1 : 0);
  QCOMPARE(LastLogLine(h), QString("UPDATE FAILED!"));
}

void MainWindowTest::buttonsComeBackWhenTheWorkerIsDone_data() {
  QTest::addColumn<bool>("succeeds");
  QTest::addColumn<QString>("lastLogLine");

  QTest::newRow("after a success") << true << "UPDATE SUCCESS!";
  QTest::newRow("after a failure") << false << "UPDATE FAILED!";
}

// Between the update's last report and the worker's end (the history is
// written, the machine given back), Load File and Update stay off: a click
// then would be ignored. Once the worker is done they work, and a failure
// is explained.
void MainWindowTest::buttonsComeBackWhenTheWorkerIsDone() {
  QFETCH(bool, succeeds);
  QFETCH(QString, lastLogLine);

  Gate gate;
  WindowHarness h(1);
  const auto openAtEnd = qScopeGuard([&gate] { gate.Open(); });
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  if (succeeds) {
    h.ScriptSuccessfulUpdate(1000);
  } else {
    h.link().Queue(varnholt::test::DoneReply());  // refused at connect
  }
  h.link().onClose = [&gate] { gate.Hold(); };
  h.button(varnholt::NAME_UPDATE)->click();

  QTRY_COMPARE_WITH_TIMEOUT(LastLogLine(h), lastLogLine, 60000);
  QVERIFY(!h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
  QVERIFY(!h.button(varnholt::NAME_UPDATE)->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(gate.entered || gate.heldOnWindowThread, 60000);
  QVERIFY(!gate.heldOnWindowThread);
  QVERIFY(!h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
  QVERIFY(!h.button(varnholt::NAME_UPDATE)->isEnabled());
  QVERIFY(h.messages.isEmpty());  // a failure's box, too, waits for the worker

  gate.Open();
  QVERIFY(h.WaitUntilIdle());
  QVERIFY(h.button(varnholt::NAME_LOAD_FILE)->isEnabled());
  QVERIFY(h.button(varnholt::NAME_UPDATE)->isEnabled());
  QCOMPARE(h.messages.size(), succeeds ? 0 : 1);
  h.LoadChosen(h.WriteFile("second.kvf", ImageBytes(600)));
  QCOMPARE(h.field(varnholt::NAME_FILE_LENGTH)->text(), QString("0x258"));
  h.ScriptSuccessfulUpdate(600);
  h.button(varnholt::NAME_UPDATE)->click();
  QVERIFY(h.window->IsUpdateRunning());
  QVERIFY(h.WaitUntilIdle());
  QCOMPARE(LastLogLine(h), QString("UPDATE SUCCESS!"));
}

void MainWindowTest::messageBoxesShowPlainText_data() {
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("shown");  // a part of the text the box must show as it stands

  QTest::newRow("a file named with <b> that cannot be read") << "cannot read" << "<b>bold.kvf";
  QTest::newRow("the question on closing mid-update") << "close question" << "Close anyway?";
}

// Text in a box is never taken for markup: a file name with <b> in it shows as it is.
void MainWindowTest::messageBoxesShowPlainText() {
  QFETCH(QString, box);
  QFETCH(QString, shown);

  WindowHarness h(1, REAL_PACE);
  h.Start();
  h.window->SetMessageSink(varnholt::ShowOkMessage);
  h.window->SetCloseConfirmer(varnholt::AskYesNo);
  Qt::TextFormat format = Qt::AutoText;
  Qt::TextFormat labelFormat = Qt::AutoText;
  QString text;
  ModalAnswerer answer([&](QWidget* modal) {
    auto* messageBox = qobject_cast<QMessageBox*>(modal);
    QVERIFY(messageBox);
    format = messageBox->textFormat();
    auto* label = messageBox->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(label);
    labelFormat = label->textFormat();
    text = label->text();
    messageBox->reject();
  });

  if (box == "cannot read") {
    // Opens as a regular file, and its first read fails (EIO).
    const QString folder = QFileInfo(QString::fromStdString(h.WriteFile("other.kvf", QByteArray()))).absolutePath();
    const std::string path = QFile::encodeName(QDir(folder).filePath("<b>bold.kvf")).toStdString();
    QVERIFY(::symlink("/proc/self/mem", path.c_str()) == 0);
    h.LoadChosen(path);
  } else {
    h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
    h.ScriptEndlessUpdate(1000);
    h.button(varnholt::NAME_UPDATE)->click();
    h.window->close();  // answered No by the rejection
  }

  QCOMPARE(answer.answered, 1);
  QCOMPARE(format, Qt::PlainText);
  QCOMPARE(labelFormat, Qt::PlainText);
  QVERIFY2(text.contains(shown), qPrintable(text));
  if (box == "cannot read") QVERIFY2(text.startsWith("cannot read"), qPrintable(text));
}

void MainWindowTest::windowFollowsTheTemplate() {
  WindowHarness h(1);
  h.Start();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));

  QCOMPARE(h.window->windowTitle(), QString("Varnholt Updater - V1.0"));
  const QList<QSize> iconSizes = h.window->windowIcon().availableSizes();
  QVERIFY(iconSizes.contains(QSize(16, 16)));
  QVERIFY(iconSizes.contains(QSize(32, 32)));
  QCOMPARE(h.window->minimumSize(), h.window->maximumSize());
  QCOMPARE(h.button(varnholt::NAME_UPDATE)->text(), QString("Update"));
  QCOMPARE(h.window->findChild<QLabel*>(QLatin1String(varnholt::NAME_MODEL_LABEL))->text(), QString("Device Model"));
  for (const char* name : {varnholt::NAME_FILE_LENGTH, varnholt::NAME_SEND_LENGTH, varnholt::NAME_MODEL}) {
    QVERIFY(h.field(name)->isReadOnly());
  }

  // Template order is the tab order.
  const std::vector<QWidget*> tabOrder{h.button(varnholt::NAME_CONNECT_USB), h.field(varnholt::NAME_FILE_LENGTH),
                                       h.field(varnholt::NAME_SEND_LENGTH),  h.field(varnholt::NAME_MODEL),
                                       h.button(varnholt::NAME_EXIT),        h.button(varnholt::NAME_LOAD_FILE),
                                       h.button(varnholt::NAME_UPDATE),      h.log()};
  std::vector<QWidget*> chain;
  QWidget* w = tabOrder.front();
  for (int step = 0; step < 100 && chain.size() < tabOrder.size(); ++step, w = w->nextInFocusChain()) {
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
  }
  QCOMPARE(chain, tabOrder);
  // With Connect USB disabled, the first field takes the focus.
  QCOMPARE(h.window->focusWidget(), h.field(varnholt::NAME_FILE_LENGTH));

  // Every control lies inside the window and can be clicked: no group box covers it.
  const QRect client = h.window->rect();
  for (QWidget* control : tabOrder) {
    QVERIFY2(client.contains(control->geometry()), qPrintable(control->objectName()));
    QWidget* hit = h.window->childAt(control->geometry().center());
    QVERIFY2(hit == control || control->isAncestorOf(hit), qPrintable(control->objectName()));
  }
  // The four buttons stand side by side without overlapping.
  const std::vector<QWidget*> buttons{h.button(varnholt::NAME_LOAD_FILE), h.button(varnholt::NAME_UPDATE),
                                      h.button(varnholt::NAME_CONNECT_USB), h.button(varnholt::NAME_EXIT)};
  for (std::size_t i = 1; i < buttons.size(); ++i) {
    QVERIFY(buttons[i - 1]->geometry().right() < buttons[i]->geometry().left());
  }
  // The fields sit in "File Properties", the log pane in "LOG MESSAGE".
  for (QGroupBox* group : h.window->findChildren<QGroupBox*>()) {
    if (group->title() == "File Properties") {
      for (const char* name : {varnholt::NAME_FILE_LENGTH, varnholt::NAME_SEND_LENGTH, varnholt::NAME_MODEL}) {
        QVERIFY(group->geometry().contains(h.field(name)->geometry()));
      }
    } else if (group->title() == "LOG MESSAGE") {
      QVERIFY(group->geometry().contains(h.log()->geometry()));
    }
  }
}

void MainWindowTest::aboutBox_data() {
  QTest::addColumn<QString>("way");
  QTest::newRow("F1") << "F1";
  QTest::newRow("right-click on the window") << "window menu";
  QTest::newRow("right-click in the log pane") << "log menu";
}

void MainWindowTest::aboutBox() {
  QFETCH(QString, way);

  WindowHarness h(1);
  h.Start();
  h.window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(h.window.get()));

  // Picks the About item of whichever menu pops up.
  QString itemText;
  auto pickAbout = [&itemText] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* action : menu->actions()) {
      if (action->text() == QString::fromLatin1(ABOUT_MENU_ITEM)) {
        itemText = action->text();
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
    }
    menu->close();
  };

  if (way == "F1") {
    QTest::keyClick(h.window.get(), Qt::Key_F1);
  } else {
    QWidget* target = way == "log menu" ? h.log()->viewport() : static_cast<QWidget*>(h.window.get());
    const QPoint pos = way == "log menu" ? QPoint(5, 5) : QPoint(2, 2);
    QTimer::singleShot(0, pickAbout);
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, target->mapToGlobal(pos));
    QApplication::sendEvent(target, &event);
    QCOMPARE(itemText, QString("About 4630ROMLOAD(&A)..."));
  }
  QCOMPARE(h.aboutCount, 1);
}

void MainWindowTest::noDeviceBoxHasEmptyCaptionAndOk() {
  WindowHarness h(0);
  UseRealDialogs(h);
  QString title = "unset";
  QString text;
  QMessageBox::StandardButtons buttons;
  QWidget* owner = nullptr;
  bool windowShown = true;
  QPoint boxCentre;
  QRect screenArea;
  ModalAnswerer answer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    QVERIFY(box);
    boxCentre = box->frameGeometry().center();
    screenArea = box->screen()->availableGeometry();
    title = box->windowTitle();
    text = box->text();
    buttons = box->standardButtons();
    owner = box->parentWidget();
    windowShown = h.window->isVisible();
    box->button(QMessageBox::Ok)->click();
  });
  h.Start();

  QCOMPARE(answer.answered, 1);
  QCOMPARE(title, QString());
  QCOMPARE(text, QString("No device found.Please check the USB connection."));
  QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(owner, h.window.get());
  QVERIFY(!windowShown);
  QVERIFY(h.window->isVisible());
  // Centred on the screen, although the window behind it has not shown yet;
  // Qt leaves room for a title bar it guesses at, hence the slack.
  const QPoint off = boxCentre - screenArea.center();
  QVERIFY2(std::abs(off.x()) <= screenArea.width() / 10 && std::abs(off.y()) <= screenArea.height() / 10,
           qPrintable(QString("box centre %1,%2 off the screen's by %3,%4")
                          .arg(boxCentre.x()).arg(boxCentre.y()).arg(off.x()).arg(off.y())));
}

void MainWindowTest::closeQuestionDefaultsToNo() {
  WindowHarness h(1, REAL_PACE);
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.ScriptEndlessUpdate(1000);
  h.button(varnholt::NAME_UPDATE)->click();
  UseRealDialogs(h);

  QMessageBox::StandardButtons buttons;
  QAbstractButton* defaultButton = nullptr;
  QAbstractButton* noButton = nullptr;
  ModalAnswerer answer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    QVERIFY(box);
    buttons = box->standardButtons();
    defaultButton = box->defaultButton();
    noButton = box->button(QMessageBox::No);
    QTest::keyClick(box, Qt::Key_Return);  // the default answer
  });
  h.window->close();

  QCOMPARE(answer.answered, 1);
  QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(defaultButton, noButton);
  QVERIFY(h.window->isVisible());
  QVERIFY(h.window->IsUpdateRunning());
}

void MainWindowTest::fileChooserFilters_data() {
  QTest::addColumn<int>("filter");  // the entry the operator picks; 0 is in force at the start
  QTest::addColumn<QStringList>("listed");

  QTest::newRow("the first entry lists IMAGE.KVF and image.kvf alike") << 0 << QStringList{"lower.kvf", "upper.KVF"};
  QTest::newRow("All Files lists names with and without a dot")
      << 1 << QStringList{"README", "lower.kvf", "other.bin", "upper.KVF"};
}

// The real file dialog in a folder of images and other files; cancelling it
// then says so.
void MainWindowTest::fileChooserFilters() {
  QFETCH(int, filter);
  QFETCH(QStringList, listed);

  WindowHarness h(1);
  h.Start();
  UseRealDialogs(h);
  QTemporaryDir folder;
  for (const char* name : {"upper.KVF", "lower.kvf", "other.bin", "README"}) {
    QFile file(QDir(folder.path()).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
  }

  QStringList filters;
  QString selectedFilter;
  QStringList shown;
  QStringList messages;
  ModalAnswerer answer([&](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      messages << box->text();
      box->button(QMessageBox::Ok)->click();
      return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return;
    filters = dialog->nameFilters();
    selectedFilter = dialog->selectedNameFilter();
    auto* model = dialog->findChild<QFileSystemModel*>();
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (model && types) {
      dialog->setDirectory(folder.path());
      // As the operator picks it: the key moves the entry and activates it.
      if (filter == 1) QTest::keyClick(types, Qt::Key_Down);
      auto enabledNames = [&] {
        QStringList names;
        const QModelIndex root = model->index(folder.path());
        for (int row = 0; row < model->rowCount(root); ++row) {
          const QModelIndex index = model->index(row, 0, root);
          if (model->flags(index) & Qt::ItemIsEnabled) names << model->fileName(index);
        }
        names.sort();
        return names;
      };
      // The model loads the folder in the background: wait for the listing
      // itself; the bound only guards against hanging.
      if (!QTest::qWaitFor([&] { return enabledNames() == listed; }, 30000)) qWarning("the listing never matched");
      shown = enabledNames();
    }
    dialog->reject();
  });
  h.button(varnholt::NAME_LOAD_FILE)->click();

  QCOMPARE(filters, QStringList({"KVR software(*.KVF)", "All Files (*.*)"}));
  QCOMPARE(selectedFilter, QString("KVR software(*.KVF)"));
  QCOMPARE(shown, listed);
  QCOMPARE(messages, QStringList({"Please select the right file to upload"}));
  QCOMPARE(answer.answered, 2);
}

void MainWindowTest::accessibleNames_data() {
  QTest::addColumn<QString>("object");
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("role");

  QTest::newRow("File Length") << varnholt::NAME_FILE_LENGTH << "File Length" << int(QAccessible::EditableText);
  QTest::newRow("Send Length") << varnholt::NAME_SEND_LENGTH << "Send Length" << int(QAccessible::EditableText);
  QTest::newRow("Device Model") << varnholt::NAME_MODEL << "Device Model" << int(QAccessible::EditableText);
  QTest::newRow("the log") << varnholt::NAME_LOG << "LOG MESSAGE" << int(QAccessible::EditableText);
  QTest::newRow("the bar") << varnholt::NAME_PROGRESS << "Update Progress" << int(QAccessible::ProgressBar);
}

// What a screen reader announces for each control besides its value.
void MainWindowTest::accessibleNames() {
  QFETCH(QString, object);
  QFETCH(QString, name);
  QFETCH(int, role);

  WindowHarness h(1);
  h.Start();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
  auto* widget = h.window->findChild<QWidget*>(object);
  QVERIFY(widget);
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(widget);
  QVERIFY(reader);
  QCOMPARE(reader->text(QAccessible::Name), name);
  QCOMPARE(int(reader->role()), role);
  // A field also names its label as such, for readers that follow relations.
  if (qobject_cast<QLineEdit*>(widget)) {
    QStringList labels;
    for (const auto& [other, relation] : reader->relations(QAccessible::Label)) labels << other->text(QAccessible::Name);
    QCOMPARE(labels, QStringList{name});
  }
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
