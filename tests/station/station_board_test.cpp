// The station's board without USB, widgets or a terminal: what each port's tile
// says, the totals and the announcements, for the orders of events the
// station can report, the awkward ones included.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "station/station_board.h"

namespace varnholt::station {
namespace {


StationMachine At(std::uint64_t number, const char* location, const char* serial) {
  StationMachine m;
  m.number = number;
  m.location = location;
  m.serial = serial;
  return m;
}

MachineOutcome FailedWith(FailureCause cause) {
  FailureReason reason;
  reason.phase = UpdatePhase::Transfer;
  reason.cause = cause;
  reason.pack = 4;
  return {false, reason, {}, {}};
}

struct BoardCase {
  const char* name;
  std::function<void(StationBoard&)> events;
  std::vector<std::string> tiles;  // DescribeTile of each, in order
  BoardTotals totals;
  std::vector<std::string> announced;  // "LOCATION pass|fail"
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class StationBoardTest : public ::testing::TestWithParam<BoardCase> {};

TEST_P(StationBoardTest, TilesTotalsAndAnnouncements) {
  const BoardCase& c = GetParam();
  int told = 0;
  StationBoard board([&told] { ++told; });
  c.events(board);
  const BoardSnapshot snapshot = board.TakeSnapshot();
  std::vector<std::string> tiles;
  for (const TileView& t : snapshot.tiles) tiles.push_back(DescribeTile(t));
  EXPECT_EQ(tiles, c.tiles);
  EXPECT_EQ(snapshot.totals, c.totals);
  std::vector<std::string> announced;
  for (const Announcement& a : snapshot.announcements) announced.push_back(a.location + (a.passed ? " pass" : " fail"));
  EXPECT_EQ(announced, c.announced);
  for (const TileView& t : snapshot.tiles) EXPECT_FALSE(t.state == TileState::Failed && NextStep(t).empty());
  // Told once for the whole batch, and again only after a snapshot.
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(board.TakeSnapshot().announcements.empty());
  board.MachineLeft(At(99, "9-9", ""));
  EXPECT_EQ(told, 2);
}

// The tile of a failed update says where its recording was kept.
TEST(StationBoardRecordingTest, AFinishedTileNamesItsRecording) {
  StationBoard board;
  board.MachineArrived(At(1, "1-1", "R"));
  board.UpdateStarted(At(1, "1-1", "R"));
  MachineOutcome outcome = FailedWith(FailureCause::NoReply);
  outcome.recording = "/rec/1-1.vrec.gz";
  board.UpdateFinished(At(1, "1-1", "R"), outcome);
  const BoardSnapshot snapshot = board.TakeSnapshot();
  ASSERT_EQ(snapshot.tiles.size(), 1u);
  EXPECT_EQ(snapshot.tiles[0].recording, "/rec/1-1.vrec.gz");
  EXPECT_EQ(snapshot.tiles[0].keyword, "no_reply");
}

INSTANTIATE_TEST_SUITE_P(
    Events, StationBoardTest,
    ::testing::Values(
        BoardCase{"left_alone",
                  [](StationBoard& b) {
                    b.MachineArrived(At(1, "1-1", "S1"));
                    b.MachineSkipped(At(1, "1-1", "S1"), SkipReason::AlreadyDone, "it has this image");
                    b.MachineArrived(At(2, "1-2", "S1"));
                    b.MachineSkipped(At(2, "1-2", "S1"), SkipReason::SerialInUse, "1-1 has it");
                  },
                  {"1-1, serial S1, already done: it has this image", "1-2, serial S1, refused: 1-1 has it"},
                  BoardTotals{0, 0, 1, 1, 0},
                  {}},
        // The old machine's update ends only after a new one took its port:
        // counted and announced, but the new machine's tile stays as it is.
        BoardCase{"pulled_mid_update_and_replaced_before_its_end",
                  [](StationBoard& b) {
                    b.MachineArrived(At(1, "1-1", "A"));
                    b.MachineWaiting(At(1, "1-1", "A"), 0);
                    b.UpdateStarted(At(1, "1-1", "A"));
                    b.Progress(At(1, "1-1", "A"), 300);
                    b.MachineLeft(At(1, "1-1", "A"));
                    b.MachineArrived(At(2, "1-1", "B"));
                    b.UpdateFinished(At(1, "1-1", "A"), FailedWith(FailureCause::Disconnected));
                  },
                  {"1-1, serial B, waiting"},
                  BoardTotals{0, 1, 0, 0, 0},
                  {"1-1 fail"}},
        BoardCase{"pulled_after_its_verdict_keeps_it",
                  [](StationBoard& b) {
                    b.MachineArrived(At(1, "1-3", ""));
                    b.UpdateStarted(At(1, "1-3", ""));
                    b.UpdateFinished(At(1, "1-3", ""), FailedWith(FailureCause::NoReply));
                    b.MachineLeft(At(1, "1-3", ""));
                    b.MachineArrived(At(2, "1-4", "C"));
                    b.UpdateStarted(At(2, "1-4", "C"));
                    b.Progress(At(2, "1-4", "C"), 1000);
                  },
                  {"1-3, failed: no reply to pack 4 after 0 reads, unplugged, plug in again to retry",
                   "1-4, serial C, updating, 50 %"},
                  BoardTotals{0, 1, 0, 0, 1},
                  {"1-3 fail"}},
        // A stop the operator asked for is no verdict to announce.
        BoardCase{"stopped_by_the_operator",
                  [](StationBoard& b) {
                    b.MachineArrived(At(1, "1-1", "D"));
                    b.UpdateStarted(At(1, "1-1", "D"));
                    b.UpdateFinished(At(1, "1-1", "D"), FailedWith(FailureCause::Interrupted));
                    b.MachineArrived(At(2, "1-2", "E"));
                    b.UpdateStarted(At(2, "1-2", "E"));
                    b.UpdateFinished(At(2, "1-2", "E"), MachineOutcome{true, std::nullopt, {}, {}});
                  },
                  {"1-1, serial D, failed: interrupted at pack 4, unplug and plug in again to retry",
                   "1-2, serial E, passed"},
                  BoardTotals{1, 1, 0, 0, 0},
                  {"1-2 pass"}},
        // Each machine counts once, by its last word: a serial that failed and
        // then passed elsewhere is one pass; a refused machine later
        // updated is no refusal; a pulled PASS stays a PASS.
        BoardCase{"each_machine_counts_by_its_last_outcome",
                  [](StationBoard& b) {
                    b.MachineArrived(At(1, "1-1", "F"));
                    b.UpdateStarted(At(1, "1-1", "F"));
                    b.MachineArrived(At(2, "1-2", "F"));
                    b.MachineSkipped(At(2, "1-2", "F"), SkipReason::SerialInUse, "1-1 has it");
                    b.UpdateFinished(At(1, "1-1", "F"), FailedWith(FailureCause::NoReply));
                    b.MachineWaiting(At(2, "1-2", "F"), 0);
                    b.UpdateStarted(At(2, "1-2", "F"));
                    b.UpdateFinished(At(2, "1-2", "F"), MachineOutcome{true, std::nullopt, {}, {}});
                    b.MachineLeft(At(2, "1-2", "F"));
                    // The update of a pulled machine that fails after its later one passed.
                    b.MachineArrived(At(5, "1-5", "G"));
                    b.UpdateStarted(At(5, "1-5", "G"));
                    b.MachineLeft(At(5, "1-5", "G"));
                    b.MachineArrived(At(6, "1-6", "G"));
                    b.UpdateStarted(At(6, "1-6", "G"));
                    b.UpdateFinished(At(6, "1-6", "G"), MachineOutcome{true, std::nullopt, {}, {}});
                    b.UpdateFinished(At(5, "1-5", "G"), FailedWith(FailureCause::Disconnected));
                    b.MachineArrived(At(3, "1-3", ""));
                    b.UpdateStarted(At(3, "1-3", ""));
                    b.UpdateFinished(At(3, "1-3", ""), FailedWith(FailureCause::NoReply));
                    b.MachineArrived(At(4, "1-3", ""));
                    b.UpdateStarted(At(4, "1-3", ""));
                    b.UpdateFinished(At(4, "1-3", ""), MachineOutcome{true, std::nullopt, {}, {}});
                  },
                  {"1-1, serial F, failed: no reply to pack 4 after 0 reads, unplug and plug in again to retry",
                   "1-2, serial F, passed, unplugged",
                   "1-5, serial G, failed: the machine disconnected at pack 4, unplugged, plug in again to retry",
                   "1-6, serial G, passed", "1-3, passed"},
                  BoardTotals{3, 0, 0, 0, 0},
                  {"1-1 fail", "1-2 pass", "1-6 pass", "1-5 fail", "1-3 fail", "1-3 pass"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::station
