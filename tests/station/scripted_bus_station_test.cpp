// A station on a bus that only a rescan notices, as on Windows, with the
// machines a script lists: arrivals and departures between listings, a
// machine whose serial only its open tells, one bound to the wrong driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "image/image_buffer.h"
#include "link/bus_watcher.h"
#include "recording/ack_script.h"
#include "recording_observer.h"
#include "sequencer/update_report.h"
#include "station/station.h"
#include "support/scripted_watcher.h"

namespace varnholt::station {
namespace {

namespace fs = std::filesystem;
using test::Event;
using varnholt::test::ListedDevice;
using test::RecordingObserver;
using varnholt::test::ScriptedWatcher;

constexpr char IMAGE_SHA256[] = "4d2f0c3b1e6a7958d4c2b1a0f9e8d7c6b5a4938271605f4e3d2c1b0a99887766";

// One machine at its place: it takes every pack and is done, or its every
// open fails with `openFails`. Its serial is what an open reads.
class MachineAt final : public varnholt::test::ScriptedLink {
 public:
  MachineAt(std::string location, std::string serialAtOpen, LinkErrorKind openFails)
      : m_location(std::move(location)), m_openFails(openFails) {
    recording::ScriptAcks(*this);
    devices[0].serial = std::move(serialAtOpen);
  }
  bool OpenDevice(std::uint8_t n) override {
    if (m_openFails == LinkErrorKind::None) return ScriptedLink::OpenDevice(n);
    calls.push_back("open " + std::to_string(n));
    m_failed = true;
    return false;
  }
  LinkError LastError() const override {
    if (m_failed) return LinkError{m_openFails, -12, "open", "bus 1 port " + m_location.substr(2), m_location};
    return ScriptedLink::LastError();
  }
  MachineIdentity OpenMachine() const override {
    MachineIdentity identity = ScriptedLink::OpenMachine();
    if (!identity.location.empty()) identity.location = m_location;
    return identity;
  }

 private:
  const std::string m_location;
  const LinkErrorKind m_openFails;
  bool m_failed = false;
};

struct MachineScript {
  std::string serialAtOpen;
  LinkErrorKind openFails = LinkErrorKind::None;
};

class ScriptedBusStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("varnholt-scripted-station-" + std::to_string(std::random_device()()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    m_bytes.assign(1200, 0x5A);
    ASSERT_TRUE(m_image.LoadBytes(m_bytes.data(), m_bytes.size()).ok());
    auto watcher = std::make_unique<ScriptedWatcher>();
    m_watcher = watcher.get();
    m_bus = MakeWatchedBus(std::move(watcher), [this](const UsbLinkOptions& options, std::optional<std::uint8_t>) {
      const MachineScript& script = m_machines.at(options.location);
      return std::make_unique<MachineAt>(options.location, script.serialAtOpen, script.openFails);
    });
  }
  void TearDown() override {
    m_station.reset();
    fs::remove_all(m_root);
  }

  void StartStation() {
    StationOptions options;
    options.historyFolder = (m_root / "history").string();
    options.recordingsFolder = (m_root / "recordings").string();
    // Listing is cheap here; the script's changes wake the station anyway.
    options.rescanPeriod = std::chrono::milliseconds(20);
    m_station = std::make_unique<Station>(*m_bus, m_image,
                                          history::ImageFacts{"station.KVF", 1200, "NULL", IMAGE_SHA256}, options,
                                          m_observer);
    ASSERT_EQ(m_station->Start(), "");
  }

  // "LOCATION SERIAL RESULT" per record, in no particular order.
  std::multiset<std::string> HistoryLines() const {
    std::multiset<std::string> lines;
    for (const history::UpdateRecord& r : history::HistoryFile((m_root / "history").string()).Read().records)
      lines.insert(r.location + " " + r.serial + " " + r.result);
    return lines;
  }

  fs::path m_root;
  std::vector<std::uint8_t> m_bytes;
  ImageBuffer m_image;
  std::map<std::string, MachineScript> m_machines;  // written before the station starts
  ScriptedWatcher* m_watcher = nullptr;
  std::unique_ptr<MachineBus> m_bus;
  RecordingObserver m_observer;
  std::unique_ptr<Station> m_station;
};

TEST_F(ScriptedBusStationTest, MachinesComeAndGoBetweenListingsAndEachEndsAsItsDriverAllows) {
  m_machines = {{"1-1", {"SN-1"}},
                {"1-2", {"SN-2-READ-AT-OPEN"}},
                {"1-3", {"SN-3", LinkErrorKind::WrongDriver}},
                {"1-4", {"SN-4"}}};
  // The serial 1-2 shows is an id Windows made up: not known until opened.
  UsbDeviceInfo unknownSerial = ListedDevice("1-2", 5, "");
  unknownSerial.serialKnown = false;
  UsbDeviceInfo notReady = ListedDevice("1-4", 7, "SN-4");
  notReady.configured = false;
  m_watcher->Show({ListedDevice("1-1", 4, "SN-1"), unknownSerial, ListedDevice("1-3", 6, "SN-3"), notReady,
                   ListedDevice("1-5", 8, "", false)});
  ASSERT_NO_FATAL_FAILURE(StartStation());

  ASSERT_TRUE(m_observer.WaitForCount("finished", 3));
  ASSERT_TRUE(m_station->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(m_observer.Locations("arrived"), (std::vector<std::string>{"1-1", "1-2", "1-3"}))
      << "a machine not configured yet, and a device that is no machine, have not arrived";
  const std::vector<std::string> finished = m_observer.Details("finished");
  EXPECT_EQ(std::multiset<std::string>(finished.begin(), finished.end()),
            (std::multiset<std::string>{"1-1:passed", "1-2:passed", "1-3:failed"}));
  // The serial of 1-2 is the one its open read, in the reports and the history alike.
  const std::vector<std::string> targets = m_observer.Details("target");
  EXPECT_EQ(std::multiset<std::string>(targets.begin(), targets.end()),
            (std::multiset<std::string>{"1-1:SN-1", "1-2:SN-2-READ-AT-OPEN"}));

  // The wrong driver is named, with the way out, never skipped in silence.
  const std::map<std::uint64_t, FailureReason> failures = m_observer.Failures();
  ASSERT_EQ(failures.size(), 1u);
  const FailureReason& wrongDriver = failures.begin()->second;
  EXPECT_EQ(wrongDriver.cause, FailureCause::OpenFailed);
  EXPECT_EQ(wrongDriver.linkError.kind, LinkErrorKind::WrongDriver);
  EXPECT_NE(DescribeFailure(wrongDriver).find("bind WinUSB to it with Zadig"), std::string::npos)
      << DescribeFailure(wrongDriver);

  // The driver bound: 1-3 leaves and the listing shows it again under a new
  // device number; 1-4 is ready now; 1-1 is pulled.
  m_machines.at("1-3").openFails = LinkErrorKind::None;
  notReady.configured = true;
  m_watcher->Show({unknownSerial, ListedDevice("1-3", 9, "SN-3"), notReady});
  ASSERT_TRUE(m_observer.WaitForCount("finished", 5));
  ASSERT_TRUE(m_station->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(m_observer.Locations("left"), (std::vector<std::string>{"1-1", "1-3"}));
  EXPECT_EQ(m_observer.Locations("arrived"), (std::vector<std::string>{"1-1", "1-2", "1-3", "1-3", "1-4"}));

  EXPECT_EQ(HistoryLines(), (std::multiset<std::string>{"1-1 SN-1 success", "1-2 SN-2-READ-AT-OPEN success",
                                                         "1-3  failed", "1-3 SN-3 success", "1-4 SN-4 success"}));
  EXPECT_EQ(m_station->Counts().passed, 4u);
}

}  // namespace
}  // namespace varnholt::station
