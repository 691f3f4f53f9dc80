// The station's board: tiles kept per port, changed under one lock by the
// station's threads and copied out whole by a front end's.
#include "station/station_board.h"

#include <algorithm>
#include <utility>

#include "sequencer/operator_view.h"
#include "sequencer/update_report.h"
#include "station/machine_tracker.h"

namespace varnholt::station {

// Each observer call becomes an edit of a tile, of the counters behind the totals, or of both, and
// each edit runs inside Apply. Change builds on Apply: it looks up the machine's tile by number
// and gives it a new version. The counters live apart from the tiles, so a result still counts
// after another machine has taken the port. TakeSnapshot hands all of it to the front end and
// re-arms the change callback, which stays quiet from the first change until the next snapshot.
const char* TileStateWord(TileState state) {
  switch (state) {
    case TileState::Waiting: return "waiting";
    case TileState::Updating: return "updating";
    case TileState::Passed: return "PASS";
    case TileState::Failed: return "FAIL";
    case TileState::AlreadyDone: return "already done";
    case TileState::Refused: return "refused";
    case TileState::NotStarted: return "not updated";
  }
  return "";
}

std::string NextStep(const TileView& tile) {
  if (tile.state != TileState::Failed) return {};
  return tile.gone ? "plug in again to retry" : "unplug and plug in again to retry";
}

std::string TilePlace(const TileView& tile) {
  return tile.emulated ? tile.location + " (emulated)" : tile.location;
}

std::string DescribeTile(const TileView& tile) {
  std::string text = TilePlace(tile);
  if (!tile.serial.empty()) text += ", serial " + tile.serial;
  switch (tile.state) {
    case TileState::Waiting: text += ", waiting"; break;
    // Multiplying before the integer division matters: dividing first would give 0 % until
    // progress reached PROGRESS_MAX.
    case TileState::Updating: text += ", updating, " + std::to_string(tile.progress * 100 / PROGRESS_MAX) + " %"; break;
    case TileState::Passed: text += ", passed"; break;
    case TileState::Failed:
      text += ", failed: " + tile.reason;
      if (!tile.difference.empty()) text += ", " + tile.difference;
      break;
    case TileState::AlreadyDone: text += ", already done: " + tile.reason; break;
    case TileState::Refused: text += ", refused: " + tile.reason; break;
    case TileState::NotStarted: text += ", not updated: " + tile.reason; break;
  }
  if (tile.gone) text += ", unplugged";
  // A failed tile whose machine has left ends "..., unplugged, plug in again to retry"; while it
  // is still plugged in, the advice begins with unplugging.
  if (const std::string next = NextStep(tile); !next.empty()) text += ", " + next;
  return text;
}

BoardSnapshot StationBoard::TakeSnapshot() {
  std::lock_guard lock(m_mutex);
  // Cleared under the same lock as the copy, so a change is either in this snapshot or causes a
  // new callback.
  m_told = false;
  // The exchange empties the queue: each announcement goes to one snapshot only, so a second
  // reader would miss it.
  return {m_tiles, Totals(), std::exchange(m_announcements, {})};
}

// Takes no lock itself: the caller must hold m_mutex, which is not recursive.
BoardTotals StationBoard::Totals() const {
  BoardTotals totals;
  for (const auto& [key, last] : m_lastOutcome) ++(last.second ? totals.passed : totals.failed);
  // Stopped never enters m_skipped, so what is not AlreadyDone here is a refusal.
  for (const auto& [number, reason] : m_skipped)
    ++(reason == SkipReason::AlreadyDone ? totals.alreadyDone : totals.refused);
  totals.updating = m_updating;
  return totals;
}

// Call with m_mutex held, and don't keep the pointer beyond it: a later push_back may move the
// tiles.
TileView* StationBoard::TileOf(std::uint64_t number) {
  const auto it = std::find_if(m_tiles.begin(), m_tiles.end(), [number](const TileView& t) { return t.number == number; });
  return it == m_tiles.end() ? nullptr : &*it;
}

// `change` runs with m_mutex held, so it must not call Apply, Change or TakeSnapshot, which would
// lock it again.
void StationBoard::Apply(const std::function<void()>& change) {
  bool tell = false;
  {
    std::lock_guard lock(m_mutex);
    change();
    // The old flag decides: of 50 changes between two snapshots, the first finds false and tells,
    // the other 49 find true.
    tell = !std::exchange(m_told, true);
  }
  // Outside the lock: the window's thread takes it too, and must not wait
  // behind a hand-over.
  if (tell && m_changed) m_changed();
}

void StationBoard::Change(const StationMachine& m, const std::function<void(TileView&)>& change) {
  Apply([&] {
    if (TileView* tile = TileOf(m.number)) {
      change(*tile);
      // One counter serves the whole board, so a new machine's tile never repeats a version its
      // port showed before.
      tile->version = ++m_versions;
    }
  });
}

void StationBoard::MachineArrived(const StationMachine& m) {
  Apply([&] {
    TileView fresh;
    fresh.number = m.number;
    fresh.location = m.location;
    fresh.serial = m.serial;
    fresh.emulated = m.emulated;
    fresh.version = ++m_versions;
    // A new machine on a port takes the place of the one that was there, so
    // that each port keeps its place on the screen.
    const auto it = std::find_if(m_tiles.begin(), m_tiles.end(),
                                 [&m](const TileView& t) { return t.location == m.location; });
    if (it != m_tiles.end()) {
      *it = std::move(fresh);
    } else {
      m_tiles.push_back(std::move(fresh));
    }
  });
}

void StationBoard::MachineLeft(const StationMachine& m) {
  Change(m, [](TileView& t) { t.gone = true; });
}

void StationBoard::MachineSkipped(const StationMachine& m, SkipReason reason,
                                  const std::string& sentence) {
  // A machine left alone may be decided again later; a stopped one was never decided against.
  if (reason != SkipReason::Stopped) Apply([&] { m_skipped[m.number] = reason; });
  Change(m, [&](TileView& t) {
    switch (reason) {
      case SkipReason::AlreadyDone: t.state = TileState::AlreadyDone; break;
      case SkipReason::SerialInUse:
      case SkipReason::HistoryUnreadable: t.state = TileState::Refused; break;
      case SkipReason::Stopped: t.state = TileState::NotStarted; break;
    }
    t.reason = sentence;
  });
}

void StationBoard::MachineWaiting(const StationMachine& m, unsigned) {
  Apply([&] { m_skipped.erase(m.number); });
  Change(m, [](TileView& t) { t.state = TileState::Waiting; });
}

void StationBoard::UpdateStarted(const StationMachine& m) {
  Apply([&] {
    // A refused machine can start without waiting first, so its refusal is withdrawn here too;
    // erasing an absent number does nothing.
    m_skipped.erase(m.number);
    ++m_updating;
  });
  Change(m, [](TileView& t) { t.state = TileState::Updating; });
}

void StationBoard::LogLine(const StationMachine& m, const std::string& text) {
  // The state word already says how it ended.
  if (text == LOG_UPDATE_SUCCESS || text == LOG_UPDATE_FAILED) return;
  Change(m, [&](TileView& t) { t.message = text; });
}

void StationBoard::FirstLogLine(const StationMachine& m, const std::string& text) {
  Change(m, [&](TileView& t) { t.message = text; });
}

void StationBoard::Progress(const StationMachine& m, int position) {
  // The clamp keeps the percentage in DescribeTile within 0 to 100.
  Change(m, [position](TileView& t) { t.progress = std::clamp(position, 0, PROGRESS_MAX); });
}

void StationBoard::HistoryWarning(const StationMachine& m, const std::string& sentence) {
  Change(m, [&](TileView& t) { t.message = sentence; });
}

void StationBoard::UpdateFinished(const StationMachine& m, const MachineOutcome& outcome) {
  const bool stopped = !outcome.passed && outcome.failure && IsStopRequest(outcome.failure->cause);
  Apply([&] {
    // Counted even when another machine has taken its port meanwhile.
    --m_updating;
    // A slow failure of a machine pulled and plugged in again does not
    // overwrite the word of its later update.
    auto& last = m_lastOutcome[MachineKey(m)];
    // A new entry holds number 0, so a first outcome is always stored. If machine 9 passed and
    // machine 4 with the same key fails late, 4 >= 9 is false and the pass stands.
    if (m.number >= last.first) last = {m.number, outcome.passed};
    // A stopped update still counts as failed above; only its announcement is left out.
    if (!stopped) m_announcements.push_back({m.location, outcome.passed});
  });
  Change(m, [&](TileView& t) {
    t.state = outcome.passed ? TileState::Passed : TileState::Failed;
    // A failed tile keeps the last position it reached.
    if (outcome.passed) t.progress = PROGRESS_MAX;
    t.reason = outcome.failure ? DescribeCause(*outcome.failure) : std::string();
    t.keyword = outcome.failure ? CauseKeyword(outcome.failure->cause) : "";
    t.recording = outcome.recording;
    t.difference = outcome.difference;
  });
}

}  // namespace varnholt::station
