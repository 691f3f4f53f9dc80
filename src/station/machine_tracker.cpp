// The station's decisions for each machine: at its arrival, and again for a
// refused one once the machine that held its serial number no longer does.
#include "station/machine_tracker.h"

#include <algorithm>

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

std::string MachineKey(const StationMachine& machine) {
  return machine.serial.empty() ? "place " + machine.location : "serial " + machine.serial;
}

MachineTracker::MachineTracker(unsigned maxParallel, bool again, AlreadyDone alreadyDone, unsigned count)
    : m_maxParallel(maxParallel), m_again(again), m_count(count), m_alreadyDone(std::move(alreadyDone)) {}

bool MachineTracker::Holds(std::uint64_t number, const std::set<Key>* listed) const {
  const auto waits = std::find_if(m_waiting.begin(), m_waiting.end(),
                                  [number](const StationMachine& m) { return m.number == number; });
  if (waits != m_waiting.end()) return listed == nullptr || listed->count(KeyOf(*waits)) != 0;
  const auto updating = m_updating.find(number);
  if (updating == m_updating.end()) return false;
  // An update whose machine has left holds nothing: the same machine may be
  // plugged in elsewhere while that update fails.
  const Key key = KeyOf(updating->second);
  const auto present = m_present.find(key);
  return present != m_present.end() && present->second.number == number &&
         (listed == nullptr || listed->count(key) != 0);
}

const StationMachine* MachineTracker::SerialHolder(const std::string& serial) const {
  for (const StationMachine& m : m_waiting)
    if (m.serial == serial) return &m;
  for (const auto& [number, m] : m_updating)
    if (m.serial == serial && Holds(number)) return &m;
  return nullptr;
}

bool MachineTracker::NeedsHistory(const std::vector<UsbDeviceInfo>& devices) const {
  if (m_again) return false;
  std::set<Key> listed;
  for (const UsbDeviceInfo& d : devices) {
    if (!d.isMachine || !d.configured) continue;
    listed.emplace(d.location, d.address);
    if (!d.serial.empty() && m_present.count(Key{d.location, d.address}) == 0) return true;
  }
  return std::any_of(m_refused.begin(), m_refused.end(),
                     [&](const auto& refused) { return !Holds(refused.second, &listed); });
}

bool MachineTracker::DecisionDue() const {
  return std::any_of(m_refused.begin(), m_refused.end(),
                     [this](const auto& refused) { return !Holds(refused.second); });
}

void MachineTracker::Skip(const StationMachine& m, SkipReason reason, std::string sentence,
                          std::vector<TrackerEvent>& events) {
  m_skipped[m.number] = reason;
  events.push_back({TrackerEvent::Kind::Skipped, m, reason, std::move(sentence), 0});
}

void MachineTracker::Decide(const StationMachine& m, std::vector<TrackerEvent>& events) {
  m_refused.erase(m.number);
  m_skipped.erase(m.number);
  if (!m.serial.empty() && !m_again) {
    if (!m_historyProblem.empty()) {
      Skip(m, SkipReason::HistoryUnreadable,
           "the update history cannot be read (" + m_historyProblem + "), so nothing tells whether serial number '" +
               m.serial + "' already has this image; left alone, nothing was opened",
           events);
      return;
    }
    if (m_alreadyDone && m_alreadyDone(m.serial)) {
      Skip(m, SkipReason::AlreadyDone,
           "serial number '" + m.serial +
               "' already has this image, as the history shows; left alone, nothing was opened",
           events);
      return;
    }
  }
  // Without a serial number nothing tells one machine from another: each arrival is updated.
  if (const StationMachine* holder = m.serial.empty() ? nullptr : SerialHolder(m.serial)) {
    m_refused[m.number] = holder->number;
    Skip(m, SkipReason::SerialInUse,
         "serial number '" + m.serial + "' is also the machine's at " + holder->location +
             ", which is being updated or is next; refused, nothing was opened: never two updates for one serial "
             "number; decided again once that update ends",
         events);
    return;
  }
  m_waiting.push_back(m);
  m_unannounced.insert(m.number);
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
    m_unannounced.erase(number);
    m_refused.erase(number);
    events.push_back({TrackerEvent::Kind::Left, it->second, {}, {}, 0});
    it = m_present.erase(it);
  }

  // Refused machines whose serial number is free again, in arrival order,
  // before any newcomer: decided afresh, so that no reason goes stale. Not
  // without an answer from the history, which the next listing brings.
  if (m_alreadyDone || m_again) {
    const std::map<std::uint64_t, std::uint64_t> refused = m_refused;
    for (const auto& [number, holder] : refused) {
      if (Holds(holder)) continue;
      const auto it = std::find_if(m_present.begin(), m_present.end(),
                                   [number = number](const auto& p) { return p.second.number == number; });
      if (it != m_present.end()) Decide(it->second, events);
    }
  }

  for (const UsbDeviceInfo& d : devices) {
    const Key key{d.location, d.address};
    if (listed.count(key) == 0 || m_present.count(key) != 0) continue;
    StationMachine m{++m_lastNumber, d.location, d.address, d.vendorId, d.productId, d.friendlyName, d.serial, d.emulated};
    m_present.emplace(key, m);
    events.push_back({TrackerEvent::Kind::Arrived, m, {}, {}, 0});
    Decide(m, events);
  }
  return events;
}

std::vector<StationMachine> MachineTracker::TakeStartable() {
  std::vector<StationMachine> start;
  if (!Starting()) return start;
  for (auto it = m_waiting.begin();
       it != m_waiting.end() && (m_maxParallel == 0 || m_updating.size() < m_maxParallel);) {
    const std::string key = MachineKey(*it);
    // The count's last places are for machines already started; one of those
    // plugged in again may start once more while the batch goes on.
    if (m_count != 0 && m_startedKeys.count(key) == 0 && m_startedKeys.size() >= m_count) {
      ++it;
      continue;
    }
    m_startedKeys.insert(key);
    m_unannounced.erase(it->number);
    m_updating.emplace(it->number, *it);
    start.push_back(std::move(*it));
    it = m_waiting.erase(it);
  }
  return start;
}

std::vector<TrackerEvent> MachineTracker::AnnounceWaiting() {
  std::vector<TrackerEvent> events;
  for (std::size_t i = 0; i < m_waiting.size(); ++i) {
    if (m_unannounced.count(m_waiting[i].number) != 0)
      events.push_back({TrackerEvent::Kind::Waiting, m_waiting[i], {}, {}, static_cast<unsigned>(i)});
  }
  m_unannounced.clear();
  return events;
}

void MachineTracker::Finished(std::uint64_t number, bool passed) {
  const auto it = m_updating.find(number);
  if (it == m_updating.end()) return;
  // An update that ends after a later one of the same machine (pulled, its
  // failure slow to come) does not overwrite that one's word.
  auto& last = m_lastOutcome[MachineKey(it->second)];
  if (number >= last.first) last = {number, passed};
  m_updating.erase(it);
}

std::vector<TrackerEvent> MachineTracker::DropWaiting() {
  std::vector<TrackerEvent> events;
  for (StationMachine& m : m_waiting) {
    events.push_back({TrackerEvent::Kind::Skipped, std::move(m), SkipReason::Stopped,
                      "still waiting when the station stopped starting machines; not updated, nothing was opened", 0});
  }
  m_waiting.clear();
  m_unannounced.clear();
  return events;
}

StationCounts MachineTracker::Counts() const {
  StationCounts counts;
  for (const auto& [key, last] : m_lastOutcome) ++(last.second ? counts.passed : counts.failed);
  for (const auto& [number, reason] : m_skipped)
    ++(reason == SkipReason::AlreadyDone ? counts.alreadyDone : counts.refused);
  counts.waiting = static_cast<unsigned>(m_waiting.size());
  counts.updating = static_cast<unsigned>(m_updating.size());
  return counts;
}

}  // namespace varnholt::station
