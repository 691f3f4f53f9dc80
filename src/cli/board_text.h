// The station's live board on a terminal: the station's board (one tile per
// port) as lines of text under the image, the totals and the time, drawn
// again in place as things change.
#pragma once

#include <chrono>
#include "cli/output_stream.h"
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "cli/image_summary.h"
#include "station/station_board.h"

namespace varnholt::cli {

// A tile's state as its row shows it: "updating  47% [#########...]",
// "FAIL no_reply  no reply to pack 23 after 100 reads — unplug and plug in
// again to retry", ... When that is wider than `columns`, the reason is cut
// (with "…") so that what to do next still shows.
std::string RowStateText(const station::TileView& tile,
                         std::size_t columns = std::numeric_limits<std::size_t>::max());

// The lines around the tiles: the image above, notes and what the station
// does now below. Notes come from the station's threads, so each call takes
// the lock.
class BoardText {
 public:
  explicit BoardText(ImageSummary image) : m_image(std::move(image)) {}

  // A line under the table; the last few are kept.
  void Note(const std::string& text);
  // What the station does now, the board's last line; empty for none.
  void Status(const std::string& text);
  // The limits the batch runs under ("each update at most 30 s"), on the
  // image's line for as long as the board lives; empty for none.
  void Limits(const std::string& text);

  // The board as lines, none wider than `columns` - 1 terminal columns (a
  // longer one is cut with "…"), at most `rows` lines: when rows fall off,
  // those of machines that left go first, then the oldest, and a line says
  // how many are not shown.
  std::vector<std::string> Render(const station::BoardSnapshot& board, std::chrono::seconds elapsed,
                                  unsigned columns, unsigned rows) const;

 private:
  const ImageSummary m_image;
  mutable std::mutex m_lock;
  std::deque<std::string> m_notes;
  std::string m_status;
  std::string m_limits;
};

// Draws a board again in place: moves back over the lines drawn before and
// writes the new ones. Only where stdout is a terminal that understands it.
class BoardPainter {
 public:
  explicit BoardPainter(OutputStream* out) : m_out(out) {}
  // Hides the cursor while the board is live.
  void Begin();
  // Draws when the lines differ from the last drawing, or when the terminal,
  // now `columns` wide, became narrower than a line drawn before.
  void Paint(const std::vector<std::string>& lines, unsigned columns);
  // Leaves the last drawing on the screen, the cursor below it and visible.
  void End();

 private:
  OutputStream* m_out;
  std::vector<std::string> m_drawn;
  unsigned m_columns = 0;  // the terminal's width at the last drawing
  bool m_begun = false;
};

// stdout's terminal size, or 80 x 24 where it does not say.
void BoardSize(unsigned& columns, unsigned& rows);

}  // namespace varnholt::cli
