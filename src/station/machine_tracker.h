// The station's bookkeeping, free of USB and threads: which machines are
// present, which one to update next, and which to leave alone and why.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "link/usb_device_link.h"
#include "station/station_observer.h"

namespace varnholt::station {

struct TrackerEvent {
  enum class Kind { Arrived, Left, Skipped, Waiting };
  Kind kind = Kind::Arrived;
  StationMachine machine;
  SkipReason reason = SkipReason::AlreadyDone;  // Skipped
  std::string sentence;                         // Skipped
  unsigned ahead = 0;                           // Waiting
};

// What tells one machine from another across plug-ins: its serial number,
// or its place when it has none.
std::string MachineKey(const StationMachine& machine);

class MachineTracker {
 public:
  // Whether the history has a success of the image for this serial number.
  using AlreadyDone = std::function<bool(const std::string& serial)>;

  // maxParallel 0: no limit. again: update machines that are already done.
  // count: the batch ends once this many machines (MachineKey) have ended an
  // update, and no other machine is ever started; 0: no end.
  MachineTracker(unsigned maxParallel, bool again, AlreadyDone alreadyDone, unsigned count = 0);

  // Replaces the question Scan asks for machines with a serial number; null
  // when the history was not read for this listing: a refused machine is
  // then decided again at a later listing.
  void SetAlreadyDone(AlreadyDone alreadyDone) { m_alreadyDone = std::move(alreadyDone); }
  // Why the history cannot be read, path and error; empty when it can. While
  // set, machines with a serial number are left alone (HistoryUnreadable)
  // unless `again`.
  void SetHistoryProblem(std::string why) { m_historyProblem = std::move(why); }

  // One listing of the bus. A machine counts from the first listing that
  // shows it configured, and is known by its place and device number: one
  // that is plugged in again is a new machine, whatever happened to the old.
  // Each machine is decided at arrival; one refused because another machine
  // held its serial number is decided again once that one no longer does.
  // Machines queued here are announced by AnnounceWaiting.
  std::vector<TrackerEvent> Scan(const std::vector<UsbDeviceInfo>& devices);

  // Whether Scan, given this listing, will ask whether a serial number is
  // already done: a new machine with a serial number, or a refused one to
  // decide again.
  bool NeedsHistory(const std::vector<UsbDeviceInfo>& devices) const;

  // The waiting machines that may start now, in arrival order; from here on
  // they count as updating. None once starting has stopped or the count is
  // reached.
  std::vector<StationMachine> TakeStartable();
  // Waiting, for each machine queued since the last call that did not start
  // at once (after TakeStartable): one with room to start is never said to wait.
  std::vector<TrackerEvent> AnnounceWaiting();
  // An update taken with TakeStartable is over.
  void Finished(std::uint64_t number, bool passed);
  // No machine starts from now on; the waiting ones stay waiting.
  void StopStarting() { m_starting = false; }
  // Not once the count is reached: then starting has stopped for good.
  void ResumeStarting() { m_starting = !CountReached(); }
  // Every waiting machine, as skipped (Stopped), and none waits any more.
  std::vector<TrackerEvent> DropWaiting();
  bool Starting() const { return m_starting && !CountReached(); }
  bool CountReached() const { return m_count != 0 && m_lastOutcome.size() >= m_count; }
  // A refused machine is to be decided again: the machine that held its
  // serial number no longer does, and the next Scan decides.
  bool DecisionDue() const;

  StationCounts Counts() const;

 private:
  using Key = std::tuple<std::string, std::uint8_t>;  // place, device number
  static Key KeyOf(const StationMachine& m) { return {m.location, m.address}; }

  // Whether this machine waits, or is updated and still present: whether it
  // holds its serial number. With `listed`, present means in that listing too.
  bool Holds(std::uint64_t number, const std::set<Key>* listed = nullptr) const;
  // The machine that holds this serial number; null when none does.
  const StationMachine* SerialHolder(const std::string& serial) const;
  // Leaves the machine alone or queues it.
  void Decide(const StationMachine& m, std::vector<TrackerEvent>& events);
  void Skip(const StationMachine& m, SkipReason reason, std::string sentence, std::vector<TrackerEvent>& events);

  unsigned m_maxParallel;
  bool m_again;
  unsigned m_count;
  AlreadyDone m_alreadyDone;
  std::string m_historyProblem;
  bool m_starting = true;
  std::uint64_t m_lastNumber = 0;
  std::map<Key, StationMachine> m_present;  // every configured machine on the bus
  std::deque<StationMachine> m_waiting;     // in arrival order
  std::set<std::uint64_t> m_unannounced;    // queued, not yet said to wait
  std::map<std::uint64_t, StationMachine> m_updating;  // present or not
  std::map<std::uint64_t, std::uint64_t> m_refused;    // present machine -> the one holding its serial
  std::map<std::uint64_t, SkipReason> m_skipped;        // each machine's last decision, when it was left alone
  std::set<std::string> m_startedKeys;                  // MachineKey of every machine ever started
  // MachineKey -> the number of its latest machine that ended an update, and whether that passed.
  std::map<std::string, std::pair<std::uint64_t, bool>> m_lastOutcome;
};

}  // namespace varnholt::station
