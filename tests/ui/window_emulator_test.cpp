// The window from end to end: the real USB link beside an emulated machine,
// an image loaded, Update clicked, and the worker left to carry the update.
#include <QCryptographicHash>
// updateRunsToSuccess with VARNHOLT_REAL_USB_IMAGES=PATH set runs beside a
// real device instead (the kernel scenarios put one there, serial W-0001) and
// appends the images it sent to PATH, for the caller to compare with what the
// machine took.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "history/history_file.h"
#include "link/usb_device_link.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/log_pane.h"

using varnholt::CMy4630ROMLOADDlg;
using varnholt::emulator::EmulatedBus;
using varnholt::emulator::MachineConfig;

namespace {

// Generous: only a guard against hanging the suite; nothing is measured.
constexpr int UPDATE_GUARD_MS = 180000;

// An image file of `length` bytes tagged with the model, whose bytes tell their offset.
QByteArray WriteImage(const QTemporaryDir& dir, int length, QString& path) {
  QByteArray image(length, '\0');
  const QByteArray tag("mq4725\0", 7);
  for (int i = 0; i < length; ++i) image[i] = i < tag.size() ? tag[i] : static_cast<char>((i * 7 + 3) & 0xFF);
  path = QDir(dir.path()).filePath("image.KVF");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(image) != length) return {};
  return image;
}

// The window on the real link, with its image chooser and message boxes answered here.
std::unique_ptr<CMy4630ROMLOADDlg> MakeWindow(const QString& path, QStringList& messages) {
  auto window = std::make_unique<CMy4630ROMLOADDlg>(std::make_unique<varnholt::UsbDeviceLink>());
  window->SetMessageSink([&messages](QWidget*, const QString& text) { messages << text; });
  window->SetFileChooser([path](QWidget*) { return std::optional<std::string>(QFile::encodeName(path).toStdString()); });
  return window;
}

}  // namespace

class WindowOnEmulatorTest : public QObject {
  Q_OBJECT

 private slots:
  void updateRunsToSuccess_data();
  void updateRunsToSuccess();
  void closeDuringTheTransfer();
};

void WindowOnEmulatorTest::updateRunsToSuccess_data() {
  QTest::addColumn<int>("length");
  QTest::addColumn<QString>("sendLength");
  QTest::newRow("several packs and a short last one") << 5000 << "0x1388";
  QTest::newRow("a whole number of packs, then an empty one") << 992 << "0x3E0";
}

void WindowOnEmulatorTest::updateRunsToSuccess() {
  QFETCH(int, length);
  QFETCH(QString, sendLength);
  const QString realUsbImages = qEnvironmentVariable("VARNHOLT_REAL_USB_IMAGES");
  QVERIFY2(!realUsbImages.isEmpty() || EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");

  QTemporaryDir dir;
  QString path;
  const QByteArray image = WriteImage(dir, length, path);
  QCOMPARE(image.size(), length);
  qputenv("XDG_STATE_HOME", QDir(dir.path()).filePath("state").toUtf8());

  // The bus comes before any libusb context and goes after the last one.
  std::optional<EmulatedBus> bus;
  varnholt::emulator::EmulatedDevice* machine = nullptr;
  if (realUsbImages.isEmpty()) {
    MachineConfig config;
    config.behaviour.finishMessages = {"Erasing", "Programming", "Verifying"};
    config.serial = "W-0001";
    machine = &bus.emplace().AddMachine(config);
  }

  QStringList messages;
  auto window = MakeWindow(path, messages);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QVERIFY(messages.isEmpty());  // the machine was counted: no "No device found"

  auto* progress = window->findChild<QProgressBar*>(varnholt::NAME_PROGRESS);
  auto* log = window->findChild<varnholt::LogPane*>(varnholt::NAME_LOG);
  window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE)->click();
  QTRY_VERIFY_WITH_TIMEOUT(!window->IsLoading(), UPDATE_GUARD_MS);
  QCOMPARE(window->findChild<QLineEdit*>(varnholt::NAME_MODEL)->text(), QString(varnholt::MODEL_DISPLAY_NAME));
  window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();

  QTRY_VERIFY_WITH_TIMEOUT(!window->IsUpdateRunning(), UPDATE_GUARD_MS);

  const QStringList lines = log->toPlainText().split('\n');
  QVERIFY2(lines.size() >= 2, qPrintable(log->toPlainText()));
  QCOMPARE(lines.at(lines.size() - 2), QString("UPDATE SUCCESS!"));
  QCOMPARE(lines.last(), QString());
  QVERIFY(lines.first().startsWith("PROGRAMMING...100% DONE,PACK:"));
  for (const char* text : {"LOADING SOFTWARE IS ENDING", "ERASING", "PROGRAMMING", "VERIFYING"}) {
    QVERIFY2(lines.contains(QString::fromLatin1(text)), text);
  }
  QCOMPARE(progress->value(), varnholt::PROGRESS_MAX);
  QCOMPARE(window->findChild<QLineEdit*>(varnholt::NAME_SEND_LENGTH)->text(), sendLength);
  QVERIFY(window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->isEnabled());

  if (machine != nullptr) {
    const std::vector<std::uint8_t> received = machine->ReassembledImage();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(received.data()), static_cast<qsizetype>(received.size())),
             image);
  } else {
    QFile sent(realUsbImages);
    QVERIFY(sent.open(QIODevice::Append));
    QCOMPARE(sent.write(image), qint64(length));
  }

  // The window records the update as the command-line tool does, on the
  // worker's side once the update has ended: wait for it to be there.
  const auto readHistory = [] {
    return varnholt::history::HistoryFile(varnholt::history::DefaultHistoryFolder()).Read();
  };
  QTRY_COMPARE_WITH_TIMEOUT(readHistory().records.size(), std::size_t{1}, UPDATE_GUARD_MS);
  const varnholt::history::ReadResult history = readHistory();
  QVERIFY(history.warnings.empty());
  const varnholt::history::UpdateRecord& record = history.records.front();
  QCOMPARE(QString::fromStdString(record.source), QString("window"));
  QCOMPARE(QString::fromStdString(record.result), QString("success"));
  QCOMPARE(QString::fromStdString(record.image.path), path);
  QCOMPARE(record.image.length, static_cast<std::uint32_t>(length));
  QCOMPARE(QString::fromStdString(record.image.sha256),
           QString(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
  QCOMPARE(QString::fromStdString(record.serial), QString("W-0001"));
  if (machine != nullptr) QCOMPARE(QString::fromStdString(record.location), QString::fromStdString(machine->Location()));

  window.reset();  // the link's libusb context ends before the bus
}

// Closing mid-transfer: the question comes at once, and on Yes at most the
// step under way reaches the machine; then nothing is left pending, the
// machine is free for another program, and the image is gone.
void WindowOnEmulatorTest::closeDuringTheTransfer() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  QTemporaryDir dir;
  QString path;
  QVERIFY(!WriteImage(dir, 64 * 1024, path).isEmpty());

  EmulatedBus bus;
  MachineConfig config;
  // Slow enough that the transfer is still going when the test closes the window.
  config.behaviour.replyLatency = std::chrono::milliseconds(30);
  auto& machine = bus.AddMachine(config);

  QStringList messages;
  auto window = MakeWindow(path, messages);
  int questions = 0;
  window->SetCloseConfirmer([&questions](QWidget*, const QString&) {
    ++questions;
    return true;
  });
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE)->click();
  QTRY_VERIFY_WITH_TIMEOUT(!window->IsLoading(), UPDATE_GUARD_MS);
  window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();
  auto* progress = window->findChild<QProgressBar*>(varnholt::NAME_PROGRESS);
  QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, UPDATE_GUARD_MS);

  window->close();
  QCOMPARE(questions, 1);
  // Asked to stop: from here on only the step under way may reach the machine.
  const std::size_t framesAtStop = machine.Frames().size();
  QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), UPDATE_GUARD_MS);

  QVERIFY2(machine.Frames().size() <= framesAtStop + 1,
           qPrintable(QString("%1 frames after the stop").arg(machine.Frames().size() - framesAtStop)));
  QVERIFY(machine.ReassembledImage().size() < 64u * 1024u);
  QCOMPARE(machine.PendingTransfers(), std::size_t{0});
  QVERIFY(!window->IsUpdateRunning());
  QVERIFY(!window->Image().HasImage());
  QVERIFY(progress->value() < varnholt::PROGRESS_TRANSFER_SPAN);
  QVERIFY(messages.isEmpty());  // an interrupted update needs no explanation
  auto* log = window->findChild<varnholt::LogPane*>(varnholt::NAME_LOG);
  QVERIFY(log->toPlainText().endsWith("UPDATE FAILED!\n"));

  // Released while the window still exists: another program can take the machine.
  {
    varnholt::UsbDeviceLink other;
    QVERIFY(other.OpenDevice(0));
  }
  window.reset();  // the link's libusb context ends before the bus
}

QTEST_MAIN(WindowOnEmulatorTest)
#include "window_emulator_test.moc"
