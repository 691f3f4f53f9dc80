// The station's live board as text, and the painter that draws it again in
// place.
#include "cli/board_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sequencer/operator_view.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

constexpr std::size_t NOTES_KEPT = 3;
constexpr unsigned BAR_WIDTH = 20;
constexpr std::size_t PLACE_MIN = 8;
constexpr std::size_t SERIAL_MIN = 8;
constexpr std::size_t SERIAL_MAX = 24;
constexpr std::size_t SHA256_SHOWN = 12;
constexpr unsigned DEFAULT_COLUMNS = 80;
constexpr unsigned DEFAULT_ROWS = 24;

// Characters, not bytes: every text here is UTF-8 and one character wide
// enough for a board.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string Cut(const std::string& s, std::size_t width) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == width) return s.substr(0, i);
  }
  return s;
}

std::string Pad(const std::string& s, std::size_t width) {
  const std::string cut = Cut(s, width);
  return cut + std::string(width - Width(cut), ' ');
}

std::string Clock(std::chrono::seconds elapsed) {
  const long long s = elapsed.count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::string RowStateText(const station::TileView& tile) {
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
  if (tile.state != TileState::Passed && !tile.reason.empty()) text += "  " + ForTerminal(tile.reason);
  return text;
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

std::vector<std::string> BoardText::Render(const station::BoardSnapshot& board, std::chrono::seconds elapsed,
                                           unsigned columns, unsigned rows) const {
  std::lock_guard lock(m_lock);
  const std::vector<station::TileView>& tiles = board.tiles;
  const station::BoardTotals& t = board.totals;
  unsigned waiting = 0;
  for (const station::TileView& tile : tiles) waiting += tile.state == station::TileState::Waiting && !tile.gone;

  std::vector<std::string> lines;
  lines.push_back("image " + ForTerminal(m_image.model) + ", " + std::to_string(m_image.length) + " bytes, SHA-256 " +
                  m_image.sha256.substr(0, SHA256_SHOWN) + "   elapsed " + Clock(elapsed));
  lines.push_back("passed " + std::to_string(t.passed) + "   failed " + std::to_string(t.failed) +
                  "   already done " + std::to_string(t.alreadyDone) + "   refused " + std::to_string(t.refused) +
                  "   updating " + std::to_string(t.updating) + "   waiting " + std::to_string(waiting));
  lines.emplace_back();

  std::vector<std::string> places;
  std::vector<std::string> serials;
  std::size_t placeWidth = PLACE_MIN;
  std::size_t serialWidth = SERIAL_MIN;
  for (const station::TileView& tile : tiles) {
    places.push_back(ForTerminal(tile.location));
    serials.push_back(ForTerminal(tile.serial));
    placeWidth = std::max(placeWidth, Width(places.back()) + 2);
    serialWidth = std::max(serialWidth, std::min(Width(serials.back()) + 2, SERIAL_MAX));
  }
  const auto rowLine = [&](const std::string& place, const std::string& serial, const std::string& state) {
    return Pad(place, placeWidth) + Pad(serial, serialWidth) + state;
  };
  lines.push_back(rowLine("PLACE", "SERIAL", "STATE"));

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
    if (!dropped[i]) lines.push_back(rowLine(places[i], serials[i], RowStateText(tiles[i])));
  }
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
  std::fputs("\x1b[?25l", m_out);
  std::fflush(m_out);
  m_begun = true;
}

void BoardPainter::Paint(const std::vector<std::string>& lines) {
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
  if (!m_begun) return;
  std::fputs("\x1b[?25h", m_out);
  std::fflush(m_out);
  m_begun = false;
}

bool BoardWanted(int fd) {
  const char* term = std::getenv("TERM");
  return isatty(fd) == 1 && term && *term && std::strcmp(term, "dumb") != 0;
}

void TerminalSize(int fd, unsigned& columns, unsigned& rows) {
  winsize size{};
  const bool known = ioctl(fd, TIOCGWINSZ, &size) == 0;
  columns = known && size.ws_col > 0 ? size.ws_col : DEFAULT_COLUMNS;
  rows = known && size.ws_row > 0 ? size.ws_row : DEFAULT_ROWS;
}

}  // namespace varnholt::cli
