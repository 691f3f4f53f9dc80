// The main window as `varnholt-updater --emulate RECORDING IMAGE` makes it:
// the machine is a sample recording played back in the process, the image
// loads at the start, and one press of Update runs the whole update. The
// title says the machine is emulated; a failure's log names the first frame
// that differed from the recording. A picture of the end goes under the
// build folder (screenshots/PLATFORM-NAME.png).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/4630ROMLOAD.h"
#include "emulation/emulated_bus.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "sequencer/operator_view.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/log_pane.h"

using varnholt::CMy4630ROMLOADDlg;
using varnholt::emulation::EmulatedBus;

namespace {

// Generous: only a guard against hanging the suite; nothing is measured.
constexpr int GUARD_MS = 120000;
constexpr char SAMPLE_IMAGE[] = SAMPLES_DIR "/sample-MQ4725.KVF";

// The sample image with one byte changed at `at`: same length, same model.
std::string ChangedImage(const QTemporaryDir& dir, int at) {
  QFile in(QString::fromUtf8(SAMPLE_IMAGE));
  if (!in.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = in.readAll();
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  const QString path = QDir(dir.path()).filePath(QStringLiteral("changed.KVF"));
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return {};
  return QFile::encodeName(path).toStdString();
}

}  // namespace

class WindowEmulateTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(m_state.isValid());
    // Each update's history line and recording stay in this test's folder.
    qputenv("XDG_STATE_HOME", QDir(m_state.path()).filePath(QStringLiteral("state")).toUtf8());
  }

  void runsToItsEnd_data() {
    QTest::addColumn<QString>("recording");
    QTest::addColumn<int>("changedByte");      // of the sample image; -1: the sample as it is
    QTest::addColumn<QString>("lastLine");     // what the log ends with
    QTest::addColumn<QString>("difference");   // a log line naming the first difference; empty: none
    QTest::addColumn<QString>("boxHas");       // in the failure's box; empty: no box
    QTest::addColumn<QString>("screenshot");   // under the build folder; empty: none

    QTest::newRow("success") << "sample-success.jsonl.gz" << -1 << QString::fromLatin1(varnholt::LOG_UPDATE_SUCCESS)
                             << QString() << QString() << "main-window-emulated.png";
    // Pack 3's bytes differ: the machine falls silent there, and the log says why.
    QTest::newRow("image_unlike_the_recorded_one")
        << "sample-success.jsonl.gz" << 3 * 496 + 100 << QString::fromLatin1(varnholt::LOG_UPDATE_FAILED)
        << "frame 4 (pack 3) differs" << "no reply" << "main-window-emulated-difference.png";
    // The recorded machine fell silent on its own: no frame differed.
    QTest::newRow("silent_machine") << "sample-no-reply.jsonl.gz" << -1
                                    << QString::fromLatin1(varnholt::LOG_UPDATE_FAILED) << QString()
                                    << "no reply to pack 5" << QString();
  }

  void runsToItsEnd() {
    QFETCH(QString, recording);
    QFETCH(int, changedByte);
    QFETCH(QString, lastLine);
    QFETCH(QString, difference);
    QFETCH(QString, boxHas);
    QFETCH(QString, screenshot);

    const std::string image = changedByte < 0 ? std::string(SAMPLE_IMAGE) : ChangedImage(m_state, changedByte);
    QVERIFY(!image.empty());
    auto loaded = EmulatedBus::Load({{std::string(SAMPLES_DIR) + "/" + recording.toStdString(), {}}});
    auto* why = std::get_if<std::string>(&loaded);
    QVERIFY2(why == nullptr, why ? why->c_str() : "");
    const std::unique_ptr<EmulatedBus> bus = std::move(std::get<std::unique_ptr<EmulatedBus>>(loaded));
    // The samples' machines sit at places of their own, so that a station plays them side by side.
    const std::vector<varnholt::UsbDeviceInfo> listed = bus->ListDevices();
    QCOMPARE(listed.size(), std::size_t(1));
    const varnholt::UsbDeviceInfo recorded = listed.front();

    // As main() makes it from `--emulate RECORDING IMAGE`.
    std::string problem;
    const std::unique_ptr<CMy4630ROMLOADDlg> window = varnholt::MakeMainWindow(bus.get(), image, problem);
    QVERIFY2(window, problem.c_str());
    QStringList messages;
    window->SetMessageSink([&messages](QWidget*, const QString& text) { messages << text; });
    QStringList boxes;
    window->SetFailureBox([&boxes](QWidget*, const QString& text, bool) {
      boxes << text;
      return false;
    });
    window->show();

    QVERIFY(window->windowTitle().endsWith(QLatin1String(varnholt::EMULATED_TITLE_SUFFIX)));
    auto* update = window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_UPDATE));
    // The image loads by itself; only Update is left to press.
    QVERIFY(QTest::qWaitFor([&] { return update->isEnabled(); }, GUARD_MS));
    // 24584 bytes, as the window writes lengths.
    QCOMPARE(window->findChild<QLineEdit*>(QLatin1String(varnholt::NAME_FILE_LENGTH))->text(), QStringLiteral("0x6008"));
    QTest::mouseClick(update, Qt::LeftButton);
    QVERIFY(window->IsUpdateRunning());
    QVERIFY(QTest::qWaitFor([&] { return !window->IsUpdateRunning(); }, GUARD_MS));

    // The pane shows its lines in capitals.
    const QStringList log =
        window->findChild<varnholt::LogPane*>(QLatin1String(varnholt::NAME_LOG))->toPlainText().split(QLatin1Char('\n'));
    const QString logText = log.join(QLatin1Char('\n'));
    const QString differs = difference.isEmpty() ? QStringLiteral("differs") : difference;
    QVERIFY2(log.filter(differs, Qt::CaseInsensitive).size() == (difference.isEmpty() ? 0 : 1), qPrintable(logText));
    QVERIFY2(log.contains(lastLine, Qt::CaseInsensitive), qPrintable(logText));
    // Beside the machine as well as in the title: the recorded one, at its recorded place.
    QVERIFY2(log.contains(QString::fromLatin1(varnholt::LOG_EMULATED_PREFIX) +
                              QString::fromStdString("the machine at " + recorded.location +
                                                     ": 1209:0001 Varnholt MQ-4725 (sample), serial " + recorded.serial),
                          Qt::CaseInsensitive),
             qPrintable(logText));
    QCOMPARE(messages, QStringList());  // nothing but the failure's own box
    if (boxHas.isEmpty()) {
      QCOMPARE(boxes, QStringList());
    } else {
      QCOMPARE(boxes.size(), 1);
      QVERIFY2(boxes.first().contains(boxHas), qPrintable(boxes.first()));
      // The box says it as well as the log.
      QCOMPARE(boxes.first().contains(differs, Qt::CaseInsensitive), !difference.isEmpty());
    }

    // The history says so too, so an emulated success never passes for a real machine's.
    const std::optional<varnholt::history::UpdateRecord> record = LastHistoryRecord();
    QVERIFY(record.has_value());
    QCOMPARE(record->source, std::string("window"));
    QCOMPARE(record->serial, recorded.serial);
    QVERIFY(record->emulated);

    if (!screenshot.isEmpty()) {
      QVERIFY(QDir().mkpath(QString::fromUtf8(SCREENSHOT_DIR)));
      // One picture per platform: offscreen and on an X server the test runs side by side.
      const QString name = QGuiApplication::platformName() + QLatin1Char('-') + screenshot;
      QVERIFY(window->grab().save(QDir(QString::fromUtf8(SCREENSHOT_DIR)).filePath(name)));
    }
  }

  // Never seen in a chooser, an image that cannot be loaded is said, not passed over.
  void imageThatCannotBeLoadedIsSaid() {
    const std::string missing = QFile::encodeName(QDir(m_state.path()).filePath(QStringLiteral("absent.KVF"))).toStdString();
    std::string problem;
    const std::unique_ptr<CMy4630ROMLOADDlg> window = varnholt::MakeMainWindow(nullptr, missing, problem);
    QVERIFY2(window, problem.c_str());
    QStringList messages;
    window->SetMessageSink([&messages](QWidget*, const QString& text) {
      // The USB machines' count may say there is none: only the load's message matters here.
      if (text.contains(QLatin1String("absent.KVF"))) messages << text;
    });
    window->show();
    QVERIFY(QTest::qWaitFor([&] { return !messages.isEmpty(); }, GUARD_MS));
    QVERIFY2(messages.first().startsWith(QLatin1String("cannot open")), qPrintable(messages.first()));
    QVERIFY(!window->Image().HasImage());
  }

 private:
  std::optional<varnholt::history::UpdateRecord> LastHistoryRecord() const {
    std::ifstream in(varnholt::history::DefaultHistoryFolder() + "/history.jsonl");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return varnholt::history::DecodeRecord(last);
  }

  QTemporaryDir m_state;
};

QTEST_MAIN(WindowEmulateTest)
#include "window_emulate_test.moc"
