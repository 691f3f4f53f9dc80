// The station's live board: the model the station's threads feed, and the
// painter that draws it again in place.
#include "cli/station_board.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sequencer/update_report.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

constexpr std::size_t NOTES_KEPT = 3;
constexpr unsigned BAR_WIDTH = 20;
constexpr std::size_t LOCATION_MIN = 8;
constexpr std::size_t SERIAL_MIN = 8;
constexpr std::size_t SERIAL_MAX = 24;
constexpr std::size_t SHA256_SHOWN = 12;
constexpr unsigned DEFAULT_COLUMNS = 80;
constexpr unsigned DEFAULT_ROWS = 24;

// Characters, not bytes: every text here is UTF-8 and one character wide
// enough for a board.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is two bytes but adds
  // one.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string Cut(const std::string& s, std::size_t width) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The count is compared at the first byte of each character, so the cut falls before character
    // number width + 1 and never inside one. "abcd" cut to 2 gives "ab"; shorter text comes back
    // whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == width) return s.substr(0, i);
  }
  return s;
}

std::string Pad(const std::string& s, std::size_t width) {
  // Cutting first keeps the subtraction below from wrapping round when the text is wider than the
  // column.
  const std::string cut = Cut(s, width);
  return cut + std::string(width - Width(cut), ' ');
}

std::string Clock(std::chrono::seconds elapsed) {
  const long long s = elapsed.count();
  char text[32];
  // Hours are not folded into days: 3725 seconds give 1:02:05, and 90000 give 25:00:00.
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::string BoardStateText(const BoardRow& row) {
  std::string text;
  switch (row.state) {
    case BoardState::Arrived: text = "arrived"; break;
    case BoardState::Waiting: text = "waiting"; break;
    case BoardState::Updating: {
      // The cap keeps BAR_WIDTH - filled from going below zero, which would wrap as unsigned. The
      // division rounds down, so 45 percent fills 9 of 20 places, and 99 fills 19: the bar is full
      // only at 100.
      const unsigned percent = std::min(row.percent, 100u);
      const unsigned filled = percent * BAR_WIDTH / 100;
      char head[16];
      std::snprintf(head, sizeof head, "updating %3u%% ", percent);
      text = head + std::string("[") + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "]";
      break;
    }
    case BoardState::Passed: text = "PASS"; break;
    case BoardState::Failed: text = "FAIL " + row.reason + "  " + row.sentence; break;
    case BoardState::AlreadyDone: text = "already done"; break;
    case BoardState::Refused: text = "refused: serial in use"; break;
  }
  // Added to whatever state the row has, so a result stays readable after its machine has been
  // unplugged.
  if (!row.present) text += "  (unplugged)";
  return text;
}

StationBoard::StationBoard(ImageSummary image) : m_image(std::move(image)) {}

// Takes no lock itself: callers hold m_lock and use the pointer only while they do. The number
// must match as well as the place, so a late report about an earlier machine does not touch the
// row of the one now plugged in there. Callers ignore a null result.
BoardRow* StationBoard::RowOf(const station::StationMachine& m) {
  for (BoardRow& row : m_rows) {
    if (row.location == m.location) return row.number == m.number ? &row : nullptr;
  }
  return nullptr;
}

void StationBoard::Arrived(const station::StationMachine& m) {
  std::lock_guard lock(m_lock);
  BoardRow fresh;
  fresh.number = m.number;
  fresh.location = ForTerminal(m.location);
  fresh.serial = ForTerminal(m.serial);
  for (BoardRow& row : m_rows) {
    if (row.location == fresh.location) {
      // A new arrival at a known place takes over that line of the board. The whole row is
      // replaced, so the earlier machine's result, percentage and unplugged mark go with it.
      row = fresh;
      return;
    }
  }
  m_rows.push_back(fresh);
}

void StationBoard::Left(const station::StationMachine& m) {
  std::lock_guard lock(m_lock);
  if (BoardRow* row = RowOf(m)) row->present = false;
}

void StationBoard::Skipped(const station::StationMachine& m, station::SkipReason reason) {
  std::lock_guard lock(m_lock);
  if (BoardRow* row = RowOf(m))
    row->state = reason == station::SkipReason::AlreadyDone ? BoardState::AlreadyDone : BoardState::Refused;
}

void StationBoard::Waiting(const station::StationMachine& m) {
  std::lock_guard lock(m_lock);
  if (BoardRow* row = RowOf(m)) row->state = BoardState::Waiting;
}

void StationBoard::Started(const station::StationMachine& m) {
  std::lock_guard lock(m_lock);
  if (BoardRow* row = RowOf(m)) {
    row->state = BoardState::Updating;
    // Cleared so that a repeated update does not begin with the percentage of the last one.
    row->percent = 0;
  }
}

void StationBoard::Percent(const station::StationMachine& m, unsigned percent) {
  std::lock_guard lock(m_lock);
  if (BoardRow* row = RowOf(m)) row->percent = percent;
}

void StationBoard::Finished(const station::StationMachine& m, const station::MachineOutcome& outcome) {
  std::lock_guard lock(m_lock);
  BoardRow* row = RowOf(m);
  if (!row) return;
  row->state = outcome.passed ? BoardState::Passed : BoardState::Failed;
  // The keyword and sentence are stored as text now, so drawing needs nothing from the outcome
  // later.
  if (outcome.failure) {
    row->reason = CauseKeyword(outcome.failure->cause);
    row->sentence = ForTerminal(DescribeCause(*outcome.failure));
  }
}

void StationBoard::Note(const std::string& text) {
  std::lock_guard lock(m_lock);
  m_notes.push_back(ForTerminal(text));
  // One note comes in per call, so removing one is enough to hold the limit; the oldest goes.
  if (m_notes.size() > NOTES_KEPT) m_notes.pop_front();
}

void StationBoard::Status(const std::string& text) {
  std::lock_guard lock(m_lock);
  m_status = ForTerminal(text);
}

std::vector<std::string> StationBoard::Render(const station::StationCounts& c, std::chrono::seconds elapsed,
                                              unsigned columns, unsigned rows) const {
  // Held for the whole drawing, as the rows are read several times and shown points into them.
  std::lock_guard lock(m_lock);
  std::vector<std::string> lines;
  lines.push_back("image " + ForTerminal(m_image.model) + ", " + std::to_string(m_image.length) + " bytes, SHA-256 " +
                  m_image.sha256.substr(0, SHA256_SHOWN) + "   elapsed " + Clock(elapsed));
  lines.push_back("passed " + std::to_string(c.passed) + "   failed " + std::to_string(c.failed) +
                  "   already done " + std::to_string(c.alreadyDone) + "   refused " + std::to_string(c.refused) +
                  "   updating " + std::to_string(c.updating) + "   waiting " + std::to_string(c.waiting));
  lines.emplace_back();

  std::size_t locationWidth = LOCATION_MIN;
  std::size_t serialWidth = SERIAL_MIN;
  for (const BoardRow& row : m_rows) {
    locationWidth = std::max(locationWidth, Width(row.location) + 2);
    // Two columns are added as a gap, but the total stops at SERIAL_MAX, and Pad cuts what is
    // longer. A serial of 10 characters gets a column of 12; one of 30 is cut to 24.
    serialWidth = std::max(serialWidth, std::min(Width(row.serial) + 2, SERIAL_MAX));
  }
  const auto rowLine = [&](const std::string& location, const std::string& serial, const std::string& state) {
    return Pad(location, locationWidth) + Pad(serial, serialWidth) + state;
  };
  lines.push_back(rowLine("PLACE", "SERIAL", "STATE"));

  // What fits between the header and the notes.
  const std::size_t below = m_notes.size() + (m_status.empty() ? 0 : 1);
  // Counts the four lines pushed so far, the notes and status, and the blank line that sets those
  // apart. Keep it in step with the lines pushed below.
  const std::size_t fixed = lines.size() + below + (below > 0 ? 1 : 0);
  // Never less than one, which also keeps the unsigned subtraction from wrapping. With 24 rows,
  // three notes and a status, fixed is 9 and room is 15.
  const std::size_t room = rows > fixed + 1 ? rows - fixed : 1;
  // Rows whose machines left give way first, oldest first; then the oldest.
  std::vector<bool> dropped(m_rows.size(), false);
  std::size_t hidden = 0;
  if (m_rows.size() > room) {
    // With room for 15 and 20 machines, 6 are dropped: 14 rows and the line with the count make
    // 15. With room for one, every machine is hidden and only the count is left.
    const std::size_t toDrop = m_rows.size() - (room - 1);  // one line says how many are hidden
    // The first pass drops only unplugged rows; the second takes any, and does nothing if the
    // first dropped enough.
    for (const bool leftOnly : {true, false}) {
      for (std::size_t i = 0; i < m_rows.size() && hidden < toDrop; ++i) {
        if (dropped[i] || (leftOnly && m_rows[i].present)) continue;
        dropped[i] = true;
        ++hidden;
      }
    }
  }
  std::vector<const BoardRow*> shown;
  for (std::size_t i = 0; i < m_rows.size(); ++i) {
    // Dropping only marks rows, so those left keep their order on the board.
    if (!dropped[i]) shown.push_back(&m_rows[i]);
  }
  for (const BoardRow* row : shown) lines.push_back(rowLine(row->location, row->serial, BoardStateText(*row)));
  if (hidden > 0) lines.push_back("(" + std::to_string(hidden) + " more not shown)");

  if (below > 0) lines.emplace_back();
  for (const std::string& note : m_notes) lines.push_back(note);
  if (!m_status.empty()) lines.push_back(m_status);
  // One character short of the edge: a full line would wrap on some
  // terminals and throw the redraw off by a line.
  const std::size_t width = columns > 1 ? columns - 1 : 1;
  for (std::string& line : lines) line = Cut(line, width);
  return lines;
}

void BoardPainter::Begin() {
  // Hides the cursor, which would otherwise be seen jumping at each redraw. End must follow to
  // bring it back.
  std::fputs("\x1b[?25l", m_out);
  std::fflush(m_out);
  m_begun = true;
}

void BoardPainter::Paint(const std::vector<std::string>& lines) {
  // An unchanged board writes nothing, so callers may paint as often as they like.
  if (lines == m_drawn) return;
  std::string text;
  // Back to the start of the first line drawn, and clear down from there.
  if (!m_drawn.empty()) text += "\r\x1b[" + std::to_string(m_drawn.size()) + "A\x1b[J";
  for (const std::string& line : lines) text += line + "\n";
  std::fputs(text.c_str(), m_out);
  std::fflush(m_out);
  m_drawn = lines;
}

void BoardPainter::End() {
  // Without a Begin, or on a second call, there is no cursor to restore and nothing is written.
  // The last board stays on the screen.
  if (!m_begun) return;
  std::fputs("\x1b[?25h", m_out);
  std::fflush(m_out);
  m_begun = false;
}

bool BoardWanted(int fd) {
  const char* term = std::getenv("TERM");
  // The redraw needs cursor movement, so a pipe or file, an unset or empty TERM and a "dumb"
  // terminal are all turned down.
  return isatty(fd) == 1 && term && *term && std::strcmp(term, "dumb") != 0;
}

void TerminalSize(int fd, unsigned& columns, unsigned& rows) {
  winsize size{};
  // The call can succeed and still report zero for a size the terminal does not know, so each
  // dimension falls back to its default by itself.
  const bool known = ioctl(fd, TIOCGWINSZ, &size) == 0;
  columns = known && size.ws_col > 0 ? size.ws_col : DEFAULT_COLUMNS;
  rows = known && size.ws_row > 0 ? size.ws_row : DEFAULT_ROWS;
}

}  // namespace varnholt::cli
