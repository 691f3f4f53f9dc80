// A station observer for tests: records every event it is told, and lets the
// test wait, with a bound, for a state of those records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "station/station_observer.h"

namespace varnholt::station::test {

struct Event {
  // "arrived", "left", "skipped", "waiting", "started", "log", "target", "succeeded", "failed", "warning", "finished"
  std::string kind;
  StationMachine machine;
  // skipped: keyword; waiting: ahead; target: its serial; failed: cause keyword; log, warning: text
  std::string detail;
};

class RecordingObserver final : public StationObserver {
 public:
  // Set before the station starts; called from the watcher thread at each start.
  std::function<void(const StationMachine&)> onStarted;

  void MachineArrived(const StationMachine& m) override { Add("arrived", m); }
  void MachineLeft(const StationMachine& m) override { Add("left", m); }
  void MachineSkipped(const StationMachine& m, SkipReason reason, const std::string& sentence) override {
    std::lock_guard lock(m_mutex);
    m_sentences[m.number] = sentence;
    AddLocked("skipped", m, SkipKeyword(reason));
  }
  void MachineWaiting(const StationMachine& m, unsigned ahead) override { Add("waiting", m, std::to_string(ahead)); }
  void UpdateStarted(const StationMachine& m) override {
    {
      std::lock_guard lock(m_mutex);
      m_maxUpdating = std::max(m_maxUpdating, ++m_updating);
      AddLocked("started", m);
    }
    if (onStarted) onStarted(m);
  }
  void LogLine(const StationMachine& m, const std::string& text) override { Add("log", m, text); }
  void Target(const StationMachine& m, const MachineIdentity& identity) override { Add("target", m, identity.serial); }
  void Succeeded(const StationMachine& m) override { Add("succeeded", m); }
  void HistoryWarning(const StationMachine& m, const std::string& sentence) override { Add("warning", m, sentence); }
  void Failed(const StationMachine& m, const FailureReason& reason) override {
    std::lock_guard lock(m_mutex);
    m_failures[m.number] = reason;
    AddLocked("failed", m, CauseKeyword(reason.cause));
  }
  void UpdateFinished(const StationMachine& m, const MachineOutcome& outcome) override {
    std::lock_guard lock(m_mutex);
    --m_updating;
    AddLocked("finished", m, outcome.passed ? "passed" : "failed");
  }

  // Waits until `done` holds over the events; false when it did not within the bound.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return done(m_events); });
  }
  bool WaitForCount(const std::string& kind, std::size_t count) {
    return WaitFor([&](const std::vector<Event>& events) { return CountOf(events, kind) >= count; });
  }
  static std::size_t CountOf(const std::vector<Event>& events, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // The kinds of one machine's events, by its place, leaving out the log lines.
  std::vector<std::string> KindsAt(const std::string& location) const {
    std::vector<std::string> kinds;
    for (const Event& e : Events())
      if (e.machine.location == location && e.kind != "log") kinds.push_back(e.kind);
    return kinds;
  }
  // The details of one kind of event, in order, with the place: "1-2:no_reply".
  std::vector<std::string> Details(const std::string& kind) const {
    std::vector<std::string> out;
    for (const Event& e : Events())
      if (e.kind == kind) out.push_back(e.machine.location + ":" + e.detail);
    return out;
  }
  std::vector<std::string> Locations(const std::string& kind) const {
    std::vector<std::string> out;
    for (const Event& e : Events())
      if (e.kind == kind) out.push_back(e.machine.location);
    return out;
  }
  std::map<std::uint64_t, FailureReason> Failures() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
  }
  std::map<std::uint64_t, std::string> Sentences() const {
    std::lock_guard lock(m_mutex);
    return m_sentences;
  }
  int MaxUpdating() const {
    std::lock_guard lock(m_mutex);
    return m_maxUpdating;
  }

 private:
  void Add(const char* kind, const StationMachine& m, std::string detail = {}) {
    std::lock_guard lock(m_mutex);
    AddLocked(kind, m, std::move(detail));
  }
  void AddLocked(const char* kind, const StationMachine& m, std::string detail = {}) {
    m_events.push_back({kind, m, std::move(detail)});
    m_changed.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  std::map<std::uint64_t, FailureReason> m_failures;
  std::map<std::uint64_t, std::string> m_sentences;
  int m_updating = 0;
  int m_maxUpdating = 0;
};

}  // namespace varnholt::station::test
