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
  // The markers come off from the outside in, and only then is the rest cut up: first "~", then
  // "?", then the three parts. So "1-3@4:Y?" gives serial "Y", not "Y?", and "~1-2@3:X" gives
  // location "1-2". Tokens are split at whitespace, so no part may contain a space, and blank text
  // gives an empty listing.
  std::vector<UsbDeviceInfo> devices;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    UsbDeviceInfo d;
    d.isMachine = token.front() != '~';
    if (!d.isMachine) token.erase(0, 1);
    d.configured = token.back() != '?';
    if (!d.configured) token.pop_back();
    // For "1-2@5:SN" the at sign is at 3 and the colon at 5, so the address is the one character
    // from 4 on. Without a colon the length computed from npos is huge, and substr stops at the
    // end of the token. std::stoi throws if no number follows the at sign, and the cast keeps only
    // the low eight bits, so addresses in scripts must stay below 256.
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

// The number tells apart two arrivals at one place: a machine replugged at 1-1 goes from "1-1#1"
// to "1-1#2". It is also what the "pass" and "fail" steps use to name a machine.
std::string Name(const StationMachine& m) { return m.location + "#" + std::to_string(m.number); }

// Only a skipped event's reason and a waiting event's count of machines ahead reach the text, so a
// script checks nothing else beyond kind, place and number. There is no default case, which lets a
// compiler that checks enum switches point out a kind added later; the last return is for a value
// outside the enum.
std::string Describe(const TrackerEvent& e) {
  switch (e.kind) {
    case TrackerEvent::Kind::Arrived: return "arrived:" + Name(e.machine);
    case TrackerEvent::Kind::Left: return "left:" + Name(e.machine);
    case TrackerEvent::Kind::Skipped: return "skipped:" + Name(e.machine) + "/" + SkipKeyword(e.reason);
    case TrackerEvent::Kind::Waiting: return "waiting:" + Name(e.machine) + "/" + std::to_string(e.ahead);
  }
  return "?";
}

// An empty list gives an empty string, which is what a step ending in "=> " expects. That is how a
// script says that nothing happened.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The rows fill this by position, so a new field belongs at the end with a default, as count has;
// otherwise each row must change.
struct TrackerCase {
  // It becomes part of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  // 0 sets no limit: with it, three waiting machines start in a single step.
  unsigned maxParallel;
  bool again;
  std::set<std::string> doneSerials;  // what the history says is done
  // "scan LISTING => EVENTS", "start => STARTED and WAITING", "pass N", "fail N", "done SERIAL" (the
  // history now has it), "stop", "resume" (starting), "drop" (the waiting) "=> EVENTS",
  // "counts PASSED FAILED DONE REFUSED WAITING UPDATING", "reached 0|1" (the count).
  std::vector<std::string> script;
  // How many machines the batch is for. 0 means no such limit, and rows that do not care leave it
  // out.
  unsigned count = 0;
};

// GoogleTest finds this by its name and the argument's type; without it a failure would show the
// row as raw bytes.
void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }

class MachineTrackerTest : public ::testing::TestWithParam<TrackerCase> {};

// Each row gets a fresh tracker, so numbering starts again at 1. The steps run in order on that
// one tracker, and a mismatch is an EXPECT, so the later steps still run and may fail only as a
// consequence: read the first failure first.
TEST_P(MachineTrackerTest, FollowsTheScript) {
  const TrackerCase& c = GetParam();
  // A copy, as the row is const and "done" steps add to it. The tracker's callback refers to this
  // set, so a serial added midway is seen the next time the tracker asks, and the set must outlive
  // the tracker.
  std::set<std::string> done = c.doneSerials;
  MachineTracker tracker(
      c.maxParallel, c.again, [&done](const std::string& serial) { return done.count(serial) != 0; }, c.count);
  for (const std::string& line : c.script) {
    SCOPED_TRACE(line);
    // The arrow is searched for with both its spaces, so a step that expects nothing must keep the
    // space at its end: "start => ". Without it the arrow is not found, and "start" would still
    // pass with nothing expected, but "scan" would read the arrow as part of its listing.
    const std::size_t arrow = line.find(" => ");
    const std::string command = line.substr(0, line.find(' '));
    const std::string expected = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    if (command == "scan") {
      std::vector<std::string> events;
      // The listing is what lies between the word "scan" and the arrow. In "scan => left:1-1#1"
      // the arrow is at 4, so the length is 0 and the listing is empty: everything was unplugged.
      for (const TrackerEvent& e : tracker.Scan(Listing(line.substr(4, arrow - 4)))) events.push_back(Describe(e));
      EXPECT_EQ(Joined(events), expected);
    } else if (command == "start") {
      // Machines are taken first, so that those left to announce are the ones that found no room.
      // Both go into one list, started machines before waiting ones. A second "start => " straight
      // after shows that a wait is announced once, not at each call.
      std::vector<std::string> started;
      for (const StationMachine& m : tracker.TakeStartable()) started.push_back(Name(m));
      for (const TrackerEvent& e : tracker.AnnounceWaiting()) started.push_back(Describe(e));
      EXPECT_EQ(Joined(started), expected);
    } else if (command == "pass" || command == "fail") {
      // "pass " and "fail " are both five characters long, so the number begins at 5 either way.
      tracker.Finished(std::stoull(line.substr(5)), command == "pass");
    } else if (command == "done") {
      // This changes the history alone. The tracker is told nothing, and a refused machine shows
      // the effect only at a later scan.
      done.insert(line.substr(5));
    } else if (command == "stop") {
      tracker.StopStarting();
    } else if (command == "resume") {
      tracker.ResumeStarting();
    } else if (command == "drop") {
      std::vector<std::string> events;
      for (const TrackerEvent& e : tracker.DropWaiting()) events.push_back(Describe(e));
      EXPECT_EQ(Joined(events), expected);
    } else if (command == "reached") {
      // Just "1" stands for true; anything else after the space is taken as false.
      EXPECT_EQ(tracker.CountReached(), line.substr(8) == "1");
    } else if (command == "counts") {
      // The text is compared as a whole, so the order here must match the one given at the script
      // field. A serial counts by its last outcome: when 1-1#1 fails with S and 1-2#2 then passes
      // with S, failed goes from 1 back to 0 and passed becomes 1.
      const StationCounts n = tracker.Counts();
      EXPECT_EQ(line.substr(7), Joined({std::to_string(n.passed), std::to_string(n.failed),
                                        std::to_string(n.alreadyDone), std::to_string(n.refused),
                                        std::to_string(n.waiting), std::to_string(n.updating)}));
    } else {
      // A misspelt step must not pass unnoticed. FAIL also returns, so the rest of that script is
      // not run.
      FAIL() << "unknown step";
    }
  }
}

// A device at the same place with a new address is a replug, reported as left and then arrived:
// 1-1@2 followed by 1-1@5. The row whose done set holds an empty serial shows that a machine
// without one is never taken for done. In the row with a count of 2, A and B take both places; A
// fails, returns as 1-9#5 and may start again on its own place, while C keeps waiting.
INSTANTIATE_TEST_SUITE_P(
    Scripts, MachineTrackerTest,
    ::testing::Values(
        TrackerCase{"a_machine_counts_once_it_is_configured", 0, false, {},
                    {"scan 1-1@2? => ", "start => ",
                     "scan 1-1@2 => arrived:1-1#1", "start => 1-1#1"}},
        TrackerCase{"other_devices_are_never_tracked", 0, false, {},
                    {"scan ~1-1@2 1-2@3 => arrived:1-2#1", "stop", "start => waiting:1-2#1/0", "scan 1-2@3 => ",
                     "counts 0 0 0 0 1 0"}},
        TrackerCase{"a_failed_machine_is_retried_only_when_plugged_in_again", 0, false, {},
                    {"scan 1-1@2:F => arrived:1-1#1", "start => 1-1#1", "fail 1",
                     "scan 1-1@2:F => ", "start => ",
                     "scan 1-1@5:F => left:1-1#1 arrived:1-1#2", "start => 1-1#2",
                     "counts 0 1 0 0 0 1"}},
        TrackerCase{"a_machine_without_serial_is_updated_at_each_arrival_only", 0, false, {""},
                    {"scan 1-1@2 => arrived:1-1#1", "start => 1-1#1", "pass 1",
                     "scan 1-1@2 => ", "scan => left:1-1#1", "scan 1-1@3 => arrived:1-1#2", "start => 1-1#2"}},
        // Only a machine that finds no room is said to wait, with the machines ahead of it.
        TrackerCase{"the_queue_keeps_arrival_order_and_forgets_who_left", 1, false, {},
                    {"scan 1-3@4 1-1@2 1-2@3 => arrived:1-3#1 arrived:1-1#2 arrived:1-2#3",
                     "start => 1-3#1 waiting:1-1#2/0 waiting:1-2#3/1", "start => ",
                     "scan 1-3@4 1-2@3 => left:1-1#2", "pass 1", "start => 1-2#3", "counts 1 0 0 0 0 1"}},
        TrackerCase{"a_serial_is_refused_while_another_machine_with_it_waits_or_runs", 1, false, {},
                    {"scan 1-1@2:S 1-2@3:S 1-9@9:T => arrived:1-1#1 arrived:1-2#2 skipped:1-2#2/serial_in_use "
                     "arrived:1-9#3",
                     "start => 1-1#1 waiting:1-9#3/0",
                     "scan 1-1@2:S 1-2@3:S 1-9@9:T 1-3@4:T => arrived:1-3#4 skipped:1-3#4/serial_in_use",
                     "counts 0 0 0 2 1 1"}},
        // The update that held the serial ends: the refused machines are
        // decided again, from the history as it is now, in arrival order.
        TrackerCase{"refused_machines_are_decided_again_when_the_update_that_held_them_ends", 0, false, {},
                    {"scan 1-1@2:S 1-2@3:S 1-3@4:S => arrived:1-1#1 arrived:1-2#2 skipped:1-2#2/serial_in_use "
                     "arrived:1-3#3 skipped:1-3#3/serial_in_use",
                     "start => 1-1#1", "fail 1",
                     "scan 1-1@2:S 1-2@3:S 1-3@4:S => skipped:1-3#3/serial_in_use", "start => 1-2#2",
                     "counts 0 1 0 1 0 1", "done S", "pass 2",
                     "scan 1-1@2:S 1-2@3:S 1-3@4:S => skipped:1-3#3/already_done", "start => ",
                     "counts 1 0 1 0 0 0"}},
        TrackerCase{"a_refused_machine_is_decided_again_when_the_waiting_one_leaves", 1, false, {},
                    {"scan 1-1@2:X 1-2@3:S 1-3@4:S => arrived:1-1#1 arrived:1-2#2 arrived:1-3#3 "
                     "skipped:1-3#3/serial_in_use",
                     "start => 1-1#1 waiting:1-2#2/0", "scan 1-1@2:X 1-3@4:S => left:1-2#2",
                     "start => waiting:1-3#3/0", "counts 0 0 0 0 1 1"}},
        // Pulled mid-update and plugged in elsewhere: the update that still
        // fails holds no serial number.
        TrackerCase{"a_machine_that_left_while_updating_holds_no_serial", 0, false, {},
                    {"scan 1-1@2:S => arrived:1-1#1", "start => 1-1#1",
                     "scan 1-2@3:S => left:1-1#1 arrived:1-2#2", "start => 1-2#2", "pass 2", "fail 1",
                     "counts 1 0 0 0 0 0"}},
        TrackerCase{"already_done_is_left_alone", 0, false, {"D"},
                    {"scan 1-1@2:D 1-2@3:E => arrived:1-1#1 skipped:1-1#1/already_done arrived:1-2#2",
                     "start => 1-2#2", "counts 0 0 1 0 0 1"}},
        TrackerCase{"again_updates_what_is_done", 0, true, {"D"},
                    {"scan 1-1@2:D => arrived:1-1#1", "start => 1-1#1"}},
        TrackerCase{"nothing_starts_once_starting_stopped_until_it_resumes", 0, false, {},
                    {"scan 1-1@2 1-2@3 => arrived:1-1#1 arrived:1-2#2", "stop",
                     "start => waiting:1-1#1/0 waiting:1-2#2/1", "scan 1-1@2 1-2@3 1-3@4 => arrived:1-3#3",
                     "start => waiting:1-3#3/2", "counts 0 0 0 0 3 0", "resume", "start => 1-1#1 1-2#2 1-3#3"}},
        TrackerCase{"dropped_machines_are_reported_stopped_and_wait_no_more", 1, false, {},
                    {"scan 1-1@2 1-2@3 => arrived:1-1#1 arrived:1-2#2", "start => 1-1#1 waiting:1-2#2/0", "stop",
                     "drop => skipped:1-2#2/stopped", "counts 0 0 0 0 0 1"}},
        // A machine counts once however often it ends, by its last outcome;
        // no place goes to a further machine, and the batch ends at N.
        TrackerCase{"the_count_starts_no_further_machine_and_a_replugged_one_counts_once", 0, false, {},
                    {"scan 1-1@2:A 1-2@3:B 1-3@4:C 1-4@5 => arrived:1-1#1 arrived:1-2#2 arrived:1-3#3 arrived:1-4#4",
                     "start => 1-1#1 1-2#2 waiting:1-3#3/0 waiting:1-4#4/1", "fail 1", "reached 0",
                     "scan 1-9@7:A 1-2@3:B 1-3@4:C 1-4@5 => left:1-1#1 arrived:1-9#5", "start => 1-9#5",
                     "pass 5", "counts 1 0 0 0 2 1", "reached 0", "pass 2", "reached 1",
                     "counts 2 0 0 0 2 0", "resume", "start => "},
                    2},
        TrackerCase{"a_count_of_one_starts_one_machine", 0, false, {},
                    {"scan 1-1@2 1-2@3 1-3@4 => arrived:1-1#1 arrived:1-2#2 arrived:1-3#3",
                     "start => 1-1#1 waiting:1-2#2/0 waiting:1-3#3/1", "fail 1", "reached 1",
                     "scan 1-1@9 1-2@3 1-3@4 => left:1-1#1 arrived:1-1#4", "start => waiting:1-1#4/2"},
                    1}),
    [](const auto& row) { return std::string(row.param.name); });

// The listing is put to NeedsHistory before it goes to Scan, so that the history need be read only
// when its answer matters. The steps build on each other: the state left by one Scan or Finished
// is what the next question is judged against.
TEST(MachineTrackerHistoryTest, TheHistoryIsAskedOnlyForNewMachinesWithASerialAndRefusedOnesToDecideAgain) {
  MachineTracker tracker(0, false, nullptr);
  // One machine for each ground not to ask: no serial, not a machine, not configured yet.
  EXPECT_FALSE(tracker.NeedsHistory(Listing("1-1@2 ~1-2@3:X 1-3@4:Y?")));
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-1@2:S")));
  tracker.SetAlreadyDone([](const std::string&) { return false; });
  // 1-1 takes serial S and 1-2 is refused for it. While 1-1 holds S, the history could not change
  // that refusal, so the same listing needs no reading.
  tracker.Scan(Listing("1-1@2:S 1-2@3:S"));
  EXPECT_FALSE(tracker.NeedsHistory(Listing("1-1@2:S 1-2@3:S")));
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-1@2:S 1-2@3:S 1-1@3:T")));
  // The waiting one that held the serial is gone from the listing.
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-2@3:S")));
  // Exactly one: 1-2 is still refused, and the T machine was only asked about. NeedsHistory adds
  // nothing to the queue, or T would start here too.
  ASSERT_EQ(tracker.TakeStartable().size(), 1u);
  EXPECT_FALSE(tracker.DecisionDue());
  // Number 1 is 1-1, whose end frees S. The refused 1-2 is now due a decision, and this shows
  // before any new listing comes in.
  tracker.Finished(1, true);
  EXPECT_TRUE(tracker.DecisionDue());
  EXPECT_TRUE(tracker.NeedsHistory(Listing("1-1@2:S 1-2@3:S")));
  // Without the history's answer, the refused machine waits for a listing that has it.
  tracker.SetAlreadyDone(nullptr);
  EXPECT_TRUE(tracker.Scan(Listing("1-1@2:S 1-2@3:S")).empty());
  tracker.SetAlreadyDone([](const std::string&) { return true; });
  // The sole event is the decision on 1-2. It has been tracked since the first scan, so it does
  // not arrive again, and once decided nothing is due.
  const std::vector<TrackerEvent> events = tracker.Scan(Listing("1-1@2:S 1-2@3:S"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Describe(events.front()), "skipped:1-2#2/already_done");
  EXPECT_FALSE(tracker.DecisionDue());
  // With `again` set, being done stops no machine, so even a new one with a serial needs no
  // reading; the same listing did need it above.
  EXPECT_FALSE(MachineTracker(0, true, nullptr).NeedsHistory(Listing("1-1@2:S")));
}

// The history cannot be read: no machine with a serial number starts, unless
// `again`; one without starts as ever; the sentence says why and where.
TEST(MachineTrackerHistoryTest, AnUnreadableHistoryLeavesEveryMachineWithASerialAlone) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "again" : "not again");
    // The callback says that nothing is done, so a skip here can come only from the history
    // problem. That is set before the scan, because the scan is where a machine is decided.
    MachineTracker tracker(0, again, [](const std::string&) { return false; });
    tracker.SetHistoryProblem("cannot read /h/history.jsonl: not a regular file");
    std::vector<std::string> events;
    std::string sentence;
    for (const TrackerEvent& e : tracker.Scan(Listing("1-1@2:S 1-2@3"))) {
      events.push_back(Describe(e));
      if (e.kind == TrackerEvent::Kind::Skipped) sentence = e.sentence;
    }
    std::vector<std::string> started;
    for (const StationMachine& m : tracker.TakeStartable()) started.push_back(Name(m));
    if (again) {
      EXPECT_EQ(Joined(events), "arrived:1-1#1 arrived:1-2#2");
      EXPECT_EQ(Joined(started), "1-1#1 1-2#2");
    } else {
      // The skip directly follows its own machine's arrival, ahead of the next machine's.
      EXPECT_EQ(Joined(events), "arrived:1-1#1 skipped:1-1#1/history_unreadable arrived:1-2#2");
      EXPECT_EQ(Joined(started), "1-2#2");
      // Only the reason with its path and the quoted serial are looked for, which leaves the rest
      // of the wording free to change.
      EXPECT_NE(sentence.find("cannot read /h/history.jsonl: not a regular file"), std::string::npos) << sentence;
      EXPECT_NE(sentence.find("'S'"), std::string::npos) << sentence;
      // It counts as refused, not as already done, since nobody could tell whether it was.
      EXPECT_EQ(tracker.Counts().refused, 1u);
    }
  }
}

}  // namespace
}  // namespace varnholt::station
