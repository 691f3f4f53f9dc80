// Whole stations against emulated machines: every machine on the bus gets the
// image once, each on its own, and the history records each update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "emulation/emulated_bus.h"
#include "emulator/umockdev/emulated_bus.h"
#include "history/history_file.h"
#include "image/image_buffer.h"
#include "recording_observer.h"
#include "sequencer/update_sequencer.h"
#include "station/station.h"

namespace varnholt::station {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatedBus;
using emulator::EmulatedDevice;
using emulator::MachineBehaviour;
using emulator::MachineConfig;
using test::Event;
using test::RecordingObserver;

constexpr char IMAGE_SHA256[] = "4d2f0c3b1e6a7958d4c2b1a0f9e8d7c6b5a4938271605f4e3d2c1b0a99887766";
constexpr char OTHER_SHA256[] = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr auto BOUND = std::chrono::seconds(60);

// No two packs alike, so that a pack sent twice or out of order shows.
std::vector<std::uint8_t> PatternImage(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / CHUNK_SIZE * 13 + 1);
  return bytes;
}

// A fresh folder of its own for each test; a parameterised test's name has a '/'.
fs::path TestFolder() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("varnholt-station-") + test->test_suite_name() + "-" + test->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

MachineConfig Machine(const std::string& location, const std::string& serial, MachineBehaviour behaviour = {}) {
  MachineConfig config;
  config.location = location;
  config.serial = serial;
  config.behaviour = std::move(behaviour);
  return config;
}

// A machine that logs its messages and then never reports done: its update
// waits in the result phase until it is stopped or unplugged.
MachineBehaviour NeverDone() {
  MachineBehaviour b;
  b.doneAfterMessages = false;
  return b;
}

bool Logged(const std::vector<Event>& events, const std::string& location, const std::string& text) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == "log" && e.machine.location == location && e.detail == text;
  });
}

// The machines umockdev plays, said to be recordings played back: what the
// station decides by the kind of bus, on machines that really update.
class SaidEmulatedBus final : public MachineBus {
 public:
  bool Emulated() const override { return true; }
  std::string Problem() const override { return m_usb->Problem(); }
  std::vector<UsbDeviceInfo> ListDevices() override {
    std::vector<UsbDeviceInfo> devices = m_usb->ListDevices();
    for (UsbDeviceInfo& d : devices) d.emulated = true;
    return devices;
  }
  std::unique_ptr<DeviceLink> MakeLink(const UsbLinkOptions& options, std::optional<std::uint8_t> address) override {
    return m_usb->MakeLink(options, address);
  }
  bool WatchDeviceChanges() override { return m_usb->WatchDeviceChanges(); }
  bool WaitForDeviceChange(std::chrono::milliseconds timeout) override { return m_usb->WaitForDeviceChange(timeout); }
  void WakeDeviceWait() override { m_usb->WakeDeviceWait(); }
  std::optional<std::string> TakeWatchProblem() override { return m_usb->TakeWatchProblem(); }
  std::string FirstDifference(const std::string& location) const override { return m_usb->FirstDifference(location); }

 private:
  std::unique_ptr<MachineBus> m_usb = MakeUsbBus();
};

// The bus comes first, so that it outlives every libusb context; the station
// goes first, with every thread of it. Every test ends with no transfer
// pending on any device.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = TestFolder();
    fs::remove_all(m_root);
    m_bytes = PatternImage(3000);  // six whole packs and a short one
    ASSERT_TRUE(m_image.LoadBytes(m_bytes.data(), m_bytes.size()).ok());
    m_facts = {"/srv/fw/station.KVF", static_cast<std::uint32_t>(m_bytes.size()), "NULL", IMAGE_SHA256};
  }
  void TearDown() override {
    m_station.reset();
    for (EmulatedDevice* d : m_bus.Devices())
      EXPECT_EQ(d->PendingTransfers(), 0u) << "pending transfers at " << d->Location();
    fs::remove_all(m_root);
  }

  std::string Folder() const { return (m_root / "history").string(); }
  std::string RecordingsFolder() const { return (m_root / "recordings").string(); }
  history::HistoryFile History() const { return history::HistoryFile(Folder()); }

  void StartStation(StationOptions options = {}, bool saidEmulated = false) {
    options.historyFolder = Folder();
    if (!m_usb) m_usb = saidEmulated ? std::unique_ptr<MachineBus>(std::make_unique<SaidEmulatedBus>()) : MakeUsbBus();
    m_station = std::make_unique<Station>(*m_usb, m_image, m_facts, options, m_observer);
    ASSERT_EQ(m_station->Start(), "");
  }

  void WaitForFinished(std::size_t count) {
    ASSERT_TRUE(m_observer.WaitForCount("finished", count))
        << "fewer than " << count << " updates finished within " << BOUND.count() << " s";
  }

  void ExpectWholeImage(const EmulatedDevice& machine) const {
    EXPECT_TRUE(machine.ReassembledImage() == m_bytes) << machine.Location() << " has not the image byte for byte";
  }

  // "LOCATION SERIAL RESULT" per record the station wrote, in the file's order.
  std::vector<std::string> HistoryLines() const {
    std::vector<std::string> lines;
    for (const history::UpdateRecord& r : History().Read().records) {
      if (r.source != HISTORY_SOURCE_STATION) continue;
      EXPECT_EQ(r.image.sha256, IMAGE_SHA256);
      EXPECT_EQ(r.image.length, m_bytes.size());
      lines.push_back(r.location + " " + r.serial + " " + r.result);
    }
    return lines;
  }

  EmulatedBus m_bus;
  fs::path m_root;
  std::vector<std::uint8_t> m_bytes;
  ImageBuffer m_image;
  history::ImageFacts m_facts;
  RecordingObserver m_observer;
  // After the emulated machines, so that they are there when libusb starts.
  std::unique_ptr<MachineBus> m_usb;
  std::unique_ptr<Station> m_station;
};

std::multiset<std::string> Unordered(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

TEST_F(StationTest, EveryMachineGetsItsOwnUpdateAndASilentOneFailsAlone) {
  MachineBehaviour silentFromPack1;
  silentFromPack1.silentFromFrame = 2;
  EmulatedDevice& first = m_bus.AddMachine(Machine("1-1", "A1"));
  EmulatedDevice& silent = m_bus.AddMachine(Machine("1-2", "A2", silentFromPack1));
  EmulatedDevice& third = m_bus.AddMachine(Machine("1-3", "A3"));
  EmulatedDevice& decoy = m_bus.AddDevice(emulator::MassStorageDecoy());
  ASSERT_NO_FATAL_FAILURE(StartStation());

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(3));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(first);
  ExpectWholeImage(third);
  EXPECT_EQ(silent.ReassembledImage().size(), CHUNK_SIZE) << "the silent machine took pack 0 only";
  const std::map<std::uint64_t, FailureReason> failures = m_observer.Failures();
  ASSERT_EQ(failures.size(), 1u);
  const FailureReason& failure = failures.begin()->second;
  EXPECT_EQ(failure.cause, FailureCause::NoReply) << DescribeFailure(failure);
  EXPECT_EQ(failure.phase, UpdatePhase::Transfer);
  EXPECT_EQ(failure.pack, 1u);
  EXPECT_EQ(failure.location, "1-2");
  // Each link opened its own machine, and none other.
  EXPECT_EQ(Unordered(m_observer.Details("target")), Unordered({"1-1:A1", "1-2:A2", "1-3:A3"}));
  EXPECT_EQ(decoy.Opens(), 0u);
  for (const char* at : {"1-1", "1-3"}) {
    EXPECT_EQ(m_observer.KindsAt(at),
              (std::vector<std::string>{"arrived", "started", "target", "succeeded", "finished"}))
        << at;
  }
  // With room to start, no machine is said to wait.
  EXPECT_EQ(m_observer.KindsAt("1-2"),
            (std::vector<std::string>{"arrived", "started", "target", "failed", "finished"}));
  StationCounts expected;
  expected.passed = 2;
  expected.failed = 1;
  EXPECT_EQ(m_station->Counts(), expected);
  EXPECT_EQ(Unordered(HistoryLines()), Unordered({"1-1 A1 success", "1-2 A2 failed", "1-3 A3 success"}));
}

struct DoneBeforeCase {
  const char* name;
  const char* priorResult;  // of the record already in the history for serial S1
  const char* priorSha256;
  bool again;
  bool updated;  // whether S1 is updated now
  bool priorEmulated = false;  // the record is of a machine played back
  bool busEmulated = false;    // the station's machines are played back
};

void PrintTo(const DoneBeforeCase& c, std::ostream* os) { *os << c.name; }

class DoneBeforeTest : public StationTest, public ::testing::WithParamInterface<DoneBeforeCase> {};

// Only a success of this very image, on a machine of the same kind (played
// back or real), makes a machine done; a machine without a serial number is
// updated whatever the history says.
TEST_P(DoneBeforeTest, OnlyASuccessOfThisImageLeavesTheMachineAlone) {
  const DoneBeforeCase& c = GetParam();
  history::UpdateRecord prior;
  prior.source = "cli";
  prior.image.sha256 = c.priorSha256;
  prior.location = "1-9";
  prior.serial = "S1";
  prior.result = c.priorResult;
  prior.emulated = c.priorEmulated;
  ASSERT_EQ(History().Append(prior), "");
  EmulatedDevice& withSerial = m_bus.AddMachine(Machine("1-1", "S1"));
  EmulatedDevice& withoutSerial = m_bus.AddMachine(Machine("1-2", ""));
  StationOptions options;
  options.again = c.again;
  ASSERT_NO_FATAL_FAILURE(StartStation(options, c.busEmulated));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(c.updated ? 2 : 1));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(withoutSerial);
  for (const Event& e : m_observer.Events()) EXPECT_EQ(e.machine.emulated, c.busEmulated) << e.kind;
  StationCounts expected;
  expected.passed = c.updated ? 2 : 1;
  expected.alreadyDone = c.updated ? 0 : 1;
  EXPECT_EQ(m_station->Counts(), expected);
  if (c.updated) {
    ExpectWholeImage(withSerial);
    EXPECT_EQ(Unordered(HistoryLines()), Unordered({"1-1 S1 success", "1-2  success"}));
  } else {
    EXPECT_EQ(withSerial.Opens(), 0u);
    EXPECT_EQ(m_observer.KindsAt("1-1"), (std::vector<std::string>{"arrived", "skipped"}));
    EXPECT_EQ(m_observer.Details("skipped"), std::vector<std::string>{"1-1:already_done"});
    EXPECT_EQ(HistoryLines(), std::vector<std::string>{"1-2  success"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    History, DoneBeforeTest,
    ::testing::Values(DoneBeforeCase{"success_of_this_image", history::RESULT_SUCCESS, IMAGE_SHA256, false, false},
                      DoneBeforeCase{"success_of_this_image_with_again", history::RESULT_SUCCESS, IMAGE_SHA256, true,
                                     true},
                      DoneBeforeCase{"success_of_another_image", history::RESULT_SUCCESS, OTHER_SHA256, false, true},
                      DoneBeforeCase{"failure_of_this_image", history::RESULT_FAILED, IMAGE_SHA256, false, true},
                      // A recording's success says nothing of the real machine with its serial, nor the other way.
                      DoneBeforeCase{"emulated_success_for_a_real_machine", history::RESULT_SUCCESS, IMAGE_SHA256,
                                     false, true, true, false},
                      DoneBeforeCase{"real_success_for_an_emulated_machine", history::RESULT_SUCCESS, IMAGE_SHA256,
                                     false, true, false, true},
                      DoneBeforeCase{"emulated_success_for_an_emulated_machine", history::RESULT_SUCCESS,
                                     IMAGE_SHA256, false, false, true, true}),
    [](const auto& row) { return std::string(row.param.name); });

struct TwinCase {
  const char* name;
  MachineBehaviour first;  // of the machine at 1-1, which is updated first
  std::vector<std::string> skipped;  // what 1-2 was told, in order
  std::vector<std::string> history;
  StationCounts counts;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class TwinTest : public StationTest, public ::testing::WithParamInterface<TwinCase> {};

// The second machine with the serial number is refused while the first is
// updated, and decided again, from the history as it is then, once that
// update has ended: already done after a pass, updated after a failure.
TEST_P(TwinTest, TheSecondIsRefusedUnopenedAndDecidedAgainWhenTheFirstEnds) {
  const TwinCase& c = GetParam();
  m_bus.AddMachine(Machine("1-1", "TWIN", c.first));
  EmulatedDevice& second = m_bus.AddMachine(Machine("1-2", "TWIN"));
  ASSERT_NO_FATAL_FAILURE(StartStation());

  ASSERT_TRUE(m_observer.WaitFor([&](const std::vector<Event>& events) {
    return RecordingObserver::CountOf(events, "skipped") >= c.skipped.size() &&
           RecordingObserver::CountOf(events, "finished") >= c.history.size();
  }));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  EXPECT_EQ(m_observer.Details("skipped"), c.skipped);
  const std::map<std::uint64_t, std::string> sentences = m_observer.Sentences();
  ASSERT_FALSE(sentences.empty());
  EXPECT_EQ(c.history.size() == 2, second.Opens() > 0);
  if (c.history.size() == 2) ExpectWholeImage(second);
  EXPECT_EQ(m_station->Counts(), c.counts);
  EXPECT_EQ(HistoryLines(), c.history);
}

MachineBehaviour SilentFromPack1() {
  MachineBehaviour b;
  b.silentFromFrame = 2;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    FirstOne, TwinTest,
    ::testing::Values(TwinCase{"passes",
                               {},
                               {"1-2:serial_in_use", "1-2:already_done"},
                               {"1-1 TWIN success"},
                               StationCounts{1, 0, 1, 0, 0, 0}},
                      TwinCase{"fails",
                               SilentFromPack1(),
                               {"1-2:serial_in_use"},
                               {"1-1 TWIN failed", "1-2 TWIN success"},
                               StationCounts{1, 0, 0, 0, 0, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StationTest, TheRefusalNamesTheSerialAndWhereItIsUpdated) {
  m_bus.AddMachine(Machine("1-1", "TWIN", NeverDone()));
  EmulatedDevice& second = m_bus.AddMachine(Machine("1-2", "TWIN"));
  ASSERT_NO_FATAL_FAILURE(StartStation());
  ASSERT_TRUE(m_observer.WaitForCount("skipped", 1));

  EXPECT_EQ(second.Opens(), 0u);
  EXPECT_EQ(m_observer.Details("skipped"), std::vector<std::string>{"1-2:serial_in_use"});
  const std::string sentence = m_observer.Sentences().begin()->second;
  EXPECT_NE(sentence.find("'TWIN'"), std::string::npos) << sentence;
  EXPECT_NE(sentence.find("at 1-1, which is being updated"), std::string::npos) << sentence;
  m_station->StopAll(FailureCause::Interrupted);
  ASSERT_TRUE(m_station->WaitIdle(BOUND));
}

// Pulled during the connect and plugged in at another port while its first
// update still fails: the update of a machine that has left holds no serial
// number, so the machine is updated where it is now.
TEST_F(StationTest, AMachinePulledMidUpdateAndPluggedInElsewhereIsUpdatedThere) {
  MachineBehaviour pulledAtConnect;
  pulledAtConnect.unplugAtFrame = 0;
  m_bus.AddMachine(Machine("1-1", "A1", pulledAtConnect));
  ASSERT_NO_FATAL_FAILURE(StartStation());
  ASSERT_TRUE(m_observer.WaitForCount("left", 1));

  EmulatedDevice& again = m_bus.AddMachine(Machine("1-2", "A1"));
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(again);
  EXPECT_EQ(m_observer.KindsAt("1-2"),
            (std::vector<std::string>{"arrived", "started", "target", "succeeded", "finished"}));
  EXPECT_TRUE(m_observer.Details("skipped").empty());
  StationCounts expected;
  expected.passed = 1;  // A1's last word
  EXPECT_EQ(m_station->Counts(), expected);
  // Pulled before it said who it is, the first update names no serial number.
  EXPECT_EQ(Unordered(HistoryLines()), Unordered({"1-1  failed", "1-2 A1 success"}));
}

TEST_F(StationTest, OneAtATimeRunsThemInArrivalOrder) {
  std::vector<EmulatedDevice*> machines;
  for (const char* at : {"1-1", "1-2", "1-3"}) machines.push_back(&m_bus.AddMachine(Machine(at, "")));
  StationOptions options;
  options.maxParallel = 1;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(3));

  EXPECT_EQ(m_observer.MaxUpdating(), 1);
  EXPECT_EQ(m_observer.Locations("started"), (std::vector<std::string>{"1-1", "1-2", "1-3"}));
  EXPECT_EQ(m_observer.Details("waiting"), (std::vector<std::string>{"1-2:0", "1-3:1"}));
  for (const EmulatedDevice* m : machines) ExpectWholeImage(*m);
}

struct UnplugCase {
  const char* name;
  MachineBehaviour behaviour;  // of the machine at 1-2
  bool pullInTheResultPhase;   // the test pulls the plug once 1-2 has logged its last message
  UpdatePhase failedIn;
};

MachineBehaviour UnplugAtPack(std::size_t pack) {
  MachineBehaviour b;
  b.unplugAtFrame = pack + 1;
  return b;
}

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnplugTest : public StationTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnplugTest, TheUnpluggedMachineFailsAndLeavesWhileTheOthersFinish) {
  const UnplugCase& c = GetParam();
  EmulatedDevice& first = m_bus.AddMachine(Machine("1-1", "U1"));
  EmulatedDevice& pulled = m_bus.AddMachine(Machine("1-2", "U2", c.behaviour));
  EmulatedDevice& third = m_bus.AddMachine(Machine("1-3", "U3"));
  ASSERT_NO_FATAL_FAILURE(StartStation());

  if (c.pullInTheResultPhase) {
    ASSERT_TRUE(m_observer.WaitFor([](const std::vector<Event>& events) { return Logged(events, "1-2", "Verifying"); }));
    pulled.Unplug();
  }
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(3));
  ASSERT_TRUE(m_observer.WaitForCount("left", 1));

  ExpectWholeImage(first);
  ExpectWholeImage(third);
  EXPECT_EQ(m_observer.Details("failed"), std::vector<std::string>{"1-2:disconnected"});
  const std::map<std::uint64_t, FailureReason> failures = m_observer.Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.begin()->second.phase, c.failedIn);
  EXPECT_EQ(m_observer.Locations("left"), std::vector<std::string>{"1-2"});
  EXPECT_EQ(Unordered(HistoryLines()), Unordered({"1-1 U1 success", "1-2 U2 failed", "1-3 U3 success"}));
}

INSTANTIATE_TEST_SUITE_P(When, UnplugTest,
                         ::testing::Values(UnplugCase{"as_pack_2_arrives", UnplugAtPack(2), false,
                                                      UpdatePhase::Transfer},
                                           UnplugCase{"while_it_reports", NeverDone(), true, UpdatePhase::Result}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StationTest, AfterStopStartingTheRunningUpdateEndsAndNoOtherStarts) {
  EmulatedDevice& first = m_bus.AddMachine(Machine("1-1", "T1"));
  EmulatedDevice& second = m_bus.AddMachine(Machine("1-2", "T2"));
  EmulatedDevice& third = m_bus.AddMachine(Machine("1-3", "T3"));
  // The first Ctrl-C, as the first update starts.
  m_observer.onStarted = [this](const StationMachine&) { m_station->StopStarting(); };
  StationOptions options;
  options.maxParallel = 1;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(1));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(first);
  EXPECT_EQ(second.Opens(), 0u);
  EXPECT_EQ(third.Opens(), 0u);
  EXPECT_EQ(m_observer.Locations("started"), std::vector<std::string>{"1-1"});
  StationCounts expected;
  expected.passed = 1;
  expected.waiting = 2;
  EXPECT_EQ(m_station->Counts(), expected);
  EXPECT_EQ(HistoryLines(), std::vector<std::string>{"1-1 T1 success"});
}

struct StopAllCase {
  const char* name;
  FailureCause cause;
  const char* result;  // as the history records it
};

void PrintTo(const StopAllCase& c, std::ostream* os) { *os << c.name; }

class StopAllTest : public StationTest, public ::testing::WithParamInterface<StopAllCase> {};

// Two machines that never report done, and a third waiting for a free place.
TEST_P(StopAllTest, RunningUpdatesStopAndAreRecordedAndTheWaitingOneIsNeverOpened) {
  const StopAllCase& c = GetParam();
  m_bus.AddMachine(Machine("1-1", "W1", NeverDone()));
  m_bus.AddMachine(Machine("1-2", "W2", NeverDone()));
  EmulatedDevice& waiting = m_bus.AddMachine(Machine("1-3", "W3"));
  StationOptions options;
  options.maxParallel = 2;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));
  ASSERT_TRUE(m_observer.WaitFor([](const std::vector<Event>& events) {
    return Logged(events, "1-1", "Verifying") && Logged(events, "1-2", "Verifying");
  })) << "the machines did not reach the result phase";

  m_station->StopAll(c.cause);

  ASSERT_TRUE(m_station->WaitIdle(BOUND));
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));
  EXPECT_EQ(Unordered(m_observer.Details("failed")),
            Unordered({std::string("1-1:") + CauseKeyword(c.cause), std::string("1-2:") + CauseKeyword(c.cause)}));
  EXPECT_EQ(waiting.Opens(), 0u);
  StationCounts expected;
  expected.failed = 2;
  expected.waiting = 1;
  EXPECT_EQ(m_station->Counts(), expected);
  EXPECT_EQ(Unordered(HistoryLines()),
            Unordered({std::string("1-1 W1 ") + c.result, std::string("1-2 W2 ") + c.result}));
}

INSTANTIATE_TEST_SUITE_P(
    Cause, StopAllTest,
    ::testing::Values(StopAllCase{"interrupted", FailureCause::Interrupted, history::RESULT_INTERRUPTED},
                      StopAllCase{"timed_out", FailureCause::TimedOut, history::RESULT_TIMEOUT}),
    [](const auto& row) { return std::string(row.param.name); });


// The history's folder cannot be made (a file is in its way): each update
// says so once, and passes all the same.
TEST_F(StationTest, AHistoryThatCannotBeWrittenIsReportedAndStopsNoUpdate) {
  std::ofstream(m_root.string()) << "in the way\n";
  EmulatedDevice& first = m_bus.AddMachine(Machine("1-1", "H1"));
  EmulatedDevice& second = m_bus.AddMachine(Machine("1-2", ""));
  // Without `again` the serial number's machine would be left alone: the
  // history cannot be read either.
  StationOptions options;
  options.again = true;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));

  ExpectWholeImage(first);
  ExpectWholeImage(second);
  EXPECT_EQ(Unordered(m_observer.Locations("warning")), Unordered({"1-1", "1-2"}));
  for (const std::string& warning : m_observer.Details("warning"))
    EXPECT_NE(warning.find("the update history was not written"), std::string::npos) << warning;
  EXPECT_EQ(m_station->Counts().passed, 2u);
}

// Plugged in again at the same place, a machine that failed is a new machine
// and gets the update again.
TEST_F(StationTest, PluggedInAgainAMachineThatFailedIsUpdatedAgain) {
  MachineBehaviour silent;
  silent.silentFromFrame = 2;
  EmulatedDevice& failing = m_bus.AddMachine(Machine("1-1", "R1", silent));
  ASSERT_NO_FATAL_FAILURE(StartStation());
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(1));

  failing.Unplug();
  ASSERT_TRUE(m_observer.WaitForCount("left", 1));
  EmulatedDevice& again = m_bus.AddMachine(Machine("1-1", "R1"));
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));

  ExpectWholeImage(again);
  EXPECT_EQ(m_observer.KindsAt("1-1"),
            (std::vector<std::string>{"arrived", "started", "target", "failed", "finished", "left", "arrived",
                                      "started", "target", "succeeded", "finished"}));
  EXPECT_EQ(HistoryLines(), (std::vector<std::string>{"1-1 R1 failed", "1-1 R1 success"}));
}

class RunTwiceTest : public StationTest, public ::testing::WithParamInterface<std::size_t> {};

// What the history keeps of a machine is what the next station matches it
// by, however long its serial number: run again, the station leaves it alone.
TEST_P(RunTwiceTest, TheSecondStationFindsTheMachineAlreadyDone) {
  const std::string serial(GetParam(), 'S');
  EmulatedDevice& machine = m_bus.AddMachine(Machine("1-1", serial));
  ASSERT_NO_FATAL_FAILURE(StartStation());
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(1));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));
  m_station.reset();
  EXPECT_EQ(HistoryLines(), std::vector<std::string>{"1-1 " + serial + " success"});
  const std::size_t opens = machine.Opens();

  RecordingObserver second;
  StationOptions options;
  options.historyFolder = Folder();
  m_station = std::make_unique<Station>(*m_usb, m_image, m_facts, options, second);
  ASSERT_EQ(m_station->Start(), "");
  ASSERT_TRUE(second.WaitForCount("skipped", 1));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));
  m_station.reset();

  EXPECT_EQ(second.Details("skipped"), std::vector<std::string>{"1-1:already_done"});
  EXPECT_EQ(machine.Opens(), opens);  // never opened the second time
  EXPECT_EQ(HistoryLines().size(), 1u);
}

// 300 characters: more than one string descriptor carries.
INSTANTIATE_TEST_SUITE_P(SerialLength, RunTwiceTest, ::testing::Values(std::size_t{8}, std::size_t{300}));

struct HistoryStateCase {
  const char* name;
  // Puts something at the history's path (the folder exists); null: nothing there.
  void (*make)(const fs::path& file);
  bool again;
  const char* why;  // in the sentence, beside the path; null: the history is read and 1-1 is updated
};

void PrintTo(const HistoryStateCase& c, std::ostream* os) { *os << c.name; }

class HistoryStateTest : public StationTest, public ::testing::WithParamInterface<HistoryStateCase> {};

// A missing history is an empty one; one that is there and cannot be read
// tells nothing, so no machine with a serial number is started (unless
// `again`), and each says why and where. A machine without one is updated.
TEST_P(HistoryStateTest, AHistoryThatCannotBeReadStartsNoMachineWithASerial) {
  const HistoryStateCase& c = GetParam();
  const fs::path file = fs::path(Folder()) / history::HISTORY_FILE_NAME;
  fs::create_directories(Folder());
  if (c.make != nullptr) c.make(file);
  EmulatedDevice& withSerial = m_bus.AddMachine(Machine("1-1", "A1"));
  EmulatedDevice& withoutSerial = m_bus.AddMachine(Machine("1-2", ""));
  StationOptions options;
  options.again = c.again;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  const bool left = c.why != nullptr;
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(left ? 1 : 2));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(withoutSerial);
  StationCounts expected;
  expected.passed = left ? 1 : 2;
  expected.refused = left ? 1 : 0;
  EXPECT_EQ(m_station->Counts(), expected);
  if (left) {
    EXPECT_EQ(withSerial.Opens(), 0u);
    EXPECT_EQ(m_observer.Details("skipped"), std::vector<std::string>{"1-1:history_unreadable"});
    const std::string sentence = m_observer.Sentences().begin()->second;
    EXPECT_NE(sentence.find(file.string()), std::string::npos) << sentence;
    EXPECT_NE(sentence.find(c.why), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("'A1'"), std::string::npos) << sentence;
  } else {
    ExpectWholeImage(withSerial);
    EXPECT_TRUE(m_observer.Details("skipped").empty());
  }
}

void Symlink(const fs::path& file) {
  std::ofstream(file.string() + ".real") << "";
  fs::create_symlink(file.string() + ".real", file);
}
void Fifo(const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }
void Directory(const fs::path& file) { fs::create_directory(file); }
void DamagedLine(const fs::path& file) { std::ofstream(file) << "{not a record\n"; }

INSTANTIATE_TEST_SUITE_P(
    Is, HistoryStateTest,
    ::testing::Values(HistoryStateCase{"missing", nullptr, false, nullptr},
                      HistoryStateCase{"a_damaged_line", DamagedLine, false, nullptr},
                      HistoryStateCase{"a_symbolic_link", Symlink, false, "symbolic link"},
                      HistoryStateCase{"a_fifo", Fifo, false, "not a regular file"},
                      HistoryStateCase{"a_directory", Directory, false, "not a regular file"},
                      HistoryStateCase{"a_fifo_with_again", Fifo, true, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

struct CountCase {
  const char* name;
  unsigned machines;
  unsigned count;
  unsigned maxParallel;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountTest : public StationTest, public ::testing::WithParamInterface<CountCase> {};

// Once N machines have ended an update the batch is over: no further
// machine is ever started, and resuming starts none.
TEST_P(CountTest, NoMachineBeyondTheCountIsEverStarted) {
  const CountCase& c = GetParam();
  std::vector<EmulatedDevice*> machines;
  for (unsigned i = 1; i <= c.machines; ++i)
    machines.push_back(&m_bus.AddMachine(Machine("1-" + std::to_string(i), "N" + std::to_string(i))));
  StationOptions options;
  options.count = c.count;
  options.maxParallel = c.maxParallel;
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(c.count));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));
  EXPECT_TRUE(m_station->CountReached());
  EXPECT_FALSE(m_station->Starting());
  m_station->ResumeStarting();
  EXPECT_FALSE(m_station->Starting());
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  EXPECT_EQ(m_observer.Locations("started").size(), c.count);
  std::size_t opened = 0;
  for (const EmulatedDevice* m : machines) opened += m->Opens() > 0 ? 1 : 0;
  EXPECT_EQ(opened, c.count);
  EXPECT_EQ(m_station->Counts().passed, c.count);
  EXPECT_EQ(m_station->Counts().waiting, c.machines - c.count);
  EXPECT_EQ(HistoryLines().size(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Batch, CountTest,
                         ::testing::Values(CountCase{"one_of_three_one_at_a_time", 3, 1, 1},
                                           CountCase{"three_of_six_two_at_a_time", 6, 3, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// A machine that keeps talking and never says done holds its place only
// until the limit: its update fails `timeout`, is recorded, and the next
// machine gets the place.
TEST_F(StationTest, AMachineThatNeverSaysDoneTimesOutAndTheNextOneIsUpdated) {
  MachineBehaviour talker = NeverDone();
  talker.finishMessages.assign(2000, "Verifying");
  talker.messageInterval = std::chrono::milliseconds(20);
  m_bus.AddMachine(Machine("1-1", "T1", talker));
  EmulatedDevice& next = m_bus.AddMachine(Machine("1-2", "T2"));
  StationOptions options;
  options.maxParallel = 1;
  options.timeLimit = std::chrono::seconds(2);
  ASSERT_NO_FATAL_FAILURE(StartStation(options));

  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  EXPECT_EQ(m_observer.Details("failed"), std::vector<std::string>{"1-1:timeout"});
  ExpectWholeImage(next);
  EXPECT_EQ(m_observer.Locations("started"), (std::vector<std::string>{"1-1", "1-2"}));
  EXPECT_EQ(HistoryLines(),
            (std::vector<std::string>{std::string("1-1 T1 ") + history::RESULT_TIMEOUT, "1-2 T2 success"}));
}

// A paused station with two machines, both waiting.
class PausedTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    m_first = &m_bus.AddMachine(Machine("1-1", "P1"));
    m_second = &m_bus.AddMachine(Machine("1-2", ""));
    StationOptions options;
    options.paused = true;
    ASSERT_NO_FATAL_FAILURE(StartStation(options));
    ASSERT_TRUE(m_observer.WaitForCount("waiting", 2));
  }
  EmulatedDevice* m_first = nullptr;
  EmulatedDevice* m_second = nullptr;
};

// Paused, the station lets every machine wait, opens none, and starts them
// when told to.
TEST_F(PausedTest, MachinesStartOnlyWhenResumed) {
  EmulatedDevice& first = *m_first;
  EmulatedDevice& second = *m_second;
  EXPECT_FALSE(m_station->Starting());
  EXPECT_TRUE(m_station->Idle());
  EXPECT_EQ(m_observer.Details("waiting"), (std::vector<std::string>{"1-1:0", "1-2:1"}));
  EXPECT_EQ(first.Opens() + second.Opens(), 0u);

  m_station->ResumeStarting();
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  ExpectWholeImage(first);
  ExpectWholeImage(second);
  EXPECT_TRUE(m_station->Starting());
}

// Machines still waiting when the batch ends are reported as not updated.
TEST_F(PausedTest, DroppedMachinesAreReportedStoppedAndNeverOpened) {
  m_station->DropWaiting();
  ASSERT_TRUE(m_station->WaitIdle(BOUND));

  EXPECT_EQ(m_observer.Details("skipped"), (std::vector<std::string>{"1-1:stopped", "1-2:stopped"}));
  EXPECT_EQ(m_first->Opens() + m_second->Opens(), 0u);
  EXPECT_EQ(m_station->Counts(), StationCounts{});
}

// The recordings of two real updates, played back in the process as the
// station's machines, the second plugged in later: each is updated in the
// order it arrived, is said to be emulated and is recorded so. The real
// successes do not make the played-back machines done, and the played-back
// successes make them done for the next emulated station.
TEST_F(StationTest, RecordingsPlayedBackAreMachinesOfTheirOwnKind) {
  m_bus.AddMachine(Machine("1-1", "P1"));
  m_bus.AddMachine(Machine("1-2", "P2"));
  StationOptions real;
  real.recordingsFolder = RecordingsFolder();
  ASSERT_NO_FATAL_FAILURE(StartStation(real));
  ASSERT_NO_FATAL_FAILURE(WaitForFinished(2));
  ASSERT_TRUE(m_station->WaitIdle(BOUND));
  m_station.reset();
  std::vector<emulation::EmulatedMachineSource> sources(2);
  for (const fs::directory_entry& e : fs::directory_iterator(RecordingsFolder())) {
    const std::string name = e.path().filename().string();
    for (std::size_t i = 0; i < 2; ++i)
      if (name.find("_1-" + std::to_string(i + 1) + "_success") != std::string::npos) sources[i].path = e.path();
  }
  ASSERT_FALSE(sources[0].path.empty() || sources[1].path.empty()) << "a real update's recording is missing";
  sources[1].arrival = std::chrono::milliseconds(300);

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "the second emulated station" : "the first emulated station");
    auto loaded = emulation::EmulatedBus::Load(sources);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<emulation::EmulatedBus>>(loaded))
        << std::get<std::string>(loaded);
    const std::unique_ptr<emulation::EmulatedBus> played = std::move(std::get<0>(loaded));
    RecordingObserver observer;
    StationOptions options;
    options.historyFolder = Folder();
    options.recordingsFolder = RecordingsFolder();
    // After the bus it plays on, so that it goes first whatever ends the loop.
    auto station = std::make_unique<Station>(*played, m_image, m_facts, options, observer);
    ASSERT_EQ(station->Start(), "");
    ASSERT_TRUE(observer.WaitForCount(again ? "skipped" : "finished", 2));
    ASSERT_TRUE(station->WaitIdle(BOUND));
    station.reset();

    const std::vector<Event> events = observer.Events();
    std::vector<std::string> arrivals;
    for (const Event& e : events) {
      EXPECT_TRUE(e.machine.emulated) << e.kind << " at " << e.machine.location;
      if (e.kind == "arrived") arrivals.push_back(e.machine.location);
    }
    EXPECT_EQ(arrivals, (std::vector<std::string>{"1-1", "1-2"}));
    if (again) {
      EXPECT_EQ(observer.Details("skipped"), (std::vector<std::string>{"1-1:already_done", "1-2:already_done"}));
    } else {
      EXPECT_EQ(Unordered(observer.Details("finished")), Unordered({"1-1:passed", "1-2:passed"}));
    }
  }
  std::vector<std::string> kinds;
  for (const history::UpdateRecord& r : History().Read().records)
    kinds.push_back(r.location + " " + r.result + (r.emulated ? " emulated" : ""));
  EXPECT_EQ(Unordered(kinds), Unordered({"1-1 success", "1-2 success", "1-1 success emulated", "1-2 success emulated"}));
}

}  // namespace
}  // namespace varnholt::station
