// The station's threads: one watcher that lists the bus and decides, and one
// thread per machine that runs that machine's update from its own link.
#include "station/station.h"

#include <algorithm>
#include <set>

#include "history/history_file.h"
#include "image/image_buffer.h"
#include "link/signal_mask.h"
#include "recording/recorder.h"
#include "sequencer/operator_view.h"
#include "session/update_session.h"
#include "text/outside_text.h"

namespace varnholt::station {

namespace {

// What the history says of this image: the serial numbers that have a
// success of it, or why the history cannot be read. A missing history is an
// empty one; a damaged line is skipped. A success counts only on a bus of its
// own kind: a recording played back proves nothing of the real machine with
// its serial, and a real update does not make a recording's machine done.
struct HistoryAnswer {
  std::set<std::string> done;
  std::string problem;
};

HistoryAnswer ReadHistory(const std::string& folder, const std::string& sha256, bool emulated) {
  HistoryAnswer answer;
  const history::ReadResult read = history::HistoryFile(folder).Read();
  if (read.unreadable) {
    // The reader puts why the file cannot be read before any damaged line.
    answer.problem =
        read.warnings.empty() ? "cannot read " + history::HistoryFile(folder).Path() : read.warnings.front();
    return answer;
  }
  for (const history::UpdateRecord& r : read.records) {
    if (r.result == history::RESULT_SUCCESS && r.image.sha256 == sha256 && !r.serial.empty() &&
        r.emulated == emulated)
      answer.done.insert(r.serial);
  }
  return answer;
}

}  // namespace

// One machine's operator view: every report goes to the observer, tagged
// with the machine, under the station's report lock.
class Station::MachineView final : public OperatorView {
 public:
  MachineView(Station& station, const StationMachine& machine) : m_station(station), m_machine(machine) {}

  void ClearLog() override { Tell([&](StationObserver& o) { o.ClearLog(m_machine); }); }
  void AppendLogLine(const std::string& text) override { Tell([&](StationObserver& o) { o.LogLine(m_machine, text); }); }
  void ReplaceFirstLogLine(const std::string& text) override {
    Tell([&](StationObserver& o) { o.FirstLogLine(m_machine, text); });
  }
  void SetSendLengthText(const std::string& text) override {
    Tell([&](StationObserver& o) { o.SendLength(m_machine, text); });
  }
  void SetProgressPos(int position) override { Tell([&](StationObserver& o) { o.Progress(m_machine, position); }); }
  void ReportTransfer(const TransferProgress& progress) override {
    Tell([&](StationObserver& o) { o.Transfer(m_machine, progress); });
  }
  void ReportOpenFailure(const OpenFailure& failure) override {
    Tell([&](StationObserver& o) { o.OpenFailed(m_machine, failure); });
  }
  void ReportTarget(const MachineIdentity& machine) override {
    Tell([&](StationObserver& o) { o.Target(m_machine, machine); });
  }
  void FinishUpdateSuccess() override {
    m_outcome = MachineOutcome{true, std::nullopt, {}, {}};
    Tell([&](StationObserver& o) { o.Succeeded(m_machine); });
  }
  void FinishUpdateFailure(const FailureReason& reason) override {
    m_outcome = MachineOutcome{false, reason, {}, {}};
    Tell([&](StationObserver& o) { o.Failed(m_machine, reason); });
  }
  void Warn(const std::string& sentence) {
    Tell([&](StationObserver& o) { o.HistoryWarning(m_machine, sentence); });
  }

  const MachineOutcome& Outcome() const { return m_outcome; }

 private:
  template <typename Call>
  void Tell(const Call& call) {
    std::lock_guard lock(m_station.m_report);
    call(m_station.m_observer);
  }

  Station& m_station;
  const StationMachine m_machine;
  MachineOutcome m_outcome;
};

Station::Station(MachineBus& bus, const ImageBuffer& image, history::ImageFacts facts, StationOptions options,
                 StationObserver& observer)
    : m_image(image),
      m_facts(std::move(facts)),
      m_options(std::move(options)),
      m_historyFolder(m_options.historyFolder.empty() ? history::DefaultHistoryFolder() : m_options.historyFolder),
      m_recordingsFolder(m_options.recordingsFolder.empty() ? recording::DefaultRecordingsFolder()
                                                            : m_options.recordingsFolder),
      m_observer(observer),
      m_tracker(m_options.maxParallel, m_options.again, nullptr, m_options.count),
      m_bus(bus) {
  if (m_options.paused) m_tracker.StopStarting();
}

Station::~Station() {
  {
    std::lock_guard lock(m_state);
    m_quit = true;
  }
  StopAll(FailureCause::Interrupted);
  if (m_watching) m_bus.WakeDeviceWait();
  if (m_watcher.joinable()) m_watcher.join();
  // The watcher is gone: nothing starts any more, and only this thread joins.
  for (Worker& w : m_workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::string Station::Start() {
  if (m_watching) return "the station is already watching";
  if (std::string problem = m_bus.Problem(); !problem.empty()) return problem;
  m_watching = true;
  m_watcher = std::thread(&Station::Watch, this);
  return {};
}

void Station::StopStarting() {
  {
    std::lock_guard lock(m_state);
    m_tracker.StopStarting();
  }
  m_changed.notify_all();
}

void Station::StopAll(FailureCause cause) {
  {
    std::lock_guard lock(m_state);
    m_tracker.StopStarting();
    for (Worker& w : m_workers) {
      if (w.done) continue;
      // A worker that has no session yet stops as soon as it has one.
      w.stopCause = cause;
      if (w.session != nullptr) w.session->Stop(cause);
    }
  }
  m_changed.notify_all();
}

void Station::ResumeStarting() {
  {
    std::lock_guard lock(m_state);
    m_tracker.ResumeStarting();
  }
  m_changed.notify_all();
  if (m_watching) m_bus.WakeDeviceWait();
}

bool Station::Starting() const {
  std::lock_guard lock(m_state);
  return m_tracker.Starting();
}

bool Station::CountReachedLocked() const { return m_tracker.CountReached(); }

bool Station::CountReached() const {
  std::lock_guard lock(m_state);
  return CountReachedLocked();
}

void Station::DropWaiting() {
  std::lock_guard report(m_report);
  std::vector<TrackerEvent> events;
  {
    std::lock_guard lock(m_state);
    events = m_tracker.DropWaiting();
  }
  for (const TrackerEvent& e : events) m_observer.MachineSkipped(e.machine, e.reason, e.sentence);
  m_changed.notify_all();
}

bool Station::IdleLocked() const {
  const StationCounts counts = m_tracker.Counts();
  return counts.updating == 0 && (counts.waiting == 0 || !m_tracker.Starting()) && !m_tracker.DecisionDue();
}

bool Station::Idle() const {
  std::lock_guard lock(m_state);
  return IdleLocked();
}

bool Station::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_state);
  return m_changed.wait_for(lock, bound, [this] { return IdleLocked(); });
}

StationCounts Station::Counts() const {
  std::lock_guard lock(m_state);
  return m_tracker.Counts();
}

void Station::Watch() {
  BlockOutsideSignals();
  m_bus.WatchDeviceChanges();
  for (;;) {
    {
      std::lock_guard lock(m_state);
      if (m_quit) break;
    }
    ScanOnce();
    JoinFinished();
    m_bus.WaitForDeviceChange(m_options.rescanPeriod);
    if (const auto problem = m_bus.TakeWatchProblem()) {
      std::lock_guard report(m_report);
      m_observer.WatchProblem(*problem);
    }
  }
}

void Station::ScanOnce() {
  const std::vector<UsbDeviceInfo> devices = m_bus.ListDevices();
  bool needsHistory = false;
  {
    std::lock_guard lock(m_state);
    needsHistory = m_tracker.NeedsHistory(devices);
  }
  // Read with no lock held, so that no machine's reports wait for the file.
  HistoryAnswer history;
  if (needsHistory) history = ReadHistory(m_historyFolder, m_facts.sha256, m_bus.Emulated());

  std::lock_guard report(m_report);
  std::vector<TrackerEvent> events;
  std::vector<Worker*> started;
  {
    std::lock_guard lock(m_state);
    if (needsHistory) {
      m_tracker.SetAlreadyDone([&history](const std::string& serial) { return history.done.count(serial) != 0; });
      m_tracker.SetHistoryProblem(history.problem);
    }
    events = m_tracker.Scan(devices);
    m_tracker.SetAlreadyDone(nullptr);
    m_tracker.SetHistoryProblem({});
    for (StationMachine& m : m_tracker.TakeStartable()) {
      m_workers.push_back(Worker{std::move(m), {}, nullptr, std::nullopt, false});
      started.push_back(&m_workers.back());
    }
    // Only a machine that found no room is said to wait.
    for (TrackerEvent& e : m_tracker.AnnounceWaiting()) events.push_back(std::move(e));
  }
  for (const TrackerEvent& e : events) {
    switch (e.kind) {
      case TrackerEvent::Kind::Arrived: m_observer.MachineArrived(e.machine); break;
      case TrackerEvent::Kind::Left: m_observer.MachineLeft(e.machine); break;
      case TrackerEvent::Kind::Skipped: m_observer.MachineSkipped(e.machine, e.reason, e.sentence); break;
      case TrackerEvent::Kind::Waiting: m_observer.MachineWaiting(e.machine, e.ahead); break;
    }
  }
  // Still under the report lock: a machine's first report comes after its start.
  for (Worker* w : started) {
    m_observer.UpdateStarted(w->machine);
    w->thread = std::thread(&Station::RunMachine, this, std::ref(*w));
  }
  m_changed.notify_all();
}

void Station::JoinFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(m_state);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
      const auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), m_workers, it);
      it = next;
    }
  }
  for (Worker& w : finished) w.thread.join();
}

void Station::RunMachine(Worker& worker) {
  BlockOutsideSignals();
  const StationMachine machine = worker.machine;  // set before this thread started
  MachineView view(*this, machine);
  SessionEnd end;
  {
    // Bound to this machine alone, by place and device number; opened once, by the update.
    UsbLinkOptions options;
    options.location = machine.location;
    options.openAtStart = false;
    const std::unique_ptr<DeviceLink> link = m_bus.MakeLink(options, machine.address);
    SessionOptions sessionOptions;
    sessionOptions.source = HISTORY_SOURCE_STATION;
    sessionOptions.emulated = m_bus.Emulated();
    sessionOptions.historyFolder = m_historyFolder;
    sessionOptions.recording.folder = m_recordingsFolder;
    sessionOptions.recording.tool = m_options.toolVersion;
    sessionOptions.timeLimit = m_options.timeLimit;
    UpdateSession session(*link, m_image, view, sessionOptions, [&view](const std::string& why) { view.Warn(why); });
    // The recording starts here, so that it holds the count.
    session.Begin(m_facts);
    {
      std::lock_guard lock(m_state);
      worker.session = &session;
      // A stop that came before the session was there is served by its start.
      if (worker.stopCause) session.Stop(*worker.stopCause);
    }
    session.CountDevices();
    if (session.Start()) session.Run();
    {
      std::lock_guard lock(m_state);
      worker.session = nullptr;
    }
    end = session.Finish();
  }
  MachineOutcome outcome = view.Outcome();
  outcome.recording = end.recording;
  if (!outcome.passed && machine.emulated) outcome.difference = DecodeOutsideText(m_bus.FirstDifference(machine.location));
  {
    std::lock_guard report(m_report);
    {
      std::lock_guard lock(m_state);
      m_tracker.Finished(machine.number, outcome.passed);
      worker.done = true;
    }
    m_observer.UpdateFinished(machine, outcome);
  }
  m_changed.notify_all();
  // The watcher starts the next waiting machine.
  m_bus.WakeDeviceWait();
}

}  // namespace varnholt::station
