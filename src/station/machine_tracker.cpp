// The station's decisions for each machine, made once at its arrival.
#include "station/machine_tracker.h"

#include <algorithm>
#include <set>

namespace varnholt::station {

const char* SkipKeyword(SkipReason reason) {
  switch (reason) {
    case SkipReason::AlreadyDone: return "already_done";
    case SkipReason::SerialInUse: return "serial_in_use";
    case SkipReason::HistoryUnreadable: return "history_unreadable";
    case SkipReason::Stopped: return "stopped";
  }
  return "?";
}

MachineTracker::MachineTracker(unsigned maxParallel, bool again, AlreadyDone alreadyDone)
    : m_maxParallel(maxParallel), m_again(again), m_alreadyDone(std::move(alreadyDone)) {}

std::string MachineTracker::SerialBusyAt(const std::string& serial) const {
  for (const StationMachine& m : m_waiting)
    if (m.serial == serial) return m.location;
  for (const auto& [number, m] : m_updating)
    if (m.serial == serial) return m.location;
  return {};
}

bool MachineTracker::NeedsHistory(const std::vector<UsbDeviceInfo>& devices) const {
  if (m_again) return false;
  return std::any_of(devices.begin(), devices.end(), [this](const UsbDeviceInfo& d) {
    return d.isMachine && d.configured && !d.serial.empty() && m_present.count(Key{d.location, d.address}) == 0;
  });
}

std::vector<TrackerEvent> MachineTracker::Scan(const std::vector<UsbDeviceInfo>& devices) {
  std::vector<TrackerEvent> events;
  std::set<Key> listed;
  for (const UsbDeviceInfo& d : devices) {
    // Before the kernel has configured it, a machine cannot be claimed yet.
    if (d.isMachine && d.configured) listed.emplace(d.location, d.address);
  }

  for (auto it = m_present.begin(); it != m_present.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    const std::uint64_t number = it->second.number;
    std::erase_if(m_waiting, [number](const StationMachine& m) { return m.number == number; });
    events.push_back({TrackerEvent::Kind::Left, it->second, {}, {}, 0});
    it = m_present.erase(it);
  }

  for (const UsbDeviceInfo& d : devices) {
    const Key key{d.location, d.address};
    if (listed.count(key) == 0 || m_present.count(key) != 0) continue;
    StationMachine m{++m_lastNumber, d.location, d.address, d.vendorId, d.productId, d.friendlyName, d.serial};
    m_present.emplace(key, m);
    events.push_back({TrackerEvent::Kind::Arrived, m, {}, {}, 0});
    if (m.serial.empty()) {
      // Without a serial number nothing tells one machine from another: each arrival is updated.
    } else if (!m_again && m_alreadyDone && m_alreadyDone(m.serial)) {
      ++m_counts.alreadyDone;
      events.push_back({TrackerEvent::Kind::Skipped, m, SkipReason::AlreadyDone,
                        "serial number '" + m.serial +
                            "' already has this image, as the history shows; left alone, nothing was opened",
                        0});
      continue;
    } else if (const std::string busy = SerialBusyAt(m.serial); !busy.empty()) {
      ++m_counts.refused;
      events.push_back({TrackerEvent::Kind::Skipped, m, SkipReason::SerialInUse,
                        "serial number '" + m.serial + "' is also the machine's at " + busy +
                            ", which is being updated; refused, nothing was opened: never two updates for one "
                            "serial number",
                        0});
      continue;
    }
    events.push_back({TrackerEvent::Kind::Waiting, m, {}, {}, static_cast<unsigned>(m_waiting.size())});
    m_waiting.push_back(std::move(m));
  }
  return events;
}

std::vector<StationMachine> MachineTracker::TakeStartable() {
  std::vector<StationMachine> start;
  while (m_starting && !m_waiting.empty() && (m_maxParallel == 0 || m_updating.size() < m_maxParallel)) {
    StationMachine m = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_updating.emplace(m.number, m);
    start.push_back(std::move(m));
  }
  return start;
}

void MachineTracker::Finished(std::uint64_t number, bool passed) {
  if (m_updating.erase(number) == 0) return;
  ++(passed ? m_counts.passed : m_counts.failed);
}

std::vector<TrackerEvent> MachineTracker::DropWaiting() {
  std::vector<TrackerEvent> events;
  for (StationMachine& m : m_waiting) {
    events.push_back({TrackerEvent::Kind::Skipped, std::move(m), SkipReason::Stopped,
                      "still waiting when the station stopped starting machines; not updated, nothing was opened", 0});
  }
  m_waiting.clear();
  return events;
}

StationCounts MachineTracker::Counts() const {
  StationCounts counts = m_counts;
  counts.waiting = static_cast<unsigned>(m_waiting.size());
  counts.updating = static_cast<unsigned>(m_updating.size());
  return counts;
}

}  // namespace varnholt::station
