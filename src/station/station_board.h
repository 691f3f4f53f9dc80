// What a station's front ends show, kept apart from widgets and terminals:
// one tile per port, the totals, and the passes and failures still to be
// announced. Written by the station's threads, read by the front end's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "station/station_observer.h"

namespace varnholt::station {

// NotStarted: still waiting when the batch ended.
enum class TileState { Waiting, Updating, Passed, Failed, AlreadyDone, Refused, NotStarted };

// The word a tile shows, and a screen reader says, for its state.
const char* TileStateWord(TileState state);

struct TileView {
  std::uint64_t number = 0;  // the station's number of the machine shown
  std::string location;
  std::string serial;  // empty when it has none
  TileState state = TileState::Waiting;
  int progress = 0;     // 0 .. PROGRESS_MAX
  std::string message;  // the machine's last message, or the history's warning
  std::string reason;   // FAIL: the cause; already done, refused: why
  std::string keyword;  // FAIL: the cause's keyword, "no_reply"
  bool gone = false;    // the machine has left; the tile keeps its result until another takes the port
  std::string recording;  // FAIL: where the update's recording was kept; empty when none was
  bool emulated = false;  // the machine is a recording played back
  std::string difference;  // FAIL, played back: where the program left the recording
  std::uint64_t version = 0;  // changes with every change of the tile
};

struct BoardTotals {
  unsigned passed = 0;
  unsigned failed = 0;
  unsigned alreadyDone = 0;
  unsigned refused = 0;
  unsigned updating = 0;  // now
  bool operator==(const BoardTotals&) const = default;
};

// A machine that passed or failed, to be announced once; a stop the operator
// asked for is not announced.
struct Announcement {
  std::string location;
  bool passed = false;
};

struct BoardSnapshot {
  std::vector<TileView> tiles;  // in the order the ports first had a machine
  BoardTotals totals;
  std::vector<Announcement> announcements;  // since the last snapshot
};

// The tile's place as people read it: "1-2", or "1-2 (emulated)" for a
// machine played back, so that it is never taken for hardware.
std::string TilePlace(const TileView& tile);

// What the operator does next about this tile, for people; empty when nothing:
// FAIL: "unplug and plug in again to retry".
std::string NextStep(const TileView& tile);

// "1-2, serial A1, failed: no reply to pack 23 after 100 reads, unplug and
// plug in again to retry": a whole tile in one sentence, as a screen reader
// says it.
std::string DescribeTile(const TileView& tile);

class StationBoard final : public StationObserver {
 public:
  // Called on a station thread when the board changes and nobody has taken
  // a snapshot since the last call: once per batch of changes, so that a
  // burst of progress reaches a window as one hand-over. May be empty.
  explicit StationBoard(std::function<void()> changed = {}) : m_changed(std::move(changed)) {}

  // The tiles and totals now, and the announcements since the last call.
  BoardSnapshot TakeSnapshot();

  void MachineArrived(const StationMachine&) override;
  void MachineLeft(const StationMachine&) override;
  void MachineSkipped(const StationMachine&, SkipReason, const std::string& sentence) override;
  void MachineWaiting(const StationMachine&, unsigned ahead) override;
  void UpdateStarted(const StationMachine&) override;
  void LogLine(const StationMachine&, const std::string& text) override;
  void FirstLogLine(const StationMachine&, const std::string& text) override;
  void Progress(const StationMachine&, int position) override;
  void HistoryWarning(const StationMachine&, const std::string& sentence) override;
  void UpdateFinished(const StationMachine&, const MachineOutcome&) override;

 private:
  BoardTotals Totals() const;
  // The tile of this very machine; null once another machine took its port.
  TileView* TileOf(std::uint64_t number);
  // Runs the change under the lock, and tells the window when that is the
  // first change since its last snapshot.
  void Apply(const std::function<void()>& change);
  // The same, on the machine's tile if it still has one.
  void Change(const StationMachine& m, const std::function<void(TileView&)>& change);

  const std::function<void()> m_changed;
  std::mutex m_mutex;
  std::vector<TileView> m_tiles;
  // Each machine counts once, by its last word: passed and failed by
  // MachineKey, left alone by the station's number of the machine.
  std::map<std::string, std::pair<std::uint64_t, bool>> m_lastOutcome;  // the latest machine's number, passed
  std::map<std::uint64_t, SkipReason> m_skipped;
  unsigned m_updating = 0;
  std::vector<Announcement> m_announcements;
  std::uint64_t m_versions = 0;
  bool m_told = false;  // the window was told of a change and has not looked yet
};

}  // namespace varnholt::station
