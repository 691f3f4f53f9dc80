// The station's board as text: what a row says through a machine's life,
// what fits on a small terminal, and how a drawing replaces the one before.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "cli/board_text.h"
#include "sequencer/operator_view.h"
#include "text/text_columns.h"

namespace varnholt::cli {
namespace {

using namespace std::chrono_literals;

station::StationMachine Machine(std::uint64_t number, const std::string& location, const std::string& serial) {
  station::StationMachine m;
  m.number = number;
  m.location = location;
  m.serial = serial;
  return m;
}

ImageSummary Image() {
  ImageSummary image;
  image.length = 4096;
  image.model = "Varnholt 7341-QT";
  image.sha256 = "9239807ea06d5b3112436b4e659d8c11ba6e7c038eaf803f0515e87f7032169a";
  return image;
}

// The row that starts with `place` in a drawing, or "".
std::string RowAt(const std::vector<std::string>& lines, const std::string& place) {
  for (const std::string& line : lines) {
    if (line.rfind(place + " ", 0) == 0) return line;
  }
  return {};
}

std::string StateAt(const std::vector<std::string>& lines, const std::string& place) {
  const std::string row = RowAt(lines, place);
  const std::size_t state = row.find_first_not_of(' ', row.find(' ', row.find_first_not_of(' ', place.size())));
  return state == std::string::npos ? std::string() : row.substr(state);
}

struct LifeRow {
  const char* name;
  std::function<void(station::StationBoard&, const station::StationMachine&)> steps;
  const char* state;
};

void PrintTo(const LifeRow& row, std::ostream* os) { *os << row.name; }

class BoardLife : public ::testing::TestWithParam<LifeRow> {};

TEST_P(BoardLife, TheRowSaysWhereTheMachineIs) {
  station::StationBoard board;
  const station::StationMachine m = Machine(1, "1-2", "A1");
  board.MachineArrived(m);
  GetParam().steps(board, m);
  const std::vector<std::string> lines = BoardText(Image()).Render(board.TakeSnapshot(), 0s, 120, 40);
  EXPECT_EQ(StateAt(lines, "1-2"), GetParam().state) << RowAt(lines, "1-2");
}

station::MachineOutcome Failure(FailureCause cause) {
  station::MachineOutcome outcome;
  FailureReason reason;
  reason.phase = UpdatePhase::Transfer;
  reason.cause = cause;
  reason.pack = 23;
  reason.reads = 100;
  outcome.failure = reason;
  return outcome;
}

using Board = station::StationBoard;
using Machine_ = station::StationMachine;

INSTANTIATE_TEST_SUITE_P(
    States, BoardLife,
    ::testing::Values(
        LifeRow{"waiting", [](Board& b, const Machine_& m) { b.MachineWaiting(m, 2); }, "waiting"},
        LifeRow{"updating",
                [](Board& b, const Machine_& m) {
                  b.UpdateStarted(m);
                  b.Progress(m, PROGRESS_MAX * 47 / 100);
                },
                "updating  47% [#########...........]"},
        LifeRow{"passed",
                [](Board& b, const Machine_& m) {
                  b.UpdateStarted(m);
                  b.UpdateFinished(m, station::MachineOutcome{true, std::nullopt, {}, {}});
                },
                "PASS"},
        LifeRow{"failed",
                [](Board& b, const Machine_& m) {
                  b.UpdateStarted(m);
                  b.UpdateFinished(m, Failure(FailureCause::NoReply));
                },
                "FAIL no_reply  no reply to pack 23 after 100 reads \xe2\x80\x94 unplug and plug in again to retry"},
        LifeRow{"failed, then unplugged",
                [](Board& b, const Machine_& m) {
                  b.UpdateStarted(m);
                  b.UpdateFinished(m, Failure(FailureCause::NoReply));
                  b.MachineLeft(m);
                },
                "FAIL no_reply (unplugged)  no reply to pack 23 after 100 reads \xe2\x80\x94 plug in again to retry"},
        LifeRow{"already done",
                [](Board& b, const Machine_& m) {
                  b.MachineSkipped(m, station::SkipReason::AlreadyDone, "A1 already has this image");
                },
                "already done  A1 already has this image"},
        LifeRow{"refused",
                [](Board& b, const Machine_& m) {
                  b.MachineSkipped(m, station::SkipReason::SerialInUse, "A1 is being updated at 1-3");
                },
                "refused  A1 is being updated at 1-3"},
        LifeRow{"not updated",
                [](Board& b, const Machine_& m) {
                  b.MachineWaiting(m, 0);
                  b.MachineSkipped(m, station::SkipReason::Stopped, "stopped before its turn");
                },
                "not updated  stopped before its turn"},
        // Outside text on a row cannot drive the terminal.
        LifeRow{"a reason with escapes",
                [](Board& b, const Machine_& m) {
                  b.MachineSkipped(m, station::SkipReason::SerialInUse, "\x1b[2Jgone\x07");
                },
                "refused  ?[2Jgone?"}),
    [](const ::testing::TestParamInfo<LifeRow>& param) {
      std::string name;
      for (const char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(BoardText, HeaderShowsImageTotalsAndTime) {
  station::BoardSnapshot board;
  board.totals.passed = 3;
  board.totals.failed = 1;
  board.totals.alreadyDone = 2;
  const std::vector<std::string> lines = BoardText(Image()).Render(board, 3725s, 120, 40);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "image Varnholt 7341-QT, 4096 bytes, SHA-256 9239807ea06d   elapsed 1:02:05");
  EXPECT_EQ(lines[1].rfind("passed 3   failed 1   already done 2", 0), 0u) << lines[1];

  // A limit stays on the image's line whatever the status line says.
  BoardText limited(Image());
  limited.Limits("each update at most 30 s");
  limited.Status("no new machines are started");
  EXPECT_EQ(limited.Render(board, 5s, 120, 40)[0],
            "image Varnholt 7341-QT, 4096 bytes, SHA-256 9239807ea06d   elapsed 0:00:05   each update at most 30 s");
}

// What machines and files say cannot move the cursor, and no line reaches
// the terminal's edge (where it would wrap and throw the redraw off).
TEST(BoardText, OutsideTextIsMadeSafeAndLinesFitTheWidth) {
  station::StationBoard board;
  board.MachineArrived(Machine(1, "1-2", "\x1b[2J\xc3\xa9t\xc3\xa9-" + std::string(60, 'X')));
  BoardText text(Image());
  text.Note("warning: \x1b]0;title\x07");
  const station::BoardSnapshot snapshot = board.TakeSnapshot();
  for (const unsigned columns : {30u, 80u}) {
    for (const std::string& line : text.Render(snapshot, 0s, columns, 40)) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
      EXPECT_LT(TextColumns(line), columns) << line;
    }
  }
}

// Rows line up by columns, whatever a serial is made of, and a serial never
// runs into the state: its column keeps a gap, and one too long for it says so.
TEST(BoardText, TheStateStartsInOneColumnOnEveryRow) {
  const std::string ellipsis = "\xe2\x80\xa6";
  const std::vector<std::pair<std::string, std::string>> serials{
      {"A1", "A1"},
      {"SN-000000000000000000524", "SN-000000000000000000524"},  // 24 characters: whole
      {"SN-000000000000000000000000524", "SN-00000000000000000000" + ellipsis},  // 30: cut to 24 columns
      // Wide characters take two columns each, combining marks none.
      {"\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f-7", "\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f-7"},
      {"Ze\xcc\x81ro-5", "Ze\xcc\x81ro-5"},
  };
  station::StationBoard board;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const station::StationMachine m = Machine(i + 1, "1-" + std::to_string(i + 1), serials[i].first);
    board.MachineArrived(m);
    board.UpdateStarted(m);
    board.UpdateFinished(m, Failure(FailureCause::NoReply));
  }
  const std::vector<std::string> lines = BoardText(Image()).Render(board.TakeSnapshot(), 0s, 200, 40);
  std::size_t stateColumn = 0;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const std::string row = RowAt(lines, "1-" + std::to_string(i + 1));
    const std::size_t state = row.find("FAIL no_reply");
    ASSERT_NE(state, std::string::npos) << row;
    const std::string before = row.substr(0, state);
    EXPECT_EQ(before.substr(0, 8), PadColumns("1-" + std::to_string(i + 1), 8));
    EXPECT_EQ(before.substr(8, serials[i].second.size()), serials[i].second) << row;
    EXPECT_EQ(before.substr(before.size() - 2), "  ") << "a gap before the state: " << row;
    if (i == 0) stateColumn = TextColumns(before);
    EXPECT_EQ(TextColumns(before), stateColumn) << row;
  }
  EXPECT_EQ(stateColumn, 8u + 26u);
}

// A line longer than the terminal is cut with a mark in its last column,
// never silently; a short one is left alone.
TEST(BoardText, ALineCutAtTheEdgeEndsWithAMark) {
  station::StationBoard board;
  const station::StationMachine m = Machine(1, "1-2", "A1");
  board.MachineArrived(m);
  board.MachineSkipped(m, station::SkipReason::SerialInUse, "A1 is being updated at 1-3, which started 2 minutes ago");
  const station::BoardSnapshot snapshot = board.TakeSnapshot();
  const std::string full = RowAt(BoardText(Image()).Render(snapshot, 0s, 200, 40), "1-2");
  ASSERT_EQ(full.substr(full.size() - 3), "ago");
  for (const unsigned columns : {40u, 70u}) {
    const std::string cut = RowAt(BoardText(Image()).Render(snapshot, 0s, columns, 40), "1-2");
    EXPECT_EQ(TextColumns(cut), columns - 1) << cut;
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xe2\x80\xa6") << cut;
    EXPECT_EQ(cut.substr(0, cut.size() - 3), full.substr(0, cut.size() - 3));
  }
  EXPECT_EQ(RowAt(BoardText(Image()).Render(snapshot, 0s, static_cast<unsigned>(full.size()) + 1, 40), "1-2"), full);
}

// On a terminal too narrow for a whole FAIL row, the reason is cut, with
// its mark, so that what to do next still shows.
TEST(BoardText, AFailedRowKeepsItsNextStepOnANarrowTerminal) {
  station::StationBoard board;
  const station::StationMachine m = Machine(1, "1-2", "A1");
  board.MachineArrived(m);
  board.UpdateStarted(m);
  board.UpdateFinished(m, Failure(FailureCause::NoReply));
  const station::BoardSnapshot snapshot = board.TakeSnapshot();
  const std::string step = " \xe2\x80\x94 unplug and plug in again to retry";
  for (const unsigned columns : {70u, 80u}) {
    const std::string row = RowAt(BoardText(Image()).Render(snapshot, 0s, columns, 40), "1-2");
    EXPECT_EQ(TextColumns(row), columns - 1) << row;
    ASSERT_GE(row.size(), step.size());
    EXPECT_EQ(row.substr(row.size() - step.size()), step) << row;
    EXPECT_EQ(row.find("FAIL no_reply  n"), 16u) << row;
    EXPECT_NE(row.find("\xe2\x80\xa6" + step), std::string::npos) << "the reason says it was cut: " << row;
  }
}

std::string Painted(const std::function<void(BoardPainter&)>& paint) {
  StringStream out;
  {
    BoardPainter painter(&out);
    paint(painter);
  }
  return out.Text();
}

TEST(BoardPainter, DrawsAgainOverTheLastDrawingOnlyWhenItChanged) {
  const std::string out = Painted([](BoardPainter& p) {
    p.Begin();
    p.Paint({"a", "b", "c"}, 80);
    p.Paint({"a", "b", "c"}, 80);
    p.Paint({"a", "B"}, 80);
    p.End();
  });
  EXPECT_EQ(out, "\x1b[?25l" "a\nb\nc\n" "\r\x1b[3A\x1b[J" "a\nB\n" "\x1b[?25h");
}

// A terminal whose width changes between drawings. A drawing that fits the
// terminal is drawn over in place; once the terminal is narrower than a line
// drawn before (which it may have re-wrapped onto more rows, or cut), the
// screen is cleared and the board drawn from the top, so no old line stays
// above it.
struct Drawing {
  std::vector<std::string> lines;
  unsigned columns;
};

struct WidthRow {
  const char* name;
  std::vector<Drawing> drawings;
  std::string out;
};

void PrintTo(const WidthRow& row, std::ostream* os) { *os << row.name; }

class PainterWidths : public ::testing::TestWithParam<WidthRow> {};

TEST_P(PainterWidths, NoOldLineStaysAboveTheBoard) {
  const std::string out = Painted([](BoardPainter& p) {
    for (const Drawing& d : GetParam().drawings) p.Paint(d.lines, d.columns);
  });
  EXPECT_EQ(out, GetParam().out);
}

const std::string TOTALS = "passed 1   failed 0   already done 0";  // 36 columns
const std::string TOTALS_CUT = "passed 1   failed 0 \xe2\x80\xa6";
const std::string WIDE = "\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f\xe4\xba\x8c\xe5\x8f\xb7";  // 5 characters, 10 columns
constexpr char MOVE_UP_2[] = "\r\x1b[2A\x1b[J";
constexpr char CLEAR[] = "\x1b[H\x1b[2J";

INSTANTIATE_TEST_SUITE_P(
    Terminal, PainterWidths,
    ::testing::Values(
        WidthRow{"same_width", {{{TOTALS, "1-1 PASS"}, 80}, {{TOTALS, "1-2 PASS"}, 80}},
                 TOTALS + "\n1-1 PASS\n" + MOVE_UP_2 + TOTALS + "\n1-2 PASS\n"},
        WidthRow{"wider", {{{TOTALS, "1-1 PASS"}, 40}, {{TOTALS, "1-2 PASS"}, 120}},
                 TOTALS + "\n1-1 PASS\n" + MOVE_UP_2 + TOTALS + "\n1-2 PASS\n"},
        WidthRow{"narrower_and_every_line_still_fits", {{{TOTALS, "1-1 PASS"}, 80}, {{TOTALS, "1-2 PASS"}, 37}},
                 TOTALS + "\n1-1 PASS\n" + MOVE_UP_2 + TOTALS + "\n1-2 PASS\n"},
        WidthRow{"narrower_than_the_totals", {{{TOTALS, "1-1 PASS"}, 80}, {{TOTALS_CUT, "1-1 PASS"}, 22}},
                 TOTALS + "\n1-1 PASS\n" + CLEAR + TOTALS_CUT + "\n1-1 PASS\n"},
        // Columns, not characters: five wide characters no longer fit in 9.
        WidthRow{"narrower_than_wide_characters", {{{WIDE, "1-1 PASS"}, 80}, {{"x", "1-1 PASS"}, 9}},
                 WIDE + "\n1-1 PASS\n" + CLEAR + "x\n1-1 PASS\n"},
        // The same lines after the terminal narrowed past them: drawn again all the same.
        WidthRow{"narrower_with_the_same_lines", {{{TOTALS, "1-1 PASS"}, 80}, {{TOTALS, "1-1 PASS"}, 20}},
                 TOTALS + "\n1-1 PASS\n" + CLEAR + TOTALS + "\n1-1 PASS\n"},
        // Lines measured for a wider terminal than the one they reached
        // wrapped as they were drawn; the next drawing does not trust them.
        WidthRow{"drawn_wider_than_the_terminal", {{{TOTALS, "1-1 PASS"}, 20}, {{"x", "1-1 PASS"}, 20}},
                 TOTALS + "\n1-1 PASS\n" + CLEAR + "x\n1-1 PASS\n"},
        // After a clear the board is drawn over in place again.
        WidthRow{"in_place_again_after_a_clear",
                 {{{TOTALS, "1-1 PASS"}, 80}, {{"x", "1-1 PASS"}, 20}, {{"y", "1-1 PASS"}, 20}},
                 TOTALS + "\n1-1 PASS\n" + CLEAR + "x\n1-1 PASS\n" + MOVE_UP_2 + "y\n1-1 PASS\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A machine played back is never taken for hardware: its place says so on
// the board and in the sentence a screen reader says; a real one's does not.
TEST(BoardEmulated, ThePlaceSaysEmulatedOnlyForAMachinePlayedBack) {
  station::StationBoard board;
  station::StationMachine played = Machine(2, "1-2", "A2");
  played.emulated = true;
  board.MachineArrived(Machine(1, "1-1", "A1"));
  board.MachineArrived(played);
  const station::BoardSnapshot snapshot = board.TakeSnapshot();
  const std::vector<std::string> lines = BoardText(Image()).Render(snapshot, 0s, 120, 40);

  EXPECT_EQ(StateAt(lines, "1-1"), "waiting") << RowAt(lines, "1-1");
  EXPECT_EQ(StateAt(lines, "1-2 (emulated)"), "waiting") << RowAt(lines, "1-2 (emulated)");
  ASSERT_EQ(snapshot.tiles.size(), 2u);
  EXPECT_EQ(station::DescribeTile(snapshot.tiles[0]), "1-1, serial A1, waiting");
  EXPECT_EQ(station::DescribeTile(snapshot.tiles[1]), "1-2 (emulated), serial A2, waiting");
}

}  // namespace
}  // namespace varnholt::cli
