// The station's live board on a terminal: one row per place on the bus, the
// totals, the image and the time, drawn again in place as things change.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cli/image_summary.h"
#include "station/station_observer.h"

namespace varnholt::cli {

enum class BoardState { Arrived, Waiting, Updating, Passed, Failed, AlreadyDone, Refused };

struct BoardRow {
  std::uint64_t number = 0;  // the station's number of the machine now in the row
  std::string location;
  std::string serial;
  BoardState state = BoardState::Arrived;
  unsigned percent = 0;
  std::string reason;    // the failure's keyword
  std::string sentence;  // the cause, for people
  bool present = true;   // false once the machine has left
};

// Fed from the station's threads, drawn from the command's own; each call
// takes the board's lock. A machine that arrives where another was takes its
// row, so the board holds one row per place however long the station runs.
class StationBoard {
 public:
  explicit StationBoard(ImageSummary image);

  void Arrived(const station::StationMachine& m);
  void Left(const station::StationMachine& m);
  void Skipped(const station::StationMachine& m, station::SkipReason reason);
  void Waiting(const station::StationMachine& m);
  void Started(const station::StationMachine& m);
  void Percent(const station::StationMachine& m, unsigned percent);
  void Finished(const station::StationMachine& m, const station::MachineOutcome& outcome);
  // A line under the table; the last few are kept.
  void Note(const std::string& text);
  // What the station does now, the board's last line; empty for none.
  void Status(const std::string& text);

  // The board as lines, none wider than `columns` characters, at most `rows`
  // lines (when rows fall off, the ones whose machines left go first).
  std::vector<std::string> Render(const station::StationCounts& counts, std::chrono::seconds elapsed,
                                  unsigned columns, unsigned rows) const;

 private:
  BoardRow* RowOf(const station::StationMachine& m);

  const ImageSummary m_image;
  mutable std::mutex m_lock;
  std::vector<BoardRow> m_rows;  // in order of each place's first arrival
  std::deque<std::string> m_notes;
  std::string m_status;
};

// "updating  47%", "FAIL no_reply", ...: a row's state as the board shows it.
std::string BoardStateText(const BoardRow& row);

// Draws a board again in place: moves back over the lines drawn before and
// writes the new ones. Only where stdout is a terminal that understands it.
class BoardPainter {
 public:
  explicit BoardPainter(std::FILE* out) : m_out(out) {}
  // Hides the cursor while the board is live.
  void Begin();
  // Draws when the lines differ from the last drawing.
  void Paint(const std::vector<std::string>& lines);
  // Leaves the last drawing on the screen, the cursor below it and visible.
  void End();

 private:
  std::FILE* m_out;
  std::vector<std::string> m_drawn;
  bool m_begun = false;
};

// True when stdout is a terminal and TERM names one that moves its cursor.
bool BoardWanted(int fd);
// The terminal's size, or 80 x 24 when it does not say.
void TerminalSize(int fd, unsigned& columns, unsigned& rows);

}  // namespace varnholt::cli
