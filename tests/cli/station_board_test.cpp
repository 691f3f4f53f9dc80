// The station's board: what a row says through a machine's life, what fits
// on a small terminal, and how a drawing replaces the one before.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "cli/station_board.h"

namespace varnholt::cli {
namespace {

using namespace std::chrono_literals;

// Builds a machine as the station would report it. The number tells one plug-in from the next: the
// replug case below uses 1 and then 2 for the same place and serial.
station::StationMachine Machine(std::uint64_t number, const std::string& location, const std::string& serial) {
  station::StationMachine m;
  m.number = number;
  m.location = location;
  m.serial = serial;
  return m;
}

// The header test spells out these values: model and length appear whole, the SHA-256 only by its
// first 12 digits.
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
    // The added space keeps "1-3" from matching the row of "1-30", and rfind at position 0 matches
    // only at the start of the line.
    if (line.rfind(place + " ", 0) == 0) return line;
  }
  return {};
}

// Cuts place and serial off a row and returns the rest, so "1-2  A1  arrived" gives "arrived". It
// counts on a serial that is not empty and has no spaces. For a missing row each search ends in
// npos, and the result is "".
std::string StateAt(const std::vector<std::string>& lines, const std::string& place) {
  const std::string row = RowAt(lines, place);
  const std::size_t state = row.find_first_not_of(' ', row.find(' ', row.find_first_not_of(' ', place.size())));
  return state == std::string::npos ? std::string() : row.substr(state);
}

// One course of a machine's life: `steps` runs after the machine has arrived, and `state` is
// everything the row must then say after the serial, compared whole.
struct LifeRow {
  const char* name;
  std::function<void(StationBoard&, const station::StationMachine&)> steps;
  const char* state;
};

// GoogleTest calls this to print the parameter, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const LifeRow& row, std::ostream* os) { *os << row.name; }

class BoardLife : public ::testing::TestWithParam<LifeRow> {};

TEST_P(BoardLife, TheRowSaysWhereTheMachineIs) {
  StationBoard board(Image());
  const station::StationMachine m = Machine(1, "1-2", "A1");
  board.Arrived(m);
  GetParam().steps(board, m);
  // 120 columns leave room for the longest expected state, so no row is cut before the comparison.
  const std::vector<std::string> lines = board.Render({}, 0s, 120, 40);
  EXPECT_EQ(StateAt(lines, "1-2"), GetParam().state) << RowAt(lines, "1-2");
}

// An outcome that failed during transfer. Pack 23 and 100 reads are the numbers the "failed" case
// expects to find in its row.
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

INSTANTIATE_TEST_SUITE_P(
    States, BoardLife,
    ::testing::Values(
        LifeRow{"arrived", [](StationBoard&, const station::StationMachine&) {}, "arrived"},
        LifeRow{"waiting", [](StationBoard& b, const station::StationMachine& m) { b.Waiting(m); }, "waiting"},
        LifeRow{"updating",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Started(m);
                  // The bar has 20 cells: 47 * 20 / 100 is 9.4, drawn as 9 filled and 11 empty.
                  b.Percent(m, 47);
                },
                "updating  47% [#########...........]"},
        LifeRow{"passed",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Started(m);
                  b.Finished(m, station::MachineOutcome{true, std::nullopt});
                },
                "PASS"},
        LifeRow{"failed",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Started(m);
                  b.Finished(m, Failure(FailureCause::NoReply));
                },
                "FAIL no_reply  no reply to pack 23 after 100 reads"},
        LifeRow{"passed, then unplugged",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Finished(m, station::MachineOutcome{true, std::nullopt});
                  // Leaving must not wipe the result: the row keeps PASS and only gains
                  // "(unplugged)".
                  b.Left(m);
                },
                "PASS  (unplugged)"},
        LifeRow{"already done",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Skipped(m, station::SkipReason::AlreadyDone);
                },
                "already done"},
        LifeRow{"refused",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Skipped(m, station::SkipReason::SerialInUse);
                },
                "refused: serial in use"},
        // A machine plugged in where another was takes its row; what the
        // old one still reports (its update ending late) leaves it alone.
        LifeRow{"replugged at the same place",
                [](StationBoard& b, const station::StationMachine& m) {
                  b.Started(m);
                  b.Left(m);
                  // Same place and serial as before, so only the new number can show that the
                  // Finished below belongs to the earlier plug-in.
                  b.Arrived(Machine(2, "1-2", "A1"));
                  b.Finished(m, Failure(FailureCause::Disconnected));
                },
                "arrived"}),
    [](const ::testing::TestParamInfo<LifeRow>& param) {
      std::string name;
      // GoogleTest takes only letters, digits and underscores in test names, so "passed, then
      // unplugged" becomes "passed__then_unplugged". Names must still differ after this. The cast
      // is needed because isalnum is undefined for negative values.
      for (const char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(StationBoard, HeaderShowsImageTotalsAndTime) {
  StationBoard board(Image());
  station::StationCounts counts;
  counts.passed = 3;
  counts.failed = 1;
  counts.alreadyDone = 2;
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 1:02:05.
  const std::vector<std::string> lines = board.Render(counts, 3725s, 120, 40);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "image Varnholt 7341-QT, 4096 bytes, SHA-256 9239807ea06d   elapsed 1:02:05");
  // Only the start of the totals line is checked; more may follow it.
  EXPECT_EQ(lines[1].rfind("passed 3   failed 1   already done 2", 0), 0u) << lines[1];
}

// What machines and files say cannot move the cursor, and no line reaches
// the terminal's edge (where it would wrap and throw the redraw off).
TEST(StationBoard, OutsideTextIsMadeSafeAndLinesFitTheWidth) {
  StationBoard board(Image());
  // An escape sequence, two-byte characters and more text than 30 columns can hold, all in one
  // serial.
  board.Arrived(Machine(1, "1-2", "\x1b[2J\xc3\xa9t\xc3\xa9-" + std::string(60, 'X')));
  board.Note("warning: \x1b]0;title\x07");
  for (const unsigned columns : {30u, 80u}) {
    for (const std::string& line : board.Render({}, 0s, columns, 40)) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
      std::size_t characters = 0;
      // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
      // skipped, so é counts once.
      for (const char c : line) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      EXPECT_LT(characters, columns) << line;
    }
  }
}

// Thirty places on a 12-line terminal: machines still plugged in stay on the
// board, rows of machines that left give way, and the board says how many.
TEST(StationBoard, RowsOfMachinesThatLeftGiveWayOnASmallTerminal) {
  StationBoard board(Image());
  for (std::uint64_t n = 1; n <= 30; ++n) {
    const station::StationMachine m = Machine(n, "1-" + std::to_string(n), "S" + std::to_string(n));
    board.Arrived(m);
    // Only machines 3 and 29 stay plugged in; the other 28 leave, number 30 last.
    if (n != 3 && n != 29) board.Left(m);
  }
  board.Status("waiting for machines; Ctrl-C to stop");
  const std::vector<std::string> lines = board.Render({}, 0s, 80, 12);
  EXPECT_LE(lines.size(), 12u);
  EXPECT_FALSE(RowAt(lines, "1-3").empty());
  EXPECT_FALSE(RowAt(lines, "1-29").empty());
  EXPECT_FALSE(RowAt(lines, "1-30").empty()) << "the latest of those that left";
  EXPECT_TRUE(RowAt(lines, "1-1").empty());
  std::size_t rows = 0;
  for (const std::string& line : lines) rows += line.rfind("1-", 0) == 0;
  // The hidden count is worked out from the rows drawn, so the test does not fix how many fit: 7
  // rows would call for "(23 more not shown)".
  EXPECT_NE(std::find(lines.begin(), lines.end(), "(" + std::to_string(30 - rows) + " more not shown)"), lines.end());
  EXPECT_EQ(lines.back(), "waiting for machines; Ctrl-C to stop");
}

// Runs `paint` on a painter that writes to memory and returns the exact bytes. The inner scope
// destroys the painter while its stream is still open. `text` and `size` are dependable only after
// fclose, and the buffer must be freed by the caller, hence the copy first.
std::string Painted(const std::function<void(BoardPainter&)>& paint) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  {
    BoardPainter painter(out);
    paint(painter);
  }
  std::fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(BoardPainter, DrawsAgainOverTheLastDrawingOnlyWhenItChanged) {
  const std::string out = Painted([](BoardPainter& p) {
    p.Begin();
    p.Paint({"a", "b", "c"});
    p.Paint({"a", "b", "c"});
    p.Paint({"a", "B"});
    p.End();
  });
  // Begin hides the cursor and End shows it again. The second, equal drawing adds no bytes. The
  // third goes up 3 lines, the height of the drawing on screen and not its own 2, and clears to
  // the end of the screen, so the old "c" does not stay behind.
  EXPECT_EQ(out, "\x1b[?25l" "a\nb\nc\n" "\r\x1b[3A\x1b[J" "a\nB\n" "\x1b[?25h");
}

}  // namespace
}  // namespace varnholt::cli
