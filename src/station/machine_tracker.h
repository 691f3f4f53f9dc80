// The station's bookkeeping, free of USB and threads: which machines are
// present, which one to update next, and which to leave alone and why.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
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

class MachineTracker {
 public:
  // Whether the history has a success of the image for this serial number.
  using AlreadyDone = std::function<bool(const std::string& serial)>;

  // maxParallel 0: no limit. again: update machines that are already done.
  MachineTracker(unsigned maxParallel, bool again, AlreadyDone alreadyDone);

  // Replaces the question Scan asks for machines with a serial number.
  void SetAlreadyDone(AlreadyDone alreadyDone) { m_alreadyDone = std::move(alreadyDone); }

  // One listing of the bus. A machine counts from the first listing that
  // shows it configured, and is known by its place and device number: one
  // that is plugged in again is a new machine, whatever happened to the old.
  // Each machine is decided once, at arrival.
  std::vector<TrackerEvent> Scan(const std::vector<UsbDeviceInfo>& devices);

  // Whether the listing shows a machine with a serial number that has not
  // been decided yet: only then does Scan ask whether it is already done.
  bool NeedsHistory(const std::vector<UsbDeviceInfo>& devices) const;

  // The waiting machines that may start now, in arrival order; from here on
  // they count as updating. None once starting has stopped.
  std::vector<StationMachine> TakeStartable();
  // An update taken with TakeStartable is over.
  void Finished(std::uint64_t number, bool passed);
  // No machine starts from now on; the waiting ones stay waiting.
  void StopStarting() { m_starting = false; }
  void ResumeStarting() { m_starting = true; }
  // Every waiting machine, as skipped (Stopped), and none waits any more.
  std::vector<TrackerEvent> DropWaiting();
  bool Starting() const { return m_starting; }

  StationCounts Counts() const;

 private:
  using Key = std::tuple<std::string, std::uint8_t>;  // place, device number
  // Where another machine with this serial waits or is updated; empty when none.
  std::string SerialBusyAt(const std::string& serial) const;

  unsigned m_maxParallel;
  bool m_again;
  AlreadyDone m_alreadyDone;
  bool m_starting = true;
  std::uint64_t m_lastNumber = 0;
  std::map<Key, StationMachine> m_present;  // every configured machine on the bus
  std::deque<StationMachine> m_waiting;     // in arrival order
  std::map<std::uint64_t, StationMachine> m_updating;  // present or not
  StationCounts m_counts;
};

}  // namespace varnholt::station
