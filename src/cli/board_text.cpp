// The station's live board as text, and the painter that draws it again in
// place.
#include "cli/board_text.h"

#include <algorithm>
#include <cstdio>

#include "cli/terminal.h"
#include "sequencer/operator_view.h"
#include "text/outside_text.h"
#include "text/text_columns.h"

namespace varnholt::cli {

namespace {

constexpr std::size_t NOTES_KEPT = 3;
constexpr unsigned BAR_WIDTH = 20;
constexpr std::size_t GAP = 2;  // spaces between two columns of the table
constexpr char REASON_GAP[] = "  ";  // between a row's state and its reason
constexpr std::size_t PLACE_MIN = 8;
constexpr std::size_t SERIAL_MIN = 8;
// A serial of 24 characters shows whole; a longer one is cut.
constexpr std::size_t SERIAL_MAX = 24 + GAP;
constexpr std::size_t SHA256_SHOWN = 12;
constexpr unsigned DEFAULT_COLUMNS = 80;
constexpr unsigned DEFAULT_ROWS = 24;

// A column's text and the spaces after it: the gap always stays, and text
// longer than the rest is cut with "…".
std::string Column(const std::string& text, std::size_t width) {
  return PadColumns(FitColumns(text, width - GAP), width);
}

std::string Clock(std::chrono::seconds elapsed) {
  const long long s = elapsed.count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::string RowStateText(const station::TileView& tile, std::size_t columns) {
  using station::TileState;
  std::string text;
  switch (tile.state) {
    case TileState::Waiting: text = "waiting"; break;
    case TileState::Updating: {
      const unsigned percent = static_cast<unsigned>(std::clamp(tile.progress, 0, PROGRESS_MAX)) * 100 / PROGRESS_MAX;
      const unsigned filled = percent * BAR_WIDTH / 100;
      char head[32];
      std::snprintf(head, sizeof head, "updating %3u%% ", percent);
      text = head + std::string("[") + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "]";
      break;
    }
    case TileState::Passed: text = "PASS"; break;
    case TileState::Failed: text = "FAIL " + tile.keyword; break;
    case TileState::AlreadyDone: text = "already done"; break;
    case TileState::Refused: text = "refused"; break;
    case TileState::NotStarted: text = "not updated"; break;
  }
  if (tile.gone) text += " (unplugged)";
  const std::string reason = tile.state != TileState::Passed ? ForTerminal(tile.reason) : std::string();
  // The recording's place is a note under the table; the row says what to do.
  const std::string next = station::NextStep(tile);
  const std::string tail = next.empty() ? std::string() : " \xe2\x80\x94 " + next;  // an em dash
  if (reason.empty()) return text + tail;
  const std::string whole = text + REASON_GAP + reason + tail;
  if (tail.empty() || TextColumns(whole) <= columns) return whole;
  // Too long: the reason is cut, with its mark, before what to do next is.
  const std::size_t fixed = TextColumns(text) + TextColumns(REASON_GAP) + TextColumns(tail);
  return text + REASON_GAP + FitColumns(reason, columns > fixed ? columns - fixed : 1) + tail;
}

void BoardText::Note(const std::string& text) {
  std::lock_guard lock(m_lock);
  m_notes.push_back(ForTerminal(text));
  if (m_notes.size() > NOTES_KEPT) m_notes.pop_front();
}

void BoardText::Status(const std::string& text) {
  std::lock_guard lock(m_lock);
  m_status = ForTerminal(text);
}

void BoardText::Limits(const std::string& text) {
  std::lock_guard lock(m_lock);
  m_limits = ForTerminal(text);
}

std::vector<std::string> BoardText::Render(const station::BoardSnapshot& board, std::chrono::seconds elapsed,
                                           unsigned columns, unsigned rows) const {
  std::lock_guard lock(m_lock);
  const std::vector<station::TileView>& tiles = board.tiles;
  const station::BoardTotals& t = board.totals;
  unsigned waiting = 0;
  for (const station::TileView& tile : tiles) waiting += tile.state == station::TileState::Waiting && !tile.gone;

  std::vector<std::string> lines;
  lines.push_back("image " + ForTerminal(m_image.model) + ", " + std::to_string(m_image.length) + " bytes, SHA-256 " +
                  m_image.sha256.substr(0, SHA256_SHOWN) + "   elapsed " + Clock(elapsed) +
                  (m_limits.empty() ? "" : "   " + m_limits));
  lines.push_back("passed " + std::to_string(t.passed) + "   failed " + std::to_string(t.failed) +
                  "   already done " + std::to_string(t.alreadyDone) + "   refused " + std::to_string(t.refused) +
                  "   updating " + std::to_string(t.updating) + "   waiting " + std::to_string(waiting));
  lines.emplace_back();

  std::vector<std::string> places;
  std::vector<std::string> serials;
  std::size_t placeWidth = PLACE_MIN;
  std::size_t serialWidth = SERIAL_MIN;
  for (const station::TileView& tile : tiles) {
    places.push_back(ForTerminal(station::TilePlace(tile)));
    serials.push_back(ForTerminal(tile.serial));
    placeWidth = std::max(placeWidth, TextColumns(places.back()) + GAP);
    serialWidth = std::max(serialWidth, std::min(TextColumns(serials.back()) + GAP, SERIAL_MAX));
  }
  const auto rowLine = [&](const std::string& place, const std::string& serial, const std::string& state) {
    return Column(place, placeWidth) + Column(serial, serialWidth) + state;
  };
  lines.push_back(rowLine("PLACE", "SERIAL", "STATE"));
  // One column short of the edge: a full line would wrap on some terminals
  // and throw the redraw off by a line.
  const std::size_t width = columns > 1 ? columns - 1 : 1;
  const std::size_t stateWidth = width > placeWidth + serialWidth ? width - placeWidth - serialWidth : 0;

  // What fits between the header and the lines below the table.
  const std::size_t below = m_notes.size() + (m_status.empty() ? 0 : 1);
  const std::size_t fixed = lines.size() + below + (below > 0 ? 1 : 0);
  const std::size_t room = rows > fixed + 1 ? rows - fixed : 1;
  // Rows whose machines left give way first, oldest first; then the oldest.
  std::vector<bool> dropped(tiles.size(), false);
  std::size_t hidden = 0;
  if (tiles.size() > room) {
    const std::size_t toDrop = tiles.size() - (room - 1);  // one line says how many are hidden
    for (const bool leftOnly : {true, false}) {
      for (std::size_t i = 0; i < tiles.size() && hidden < toDrop; ++i) {
        if (dropped[i] || (leftOnly && !tiles[i].gone)) continue;
        dropped[i] = true;
        ++hidden;
      }
    }
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (!dropped[i]) lines.push_back(rowLine(places[i], serials[i], RowStateText(tiles[i], stateWidth)));
  }
  if (hidden > 0) lines.push_back("(" + std::to_string(hidden) + " more not shown)");

  if (below > 0) lines.emplace_back();
  for (const std::string& note : m_notes) lines.push_back(note);
  if (!m_status.empty()) lines.push_back(m_status);
  for (std::string& line : lines) line = FitColumns(line, width);
  return lines;
}

void BoardPainter::Begin() {
  Put(m_out, "\x1b[?25l");
  m_begun = true;
}


void BoardPainter::Paint(const std::vector<std::string>& lines, unsigned columns) {
  // A line of the last drawing wider than the terminal now (or than it was
  // then) no longer takes one row: terminals that re-wrap their lines on a
  // resize spread it over several, others cut it, and a program cannot tell
  // which. Moving up by the rows it takes at the new width would wipe lines
  // above the board where the terminal cut; moving up by the lines drawn
  // would leave old totals above the board where it re-wrapped; and rows the
  // re-wrapping pushed off the top cannot be reached by moving up at all. So
  // then the screen is cleared and the board drawn from the top: right on
  // every terminal, at the price of the lines above the board, whose image
  // the board's first line repeats.
  const unsigned fitted = m_columns == 0 ? columns : std::min(columns, m_columns);
  const bool wrapped = std::any_of(m_drawn.begin(), m_drawn.end(),
                                   [fitted](const std::string& line) { return TextColumns(line) > fitted; });
  if (lines == m_drawn && !wrapped) return;
  std::string text;
  if (wrapped) {
    text += "\x1b[H\x1b[2J";
  } else if (!m_drawn.empty()) {
    // Back to the start of the first line drawn, and clear down from there.
    text += "\r\x1b[" + std::to_string(m_drawn.size()) + "A\x1b[J";
  }
  for (const std::string& line : lines) text += line + "\n";
  Put(m_out, text.c_str());
  m_drawn = lines;
  m_columns = columns;
}

void BoardPainter::End() {
  if (!m_begun) return;
  Put(m_out, "\x1b[?25h");
  m_begun = false;
}

void BoardSize(unsigned& columns, unsigned& rows) {
  const TerminalSize size = WindowSize();
  columns = size.columns > 0 ? size.columns : DEFAULT_COLUMNS;
  rows = size.rows > 0 ? size.rows : DEFAULT_ROWS;
}

}  // namespace varnholt::cli
