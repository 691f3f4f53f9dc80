// The station's bookkeeping, listing by listing: arrivals and departures,
// replugs, machines not yet configured, the queue, and who is left alone.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "station/machine_tracker.h"

namespace varnholt::station {
namespace {

// "1-2@5:SN" is a machine at 1-2 with device number 5 and serial SN (":SN"
// may be left out); a trailing "?" means not configured yet, a leading "~"
// a device that is not a machine.
std::vector<UsbDeviceInfo> Listing(const std::string& text) {
  std::vector<UsbDeviceInfo> devices;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    UsbDeviceInfo d;
    d.isMachine = token.front() != '~';
    if (!d.isMachine) token.erase(0, 1);
    d.configured = token.back() != '?';
    if (!d.configured) token.pop_back();
    const std::size_t at = token.find('@');
    const std::size_t colon = token.find(':');
    d.location = token.substr(0, at);
    d.address = static_cast<std::uint8_t>(std::stoi(token.substr(at + 1, colon - at - 1)));
    if (colon != std::string::npos) d.serial = token.substr(colon + 1);
    d.friendlyName = "Counter";
    devices.push_back(d);
  }
  return devices;
}

std::string Name(const StationMachine& m) { return m.location + "#" + std::to_string(m.number); }

std::string Describe(const TrackerEvent& e) {
  switch (e.kind) {
    case TrackerEvent::Kind::Arrived: return "arrived:" + Name(e.machine);
    case TrackerEvent::Kind::Left: return "left:" + Name(e.machine);
    case TrackerEvent::Kind::Skipped: return "skipped:" + Name(e.machine) + "/" + SkipKeyword(e.reason);
    case TrackerEvent::Kind::Waiting: return "waiting:" + Name(e.machine) + "/" + std::to_string(e.ahead);
  }
  return "?";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct TrackerCase {
  const char* name;
  unsigned maxParallel;
  bool again;
  std::set<std::string> doneSerials;  // what the history says is done
  // "scan LISTING => EVENTS", "start => MACHINES", "pass N", "fail N",
  // "stop" (starting stops), "counts PASSED FAILED DONE REFUSED WAITING UPDATING".
  std::vector<std::string> script;
};

void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }

class MachineTrackerTest : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(MachineTrackerTest, FollowsTheScript) {
  const TrackerCase& c = GetParam();
  MachineTracker tracker(c.maxParallel, c.again,
                         [&c](const std::string& serial) { return c.doneSerials.count(serial) != 0; });
  for (const std::string& line : c.script) {
    SCOPED_TRACE(line);
    const std::size_t arrow = line.find(" => ");
    const std::string command = line.substr(0, line.find(' '));
    const std::string expected = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    if (command == "scan") {
      std::vector<std::string> events;
      for (const TrackerEvent& e : tracker.Scan(Listing(line.substr(4, arrow - 4)))) events.push_back(Describe(e));
      EXPECT_EQ(Joined(events), expected);
    } else if (command == "start") {
      std::vector<std::string> started;
      for (const StationMachine& m : tracker.TakeStartable()) started.push_back(Name(m));
      EXPECT_EQ(Joined(started), expected);
    } else if (command == "pass" || command == "fail") {
      tracker.Finished(std::stoull(line.substr(5)), command == "pass");
    } else if (command == "stop") {
      tracker.StopStarting();
    } else if (command == "counts") {
      const StationCounts n = tracker.Counts();
      EXPECT_EQ(line.substr(7), Joined({std::to_string(n.passed), std::to_string(n.failed),
                                        std::to_string(n.alreadyDone), std::to_string(n.refused),
                                        std::to_string(n.waiting), std::to_string(n.updating)}));
    } else {
      FAIL() << "unknown step";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MachineTrackerTest,
    ::testing::Values(
        TrackerCase{"a_machine_counts_once_it_is_configured", 0, false, {},
                    {"scan 1-1@2? => ", "start => ",
                     "scan 1-1@2 => arrived:1-1#1 waiting:1-1#1/0", "start => 1-1#1"}},
        TrackerCase{"other_devices_are_never_tracked", 0, false, {},
                    {"scan ~1-1@2 1-2@3 => arrived:1-2#1 waiting:1-2#1/0", "scan 1-2@3 => ",
                     "counts 0 0 0 0 1 0"}},
        TrackerCase{"a_failed_machine_is_retried_only_when_plugged_in_again", 0, false, {},
                    {"scan 1-1@2:F => arrived:1-1#1 waiting:1-1#1/0", "start => 1-1#1", "fail 1",
                     "scan 1-1@2:F => ", "start => ",
                     "scan 1-1@5:F => left:1-1#1 arrived:1-1#2 waiting:1-1#2/0", "start => 1-1#2",
                     "counts 0 1 0 0 0 1"}},
        TrackerCase{"a_machine_without_serial_is_updated_at_each_arrival_only", 0, false, {""},
                    {"scan 1-1@2 => arrived:1-1#1 waiting:1-1#1/0", "start => 1-1#1", "pass 1",
                     "scan 1-1@2 => ", "scan => left:1-1#1", "scan 1-1@3 => arrived:1-1#2 waiting:1-1#2/0"}},
        TrackerCase{"the_queue_keeps_arrival_order_and_forgets_who_left", 1, false, {},
                    {"scan 1-3@4 1-1@2 1-2@3 => arrived:1-3#1 waiting:1-3#1/0 arrived:1-1#2 waiting:1-1#2/1 "
                     "arrived:1-2#3 waiting:1-2#3/2",
                     "start => 1-3#1", "start => ", "scan 1-3@4 1-2@3 => left:1-1#2", "pass 1",
                     "start => 1-2#3", "counts 1 0 0 0 0 1"}},
        TrackerCase{"a_serial_is_refused_while_another_machine_with_it_waits_or_runs", 1, false, {},
                    {"scan 1-1@2:S 1-2@3:S => arrived:1-1#1 waiting:1-1#1/0 arrived:1-2#2 "
                     "skipped:1-2#2/serial_in_use",
                     "start => 1-1#1", "scan 1-1@2:S 1-2@3:S 1-3@4:S => arrived:1-3#3 skipped:1-3#3/serial_in_use",
                     "fail 1", "scan 1-1@2:S 1-2@3:S 1-3@4:S => ",
                     "scan 1-1@2:S 1-4@9:S => left:1-2#2 left:1-3#3 arrived:1-4#4 waiting:1-4#4/0",
                     "counts 0 1 0 2 1 0"}},
        TrackerCase{"a_machine_that_left_while_updating_still_holds_its_serial", 0, false, {},
                    {"scan 1-1@2:S => arrived:1-1#1 waiting:1-1#1/0", "start => 1-1#1",
                     "scan 1-1@3:S => left:1-1#1 arrived:1-1#2 skipped:1-1#2/serial_in_use", "fail 1",
                     "counts 0 1 0 1 0 0"}},
        TrackerCase{"already_done_is_left_alone", 0, false, {"D"},
                    {"scan 1-1@2:D 1-2@3:E => arrived:1-1#1 skipped:1-1#1/already_done arrived:1-2#2 "
                     "waiting:1-2#2/0",
                     "start => 1-2#2", "counts 0 0 1 0 0 1"}},
        TrackerCase{"again_updates_what_is_done", 0, true, {"D"},
                    {"scan 1-1@2:D => arrived:1-1#1 waiting:1-1#1/0", "start => 1-1#1"}},
        TrackerCase{"nothing_starts_once_starting_stopped", 0, false, {},
                    {"scan 1-1@2 1-2@3 => arrived:1-1#1 waiting:1-1#1/0 arrived:1-2#2 waiting:1-2#2/1", "stop",
                     "start => ", "scan 1-1@2 1-2@3 1-3@4 => arrived:1-3#3 waiting:1-3#3/2", "start => ",
                     "counts 0 0 0 0 3 0"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MachineTrackerHistoryTest, TheHistoryIsAskedOnlyForNewMachinesWithASerial) {
  MachineTracker tracker(0, false, nullptr);
  EXPECT_FALSE(tracker.NeedsHistory(Listing("1-1@2 ~1-2@3:X 1-3@4:Y?")));
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-1@2:S")));
  tracker.Scan(Listing("1-1@2:S"));
  EXPECT_FALSE(tracker.NeedsHistory(Listing("1-1@2:S")));
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-1@3:S")));
  EXPECT_FALSE(MachineTracker(0, true, nullptr).NeedsHistory(Listing("1-1@2:S")));
}

}  // namespace
}  // namespace varnholt::station
