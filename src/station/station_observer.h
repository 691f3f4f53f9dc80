// What the production-line station reports: machines coming and going, the
// decision taken for each, and every report of each machine's update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/device_link.h"
#include "sequencer/update_report.h"

namespace varnholt::station {

// A machine as the station saw it arrive, before anything was opened.
struct StationMachine {
  std::uint64_t number = 0;  // 1, 2, ... in order of arrival; plugged in again, it gets a new one
  std::string location;      // "1-2.3"
  std::uint8_t address = 0;  // device number on its bus; a new one at every plug-in
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string name;    // product string, or "vvvv:pppp"
  std::string serial;  // as the bus lists it; empty when it has none or it is not known yet
  bool emulated = false;  // a recording played back in-process, not hardware
};

// Why a machine was left alone. The keywords are stable, for scripts.
enum class SkipReason {
  AlreadyDone,  // "already_done": its serial number has a success of this image in the history
  SerialInUse,  // "serial_in_use": another machine with its serial number is waiting or being updated
  // "history_unreadable": the history exists but cannot be read, so nothing
  // tells whether this serial number already has the image
  HistoryUnreadable,
  Stopped,  // "stopped": still waiting when the batch ended or the operator stopped it
};

const char* SkipKeyword(SkipReason reason);

// Passed and failed count each machine (its serial number, or its place when
// it has none) once, by the last outcome of its updates.
struct StationCounts {
  unsigned passed = 0;
  unsigned failed = 0;       // stopped ones included
  unsigned alreadyDone = 0;
  unsigned refused = 0;      // SerialInUse, HistoryUnreadable
  unsigned waiting = 0;      // now
  unsigned updating = 0;     // now
  bool operator==(const StationCounts&) const = default;
};

// How one machine's update ended, reported once its machine was released and
// the update recorded.
struct MachineOutcome {
  bool passed = false;
  std::optional<FailureReason> failure;  // set when it did not pass
  std::string recording;  // where the update's recording was kept; empty when none was
  // A machine played back that failed: the first place where the program
  // talked differently from its recording, for people; empty otherwise.
  std::string difference;
};

// Called from the station's watcher thread (arrived, left, skipped, waiting,
// started) and from each machine's own thread (its update's reports and
// finished). The station holds one lock around every call: an observer sees
// one call at a time, and a machine's calls in their order. Calls must
// return quickly (every machine waits meanwhile) and must not wait for the
// station (WaitIdle, the destructor); Counts, StopStarting and StopAll are
// allowed. Texts are UTF-8, already decoded.
class StationObserver {
 public:
  virtual ~StationObserver() = default;

  virtual void MachineArrived(const StationMachine&) {}
  // Also while its update runs: that update then fails on its own.
  virtual void MachineLeft(const StationMachine&) {}
  // Left alone, never opened; `sentence` says why, for people. A machine
  // refused (SerialInUse) is decided again once the machine that held its
  // serial number no longer does: another MachineSkipped with the fresh
  // reason, or MachineWaiting or UpdateStarted, may follow.
  virtual void MachineSkipped(const StationMachine&, SkipReason, const std::string& /*sentence*/) {}
  // Queued for its update behind `ahead` machines, only when it cannot start
  // at once (no free place, starting stopped, the count); one that can goes
  // straight to UpdateStarted.
  virtual void MachineWaiting(const StationMachine&, unsigned /*ahead*/) {}
  virtual void UpdateStarted(const StationMachine&) {}

  // The machine's update, report by report, as an OperatorView gets them.
  virtual void ClearLog(const StationMachine&) {}
  virtual void LogLine(const StationMachine&, const std::string& /*text*/) {}
  virtual void FirstLogLine(const StationMachine&, const std::string& /*text*/) {}
  virtual void SendLength(const StationMachine&, const std::string& /*text*/) {}
  virtual void Progress(const StationMachine&, int /*position, 0 .. PROGRESS_MAX*/) {}
  virtual void Transfer(const StationMachine&, const TransferProgress&) {}
  virtual void OpenFailed(const StationMachine&, const OpenFailure&) {}
  virtual void Target(const StationMachine&, const MachineIdentity&) {}
  virtual void Succeeded(const StationMachine&) {}
  virtual void Failed(const StationMachine&, const FailureReason&) {}
  // The history could not be written for this update; once per update.
  virtual void HistoryWarning(const StationMachine&, const std::string& /*sentence*/) {}

  // The update is over, the machine released and the update recorded.
  virtual void UpdateFinished(const StationMachine&, const MachineOutcome&) {}

  // Watching the bus went wrong (not one machine's); once until it works again.
  virtual void WatchProblem(const std::string& /*sentence*/) {}
};

}  // namespace varnholt::station
