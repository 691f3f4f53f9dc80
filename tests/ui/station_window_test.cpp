// The station window beside emulated machines plugged in at different times,
// through the real USB link and the real station: what each tile says, what
// a screen reader hears, closing mid-batch, loading another image, asking
// before machines already plugged in are updated, stopping and resuming
// starting, and a tile's look and width.
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulation/emulated_bus.h"
#include "emulator/umockdev/emulated_bus.h"
#include "history/history_file.h"
#include "link/usb_device_link.h"
#include "sequencer/operator_view.h"
#include "sequencer/update_sequencer.h"
#include "text/outside_text.h"
#include "thread_gate.h"
#include "ui/station_tile.h"
#include "ui/station_window.h"

using varnholt::StationTile;
using varnholt::StationWindow;
using varnholt::emulator::EmulatedBus;
using varnholt::emulator::EmulatedDevice;
using varnholt::emulator::MachineBehaviour;
using varnholt::emulator::MachineConfig;

namespace {

// Only a guard against hanging the suite; nothing is measured.
constexpr int GUARD_MS = 60000;

MachineConfig Machine(const char* location, const char* serial, MachineBehaviour behaviour = {}) {
  MachineConfig config;
  config.location = location;
  config.serial = serial;
  config.behaviour = std::move(behaviour);
  return config;
}

// Slow enough that a test can act while the transfer is still going.
MachineBehaviour Slow() {
  MachineBehaviour b;
  b.replyLatency = std::chrono::milliseconds(30);
  return b;
}

QString Name(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

// Where the window counted the machines plugged in; shared, as an abandoned
// load's thread may count after the test has gone.
struct Counted {
  std::atomic<int> times{0};
  std::atomic<bool> onWindowThread{false};
};

// A window on its own history folder, with its file chooser, boxes, close
// and start questions and sounds answered and recorded here.
class Fixture {
 public:
  // The machines from `bus`, null for USB; the updates' recordings in `recordings`, empty for the default.
  explicit Fixture(std::unique_ptr<varnholt::MachineBus> bus = nullptr, const std::string& recordings = {}) {
    varnholt::station::StationOptions options;
    options.historyFolder = QDir(dir.path()).filePath("history").toStdString();
    options.recordingsFolder = recordings;
    // Quick to notice machines, so that a test waits less; the pace of the updates is the real one.
    options.rescanPeriod = std::chrono::milliseconds(100);
    window = std::make_unique<StationWindow>(options, std::move(bus));
    window->SetMessageSink([this](QWidget*, const QString& text) { messages << text; });
    window->SetFileChooser([this](QWidget*) {
      ++choices;
      return std::optional<std::string>(QFile::encodeName(nextChoice).toStdString());
    });
    window->SetCloseConfirmer([this](QWidget*, const QString&) {
      ++questions;
      return closeAnswer;
    });
    window->SetAnnouncer([this](bool passed) { announced.push_back(passed); });
    window->SetStartConfirmer([this](QWidget*, const QString& text) {
      startQuestions << text;
      if (whileAsked) whileAsked();
      return startAnswer;
    });
    window->SetMachineCounter([counted = counted, bus = &window->Bus()] {
      if (QThread::currentThread() == QCoreApplication::instance()->thread()) counted->onWindowThread = true;
      ++counted->times;
      return varnholt::CountAttachedMachines(*bus);
    });
  }

  // An image file of `length` bytes whose bytes tell their offset and the seed.
  QString WriteImage(const QString& name, int length, int seed) {
    QByteArray image(length, '\0');
    const QByteArray tag("mq4725\0", 7);
    for (int i = 0; i < length; ++i) image[i] = i < tag.size() ? tag[i] : static_cast<char>((i * 7 + seed) & 0xFF);
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != length) return {};
    return path;
  }

  StationTile* Tile(const std::string& location) const {
    for (StationTile* tile : window->findChildren<StationTile*>())
      if (tile->View().location == location) return tile;
    return nullptr;
  }
  QString Text(const std::string& location, const char* part) const {
    StationTile* tile = Tile(location);
    return tile ? tile->findChild<QLabel*>(QLatin1String(part))->text() : QString();
  }
  int Bar(const std::string& location) const {
    StationTile* tile = Tile(location);
    return tile ? tile->findChild<QProgressBar*>(QLatin1String(varnholt::NAME_TILE_PROGRESS))->value() : -1;
  }
  QString Header(const char* part) const { return window->findChild<QLabel*>(QLatin1String(part))->text(); }
  QLabel* Banner() const { return window->findChild<QLabel*>(QLatin1String(varnholt::NAME_STATION_BANNER)); }
  QPushButton* StartingButton() const {
    return window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_STARTING));
  }

  std::vector<varnholt::history::UpdateRecord> History() const {
    return varnholt::history::HistoryFile(QDir(dir.path()).filePath("history").toStdString()).Read().records;
  }

  QTemporaryDir dir;
  std::unique_ptr<StationWindow> window;
  QStringList messages;
  QString nextChoice;
  int choices = 0;
  int questions = 0;
  bool closeAnswer = true;
  std::vector<bool> announced;
  QStringList startQuestions;
  bool startAnswer = true;
  std::function<void()> whileAsked;
  std::shared_ptr<Counted> counted = std::make_shared<Counted>();
};

}  // namespace

class StationWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void threeMachinesAtDifferentTimesOneFailing();
  void closingMidBatch_data();
  void closingMidBatch();
  void anotherImageOnlyOnceTheUpdatesHaveEnded();
  void closingWhileTheImageLoads();
  void loadingWithMachinesAttached_data();
  void loadingWithMachinesAttached();
  void closingWhileAsked();
  void stoppingAndResumingStarting();
  void aPulledTileKeepsItsResult_data();
  void aPulledTileKeepsItsResult();
  void aFailedTileSaysWhatToDoNext();
  void aLongSerialFitsTheScreen();
  void aRecordingPlayedBackIsMarkedEmulated();
};

// Plugged in one after another while the ones before still update; the
// second falls silent at pack 2. Then the first is pulled and another
// machine takes its port.
void StationWindowTest::threeMachinesAtDifferentTimesOneFailing() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString path = f.WriteImage("image.KVF", 20000, 3);
  QVERIFY(!path.isEmpty());
  EmulatedDevice& first = bus.AddMachine(Machine("1-1", "A1", Slow()));
  f.window->resize(1240, 640);  // as on a screen of 1280 pixels; the offscreen one is narrower
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString()));
  // Read and hashed on a thread of its own: until the window has taken it
  // in, no other image, and a busy cursor.
  auto* load = f.window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_LOAD));
  QVERIFY(f.window->IsLoading());
  QVERIFY(!load->isEnabled());
  QCOMPARE(f.window->cursor().shape(), Qt::BusyCursor);
  QTRY_VERIFY_WITH_TIMEOUT(!f.window->IsLoading(), GUARD_MS);
  QVERIFY(load->isEnabled());
  QCOMPARE(f.window->cursor().shape(), Qt::ArrowCursor);
  QCOMPARE(f.startQuestions, QStringList("1 machine is attached. Update it now?"));
  QVERIFY(f.Header(varnholt::NAME_STATION_IMAGE).endsWith("image.KVF"));
  QVERIFY(f.Header(varnholt::NAME_STATION_FACTS).contains("0x4E20 (20000 bytes)"));

  QTRY_VERIFY_WITH_TIMEOUT(f.Bar("1-1") > 0, GUARD_MS);
  MachineBehaviour silent = Slow();
  silent.silentFromFrame = 3;  // pack 2
  bus.AddMachine(Machine("1-2", "B2", silent));
  QTRY_VERIFY_WITH_TIMEOUT(f.Bar("1-2") > 0, GUARD_MS);
  bus.AddMachine(Machine("1-3", "C3", Slow()));

  QTRY_COMPARE_WITH_TIMEOUT(f.History().size(), std::size_t{3}, GUARD_MS);
  QTRY_VERIFY_WITH_TIMEOUT(f.Header(varnholt::NAME_STATION_TOTALS).startsWith("PASS 2    FAIL 1    already done 0"),
                           GUARD_MS);
  QVERIFY(!f.window->IsBusy());

  // In the order they came, left to right.
  const QList<StationTile*> tiles = f.window->findChildren<StationTile*>();
  QCOMPARE(tiles.size(), 3);
  QTRY_VERIFY(f.Tile("1-1")->x() < f.Tile("1-2")->x() && f.Tile("1-2")->x() < f.Tile("1-3")->x());
  for (const char* at : {"1-1", "1-3"}) {
    QCOMPARE(f.Text(at, varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"));
    QVERIFY(f.Tile(at)->findChild<QLabel*>(QLatin1String(varnholt::NAME_TILE_REASON))->isHidden());
    QCOMPARE(f.Bar(at), varnholt::PROGRESS_MAX);
    QCOMPARE(f.Text(at, varnholt::NAME_TILE_MESSAGE), QString("Verifying"));
  }
  QCOMPARE(f.Text("1-2", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2716 FAIL"));
  QCOMPARE(f.Text("1-2", varnholt::NAME_TILE_REASON), QString("no reply to pack 2 after 100 reads"));
  QVERIFY2(f.Bar("1-2") > 0 && f.Bar("1-2") < varnholt::PROGRESS_TRANSFER_SPAN / 2, qPrintable(QString::number(f.Bar("1-2"))));

  // What a screen reader says of each tile, and that every part has a name.
  QCOMPARE(Name(f.Tile("1-1")), QString("1-1, serial A1, passed"));
  QCOMPARE(Name(f.Tile("1-2")),
           QString("1-2, serial B2, failed: no reply to pack 2 after 100 reads, unplug and plug in again to retry"));
  QCOMPARE(Name(f.Tile("1-3")), QString("1-3, serial C3, passed"));
  QAccessibleInterface* failed = QAccessible::queryAccessibleInterface(f.Tile("1-2"));
  QStringList parts;  // what is on the tile now
  for (int i = 0; i < failed->childCount(); ++i) {
    if (!failed->child(i)->state().invisible) parts << failed->child(i)->text(QAccessible::Name);
  }
  QVERIFY2(parts.size() >= 7, qPrintable(parts.join(" | ")));
  QCOMPARE(parts.mid(0, 5), QStringList({"place 1-2", "serial B2", "state FAIL", "reason: no reply to pack 2 after 100 reads",
                                         "1-2 progress"}));
  QVERIFY2(parts[5].startsWith("last message: Programming..."), qPrintable(parts[5]));
  QCOMPARE(parts[6], QString("next step: unplug and plug in again to retry"));

  // One sound per verdict, failures told apart.
  QCOMPARE(std::count(f.announced.begin(), f.announced.end(), true), 2);
  QCOMPARE(std::count(f.announced.begin(), f.announced.end(), false), 1);
  QVERIFY(f.messages.isEmpty());

  // Pulled, the first stays, marked, until another machine takes its port.
  first.Unplug();
  QTRY_COMPARE_WITH_TIMEOUT(Name(f.Tile("1-1")), QString("1-1, serial A1, passed, unplugged"), GUARD_MS);
  QCOMPARE(f.Text("1-1", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"));
  QVERIFY(f.Tile("1-1")->findChild<QLabel*>(QLatin1String(varnholt::NAME_TILE_UNPLUGGED))->isVisible());
  bus.AddMachine(Machine("1-1", "D4"));
  QTRY_COMPARE_WITH_TIMEOUT(Name(f.Tile("1-1")), QString("1-1, serial D4, passed"), GUARD_MS);
  QCOMPARE(f.window->findChildren<StationTile*>().size(), 3);
  QCOMPARE(f.window->findChildren<StationTile*>().first(), f.Tile("1-1"));  // in the same place

  f.window.reset();  // the station's libusb contexts end before the bus
  for (EmulatedDevice* d : bus.Devices()) QCOMPARE(d->PendingTransfers(), std::size_t{0});
}

void StationWindowTest::closingMidBatch_data() {
  QTest::addColumn<bool>("answer");
  QTest::newRow("yes stops every update and closes") << true;
  QTest::newRow("no lets them run on") << false;
}

// Asked once; on Yes at most the step under way reaches each machine, every
// machine is released and every update recorded as interrupted.
void StationWindowTest::closingMidBatch() {
  QFETCH(bool, answer);
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString path = f.WriteImage("image.KVF", 64 * 1024, 5);
  std::vector<EmulatedDevice*> machines;
  for (const char* at : {"1-1", "1-2", "1-3"}) machines.push_back(&bus.AddMachine(Machine(at, "", Slow())));
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString()));
  for (const char* at : {"1-1", "1-2", "1-3"}) QTRY_VERIFY_WITH_TIMEOUT(f.Bar(at) > 0, GUARD_MS);

  f.closeAnswer = answer;
  f.window->close();
  QCOMPARE(f.questions, 1);
  std::vector<std::size_t> framesAtStop;
  for (EmulatedDevice* m : machines) framesAtStop.push_back(m->Frames().size());

  if (!answer) {
    QVERIFY(f.window->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(machines[0]->Frames().size() > framesAtStop[0] + 5, GUARD_MS);
    QVERIFY(f.window->IsBusy());
    QVERIFY(f.History().empty());
    f.closeAnswer = true;  // the test ends them
    f.window->close();
    QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), GUARD_MS);
    return;
  }

  QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), GUARD_MS);
  QVERIFY(!f.window->IsWatching());
  for (std::size_t i = 0; i < machines.size(); ++i) {
    QVERIFY2(machines[i]->Frames().size() <= framesAtStop[i] + 1,
             qPrintable(QString("%1 frames after the stop").arg(machines[i]->Frames().size() - framesAtStop[i])));
    QCOMPARE(machines[i]->PendingTransfers(), std::size_t{0});
    // Released: another program can take it.
    varnholt::UsbLinkOptions options;
    options.location = machines[i]->Location();
    varnholt::UsbDeviceLink other(options);
    QVERIFY2(other.OpenDevice(0), machines[i]->Location().c_str());
  }
  std::vector<std::string> results;
  for (const auto& r : f.History()) results.push_back(r.result);
  QCOMPARE(results, std::vector<std::string>(3, "interrupted"));
  QVERIFY(f.announced.empty());  // a stop the operator asked for is no verdict
  QVERIFY(f.messages.isEmpty());
}

// While updates run another image is refused, by the button and by path,
// and the chooser is not even opened; once they have ended it is taken, and
// the machine still plugged in is decided afresh for it.
void StationWindowTest::anotherImageOnlyOnceTheUpdatesHaveEnded() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString firstPath = f.WriteImage("first.KVF", 20000, 7);
  const QString secondPath = f.WriteImage("second.KVF", 3000, 11);
  bus.AddMachine(Machine("1-1", "E5", Slow()));
  f.window->show();
  f.window->findChild<QCheckBox*>(QLatin1String(varnholt::NAME_STATION_SOUND))->setChecked(false);
  f.nextChoice = firstPath;
  f.window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_LOAD))->click();
  QCOMPARE(f.choices, 1);
  QTRY_VERIFY_WITH_TIMEOUT(f.Bar("1-1") > 0, GUARD_MS);

  f.nextChoice = secondPath;
  f.window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_LOAD))->click();
  QVERIFY(!f.window->LoadImage(QFile::encodeName(secondPath).toStdString()));
  QCOMPARE(f.choices, 1);
  QCOMPARE(f.messages, QStringList(2, QString::fromLatin1(varnholt::MSG_STATION_BUSY)));
  QVERIFY(f.Header(varnholt::NAME_STATION_IMAGE).endsWith("first.KVF"));

  QTRY_COMPARE_WITH_TIMEOUT(f.Text("1-1", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"), GUARD_MS);
  QTRY_VERIFY_WITH_TIMEOUT(!f.window->IsBusy(), GUARD_MS);
  f.window->findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_LOAD))->click();
  QCOMPARE(f.choices, 2);
  QTRY_VERIFY_WITH_TIMEOUT(f.Header(varnholt::NAME_STATION_IMAGE).endsWith("second.KVF"), GUARD_MS);
  QVERIFY(f.Header(varnholt::NAME_STATION_FACTS).contains("0xBB8 (3000 bytes)"));
  QTRY_COMPARE_WITH_TIMEOUT(f.History().size(), std::size_t{2}, GUARD_MS);
  QTRY_VERIFY_WITH_TIMEOUT(f.Header(varnholt::NAME_STATION_TOTALS).startsWith("PASS 1    FAIL 0"), GUARD_MS);
  const auto history = f.History();
  QVERIFY(history[0].image.path.ends_with("first.KVF") && history[0].result == "success");
  QVERIFY(history[1].image.path.ends_with("second.KVF") && history[1].result == "success");
  QCOMPARE(f.messages.size(), 2);
  QVERIFY(f.announced.empty());  // the sound was switched off
  f.window.reset();
}

// Closed while its image is held in the load's thread, the window goes at
// once and no station starts, even once the load has ended.
void StationWindowTest::closingWhileTheImageLoads() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  bus.AddMachine(Machine("1-1", "G7"));
  auto gate = std::make_shared<varnholt::test::Gate>();
  const auto openAtEnd = qScopeGuard([gate] { gate->Open(); });  // a failed check must not leave it held
  auto token = std::make_shared<int>(0);  // once the test holds the only one, the load's thread has ended
  f.window->SetImageLoader(varnholt::test::HeldLoader(gate, QByteArray(3000, 'x'), token));
  f.window->show();
  QVERIFY(f.window->LoadImage("held.KVF"));
  f.window->SetImageLoader(varnholt::LoadImageFromFile);  // the window's own copy goes
  QTRY_VERIFY_WITH_TIMEOUT(gate->entered || gate->heldOnWindowThread, GUARD_MS);
  QVERIFY(!gate->heldOnWindowThread);

  f.window->close();
  QVERIFY(!f.window->isVisible());
  QVERIFY(!f.window->IsLoading());
  QCOMPARE(f.questions, 0);

  gate->Open();
  QTRY_COMPARE_WITH_TIMEOUT(token.use_count(), 1L, GUARD_MS);
  QCoreApplication::processEvents();  // whatever it might have posted
  QVERIFY(!f.window->IsWatching());
  QCOMPARE(f.Header(varnholt::NAME_STATION_IMAGE), QString("No image loaded"));
  QVERIFY(f.messages.isEmpty());
  f.window.reset();
}

void StationWindowTest::loadingWithMachinesAttached_data() {
  QTest::addColumn<int>("machines");
  QTest::addColumn<bool>("fromCommandLine");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<QString>("question");
  QTest::newRow("none attached: not asked") << 0 << false << true << QString();
  QTest::newRow("one attached, Yes: updated") << 1 << false << true << QString("1 machine is attached. Update it now?");
  QTest::newRow("two attached, No: they wait")
      << 2 << false << false << QString("2 machines are attached. Update them now?");
  QTest::newRow("two attached, an image from the command line: not asked") << 2 << true << false << QString();
}

// The machines are counted on the load's thread; No starts the station with
// starting stopped, the header says so, and Start machines updates them.
void StationWindowTest::loadingWithMachinesAttached() {
  QFETCH(int, machines);
  QFETCH(bool, fromCommandLine);
  QFETCH(bool, answer);
  QFETCH(QString, question);
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString path = f.WriteImage("image.KVF", 3000, 13);
  const std::vector<std::string> places = {"1-1", "1-2"};
  std::vector<EmulatedDevice*> plugged;
  for (int i = 0; i < machines; ++i) plugged.push_back(&bus.AddMachine(Machine(places[i].c_str(), "")));
  f.startAnswer = answer;
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString(), fromCommandLine
                                                                         ? StationWindow::Attached::StartAtOnce
                                                                         : StationWindow::Attached::Ask));
  QTRY_VERIFY_WITH_TIMEOUT(!f.window->IsLoading(), GUARD_MS);
  QVERIFY(f.window->IsWatching());
  QCOMPARE(f.startQuestions, question.isEmpty() ? QStringList() : QStringList(question));
  QCOMPARE(f.counted->times.load(), fromCommandLine ? 0 : 1);
  QVERIFY(!f.counted->onWindowThread);

  const bool waits = !question.isEmpty() && !answer;
  QCOMPARE(f.window->IsStarting(), !waits);
  QCOMPARE(f.Banner()->isVisible(), waits);
  if (waits) {
    QVERIFY2(f.Banner()->text().startsWith(varnholt::MSG_STATION_NOT_STARTING), qPrintable(f.Banner()->text()));
    QCOMPARE(f.StartingButton()->text(), QString(varnholt::STATION_START_MACHINES));
    // Decided (a tile comes only after the station has decided to start it or not): nothing was sent.
    for (int i = 0; i < machines; ++i) {
      QTRY_COMPARE_WITH_TIMEOUT(f.Text(places[i], varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2026 waiting"),
                                GUARD_MS);
    }
    QVERIFY(!f.window->IsBusy());
    for (EmulatedDevice* m : plugged) QCOMPARE(m->Frames().size(), std::size_t{0});
    QVERIFY(f.History().empty());
    f.StartingButton()->click();
    QVERIFY(f.window->IsStarting());
    QVERIFY(f.Banner()->isHidden());
  }
  QCOMPARE(f.StartingButton()->text(), QString(varnholt::STATION_STOP_STARTING));
  for (int i = 0; i < machines; ++i) {
    QTRY_COMPARE_WITH_TIMEOUT(f.Text(places[i], varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"), GUARD_MS);
  }
  QTRY_COMPARE_WITH_TIMEOUT(f.History().size(), static_cast<std::size_t>(machines), GUARD_MS);
  f.window.reset();
}

// Closed while the question is open (a signal can do that): nothing starts.
void StationWindowTest::closingWhileAsked() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString path = f.WriteImage("image.KVF", 3000, 17);
  EmulatedDevice& machine = bus.AddMachine(Machine("1-1", "H8"));
  f.whileAsked = [&f] { f.window->close(); };
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString()));
  QTRY_COMPARE_WITH_TIMEOUT(f.startQuestions.size(), 1, GUARD_MS);
  QCoreApplication::processEvents();
  QVERIFY(!f.window->isVisible());
  QVERIFY(!f.window->IsLoading());
  QVERIFY(!f.window->IsWatching());
  QCOMPARE(f.Header(varnholt::NAME_STATION_IMAGE), QString("No image loaded"));
  QCOMPARE(machine.Frames().size(), std::size_t{0});
  f.window.reset();
}

// As the command line's first Ctrl-C: running updates go on, machines that
// come wait, and the header says so until starting is resumed.
void StationWindowTest::stoppingAndResumingStarting() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString path = f.WriteImage("image.KVF", 3000, 19);
  QVERIFY(!f.StartingButton()->isEnabled());  // no station yet
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString()));
  QTRY_VERIFY_WITH_TIMEOUT(f.window->IsWatching(), GUARD_MS);
  QVERIFY(f.startQuestions.isEmpty());
  QVERIFY(f.StartingButton()->isEnabled());
  QCOMPARE(f.StartingButton()->text(), QString(varnholt::STATION_STOP_STARTING));
  QVERIFY(f.Banner()->isHidden());

  f.StartingButton()->click();
  QVERIFY(!f.window->IsStarting());
  QCOMPARE(f.StartingButton()->text(), QString(varnholt::STATION_START_MACHINES));
  QVERIFY(f.Banner()->isVisible());
  QVERIFY2(f.Banner()->text().startsWith(varnholt::MSG_STATION_NOT_STARTING), qPrintable(f.Banner()->text()));
  EmulatedDevice& machine = bus.AddMachine(Machine("1-1", "J9"));
  QTRY_COMPARE_WITH_TIMEOUT(f.Text("1-1", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2026 waiting"), GUARD_MS);
  QVERIFY(!f.window->IsBusy());
  QCOMPARE(machine.Frames().size(), std::size_t{0});
  QVERIFY(f.Banner()->isVisible());  // the board's news did not hide it

  f.StartingButton()->click();
  QVERIFY(f.window->IsStarting());
  QVERIFY(f.Banner()->isHidden());
  QTRY_COMPARE_WITH_TIMEOUT(f.Text("1-1", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"), GUARD_MS);
  f.window.reset();
}

namespace {

varnholt::station::TileView Tile(varnholt::station::TileState state, bool gone) {
  varnholt::station::TileView view;
  view.number = 1;
  view.location = "1-4";
  view.serial = "P7";
  view.state = state;
  view.progress = state == varnholt::station::TileState::Passed ? varnholt::PROGRESS_MAX : 300;
  if (state == varnholt::station::TileState::Failed) {
    view.reason = "no reply to pack 2 after 100 reads";
    view.keyword = "no_reply";
  }
  view.gone = gone;
  view.version = gone ? 2 : 1;
  return view;
}

// The tile's ground beside its right edge, where no text reaches.
QColor Ground(StationTile& tile) {
  return tile.grab().toImage().pixelColor(tile.width() - 10, tile.height() / 2);
}

}  // namespace

void StationWindowTest::aPulledTileKeepsItsResult_data() {
  QTest::addColumn<varnholt::station::TileState>("state");
  QTest::addColumn<QString>("word");
  QTest::addColumn<QString>("nextStep");
  QTest::newRow("PASS") << varnholt::station::TileState::Passed << QString::fromUtf8("\u2714 PASS") << QString();
  QTest::newRow("FAIL") << varnholt::station::TileState::Failed << QString::fromUtf8("\u2716 FAIL")
                        << QString::fromUtf8("\u2192 Plug in again to retry");
}

// Operators pull first and look afterwards: the colour and the word stay,
// and a badge says that the machine has gone.
void StationWindowTest::aPulledTileKeepsItsResult() {
  QFETCH(varnholt::station::TileState, state);
  QFETCH(QString, word);
  QFETCH(QString, nextStep);
  StationTile present;
  present.Show(Tile(state, false));
  present.show();
  StationTile pulled;
  pulled.Show(Tile(state, true));
  pulled.show();
  const auto part = [](StationTile& tile, const char* name) { return tile.findChild<QLabel*>(QLatin1String(name)); };

  QCOMPARE(Ground(pulled), Ground(present));
  QCOMPARE(part(pulled, varnholt::NAME_TILE_STATE)->text(), word);
  QCOMPARE(part(pulled, varnholt::NAME_TILE_LOCATION)->text(), QString("1-4"));
  QVERIFY(part(pulled, varnholt::NAME_TILE_UNPLUGGED)->isVisible());
  QVERIFY(part(present, varnholt::NAME_TILE_UNPLUGGED)->isHidden());
  QVERIFY2(Name(&pulled).contains(", unplugged"), qPrintable(Name(&pulled)));
  QCOMPARE(part(pulled, varnholt::NAME_TILE_NEXT_STEP)->isVisible(), !nextStep.isEmpty());
  if (!nextStep.isEmpty()) QCOMPARE(part(pulled, varnholt::NAME_TILE_NEXT_STEP)->text(), nextStep);
}

// A failed tile says what to do and where its recording is: the path as
// plain text, cut in its middle to fit, whole in the tooltip, to a screen
// reader and on the clipboard.
void StationWindowTest::aFailedTileSaysWhatToDoNext() {
  varnholt::station::TileView view = Tile(varnholt::station::TileState::Failed, false);
  view.recording = "/home/operator/.local/state/varnholt-updater/recordings/\x1b[2J"
                   "2026-12-17T23-41-07.118-1-4-P7-no_reply.vhrec.gz";
  const QString plain = QString::fromStdString(varnholt::ForTerminal(view.recording));
  QVERIFY(!plain.contains(QChar(0x1b)));
  StationTile tile;
  tile.Show(view);
  tile.show();
  QCOMPARE(tile.width(), varnholt::TILE_WIDTH);

  auto* next = tile.findChild<QLabel*>(QLatin1String(varnholt::NAME_TILE_NEXT_STEP));
  QVERIFY(next->isVisible());
  QCOMPARE(next->text(), QString::fromUtf8("\u2192 Unplug and plug in again to retry"));
  QCOMPARE(Name(next), QString("next step: unplug and plug in again to retry"));

  auto* recording = tile.findChild<varnholt::ElidedLabel*>(QLatin1String(varnholt::NAME_TILE_RECORDING));
  QVERIFY(recording->isVisible());
  const QString whole = "Recording: " + plain;
  QTRY_VERIFY(recording->text() != whole);
  QVERIFY2(recording->text().startsWith("Recording: /home/") && recording->text().endsWith("no_reply.vhrec.gz") &&
               recording->text().contains(QChar(0x2026)),
           qPrintable(recording->text()));
  QVERIFY(recording->fontMetrics().horizontalAdvance(recording->text()) <= recording->contentsRect().width());
  QCOMPARE(recording->toolTip(), whole);
  QCOMPARE(Name(recording), "recording: " + plain);
  QVERIFY(recording->textInteractionFlags() & Qt::TextSelectableByMouse);
  QCOMPARE(recording->actions().size(), 1);
  recording->actions().first()->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), plain);

  // Nothing of it on a tile that passed.
  StationTile passed;
  varnholt::station::TileView ok = Tile(varnholt::station::TileState::Passed, false);
  ok.recording = view.recording;
  passed.Show(ok);
  passed.show();
  QVERIFY(passed.findChild<QLabel*>(QLatin1String(varnholt::NAME_TILE_NEXT_STEP))->isHidden());
  QVERIFY(passed.findChild<QLabel*>(QLatin1String(varnholt::NAME_TILE_RECORDING))->isHidden());
}

// A 24-character serial and an image deep in folders: the tile keeps its
// width, the text is cut with a mark and said whole, and the window fits a
// 1280-pixel screen.
void StationWindowTest::aLongSerialFitsTheScreen() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  EmulatedBus bus;
  Fixture f;
  const QString deep =
      QString("firmware-for-the-counting-machines-of-line-four-as-released-by-engineering").repeated(2);
  QVERIFY(QDir(f.dir.path()).mkpath(deep));
  const QString path = f.WriteImage(deep + "/image.KVF", 3000, 23);
  QVERIFY(!path.isEmpty());
  const std::string serial = "VH-2312-0000-1187-5524-A";
  QCOMPARE(serial.size(), std::size_t{24});
  bus.AddMachine(Machine("1-1", serial.c_str()));
  f.window->show();
  QVERIFY(f.window->LoadImage(QFile::encodeName(path).toStdString()));
  QTRY_COMPARE_WITH_TIMEOUT(f.Text("1-1", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"), GUARD_MS);
  QCoreApplication::processEvents();

  QVERIFY2(f.window->width() <= 1280, qPrintable(QString::number(f.window->width())));
  QVERIFY2(f.window->minimumSizeHint().width() <= 1280,
           qPrintable(QString::number(f.window->minimumSizeHint().width())));
  QVERIFY(f.window->width() <= f.window->screen()->availableGeometry().width());
  QCOMPARE(f.Tile("1-1")->width(), varnholt::TILE_WIDTH);
  for (const char* name : {varnholt::NAME_TILE_SERIAL, varnholt::NAME_STATION_IMAGE, varnholt::NAME_STATION_FACTS}) {
    auto* label = f.window->findChild<varnholt::ElidedLabel*>(QLatin1String(name));
    QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width(),
             qPrintable(label->text()));
    QVERIFY(label->text() == label->FullText() || label->toolTip() == label->FullText());
  }
  auto* serialLabel = f.Tile("1-1")->findChild<varnholt::ElidedLabel*>(QLatin1String(varnholt::NAME_TILE_SERIAL));
  QCOMPARE(serialLabel->FullText(), QString("serial %1").arg(serial.c_str()));
  QCOMPARE(Name(serialLabel), serialLabel->FullText());
  f.window.reset();
}

// A real update's recording played back in the window: the title and the
// tile say the machine is emulated, and the update passes as it did.
void StationWindowTest::aRecordingPlayedBackIsMarkedEmulated() {
  QVERIFY2(EmulatedBus::PreloadActive(), "umockdev's preload library is not loaded");
  QTemporaryDir recordings;
  std::string image;
  {
    EmulatedBus bus;
    Fixture real(nullptr, recordings.path().toStdString());
    QVERIFY(!real.window->windowTitle().contains("emulated"));
    bus.AddMachine(Machine("1-2", "E2"));
    image = QFile::encodeName(real.WriteImage("image.KVF", 3000, 5)).toStdString();
    QVERIFY(real.window->LoadImage(image, StationWindow::Attached::StartAtOnce));
    QTRY_COMPARE_WITH_TIMEOUT(real.Text("1-2", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"), GUARD_MS);
    QCOMPARE(real.Text("1-2", varnholt::NAME_TILE_LOCATION), QString("1-2"));
    // The image file goes with the window's folder: kept for the second window.
    const QString kept = QDir(recordings.path()).filePath("image.KVF");
    QVERIFY(QFile::copy(QFile::decodeName(image.c_str()), kept));
    image = QFile::encodeName(kept).toStdString();
    real.window.reset();  // the station's libusb contexts end before the bus
  }
  const QStringList made = QDir(recordings.path()).entryList({"*_1-2_success.jsonl.gz"}, QDir::Files);
  QCOMPARE(made.size(), 1);

  auto loaded = varnholt::emulation::EmulatedBus::Load(
      {{QFile::encodeName(QDir(recordings.path()).filePath(made.first())).toStdString(), {}}});
  QVERIFY(std::holds_alternative<std::unique_ptr<varnholt::emulation::EmulatedBus>>(loaded));
  Fixture played(std::move(std::get<0>(loaded)));
  QCOMPARE(played.window->windowTitle(), QString("Varnholt Updater Station (emulated)"));
  played.window->resize(1240, 640);  // as on a screen of 1280 pixels
  played.window->show();
  QVERIFY(played.window->LoadImage(image, StationWindow::Attached::StartAtOnce));
  QTRY_COMPARE_WITH_TIMEOUT(played.Text("1-2", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2714 PASS"),
                            GUARD_MS);
  QCOMPARE(played.Text("1-2", varnholt::NAME_TILE_LOCATION), QString("1-2 (emulated)"));
  QCOMPARE(Name(played.Tile("1-2")), QString("1-2 (emulated), serial E2, passed"));
  QTRY_COMPARE_WITH_TIMEOUT(played.History().size(), std::size_t{1}, GUARD_MS);
  QVERIFY(played.History().front().emulated);

  // Another image of the same length: the machine, still there, falls silent
  // at the first pack, and its tile says where the program left the recording.
  QTRY_VERIFY_WITH_TIMEOUT(!played.window->IsBusy(), GUARD_MS);
  const std::string other = QFile::encodeName(played.WriteImage("other.KVF", 3000, 6)).toStdString();
  QVERIFY(played.window->LoadImage(other, StationWindow::Attached::StartAtOnce));
  QTRY_COMPARE_WITH_TIMEOUT(played.Text("1-2", varnholt::NAME_TILE_STATE), QString::fromUtf8("\u2716 FAIL"),
                            GUARD_MS);
  const QString reason = played.Text("1-2", varnholt::NAME_TILE_REASON);
  QVERIFY2(reason.contains("; frame 1 (pack 0) differs from the recorded one"), qPrintable(reason));
  QVERIFY2(Name(played.Tile("1-2")).startsWith("1-2 (emulated), serial E2, failed: "), qPrintable(Name(played.Tile("1-2"))));
  // To look at: the emulated marks on the tile as a person sees them.
  QVERIFY(QDir().mkpath(QString::fromUtf8(SCREENSHOT_DIR)));
  QVERIFY(played.window->grab().save(QDir(QString::fromUtf8(SCREENSHOT_DIR)).filePath("station-window-emulated.png")));
}

QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
