// The production-line station: watches the bus and gives every machine that
// is plugged in the same image, each on its own thread, many at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_record.h"
#include "link/machine_bus.h"
#include "station/machine_tracker.h"
#include "station/station_observer.h"

namespace varnholt {
class ImageBuffer;
class UpdateSession;
}  // namespace varnholt

namespace varnholt::station {

inline constexpr char HISTORY_SOURCE_STATION[] = "station";

struct StationOptions {
  unsigned maxParallel = 0;  // updates at once; 0: no limit
  bool again = false;        // also update machines whose serial number already has this image
  std::string historyFolder;  // empty: history::DefaultHistoryFolder()
  // Every update's conversation is kept there as the recordings' policy
  // says; empty: recording::DefaultRecordingsFolder().
  std::string recordingsFolder;
  std::string toolVersion;  // the updater's, for the recordings' header
  // Listing the bus again at least this often; arrivals and departures that
  // libusb reports wake the watcher sooner.
  std::chrono::milliseconds rescanPeriod{500};
  // The batch ends once this many machines have ended an update; no more is
  // ever started. 0: no end.
  unsigned count = 0;
  // Each machine's update, from its first open, fails `timeout` past this. 0: no limit.
  std::chrono::milliseconds timeLimit{0};
  // Starts with starting stopped: machines wait until ResumeStarting.
  bool paused = false;
};

class Station {
 public:
  // The bus, the image and the observer must outlive the station. The image
  // is read, never copied, by every update; facts.sha256 decides "already
  // done", and only a success on a bus of the same kind (emulated or not)
  // counts.
  Station(MachineBus& bus, const ImageBuffer& image, history::ImageFacts facts, StationOptions options,
          StationObserver& observer);
  // Stops what still runs, as StopAll(Interrupted), and waits for it.
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Starts watching the bus; returns why it cannot (the bus's Problem),
  // empty once it watches.
  std::string Start();
  // No machine is started from now on; running updates go on to their end,
  // waiting machines wait.
  void StopStarting();
  // Waiting machines start again as places are free; not once the count is reached.
  void ResumeStarting();
  bool Starting() const;
  // The count of StationOptions was reached: the batch is over once idle.
  bool CountReached() const;
  // Each machine still waiting is reported skipped (Stopped) and dropped.
  // After StopStarting, when the front end ends the batch.
  void DropWaiting();
  // Also stops the running updates after their current step, with this
  // cause (Interrupted or TimedOut); each is recorded and its machine released.
  void StopAll(FailureCause cause);

  // No update runs, and none waits or starting has stopped. True before the
  // first machine arrives.
  bool Idle() const;
  // Waits for Idle, at most `bound`; returns Idle. Not from an observer call.
  bool WaitIdle(std::chrono::milliseconds bound);
  StationCounts Counts() const;

 private:
  class MachineView;
  struct Worker {
    StationMachine machine;
    std::thread thread;
    UpdateSession* session = nullptr;       // while its update is under way
    std::optional<FailureCause> stopCause;  // asked for before the session was there
    bool done = false;
  };

  void Watch();
  // Lists the bus, reports what changed and starts what may start.
  void ScanOnce();
  void RunMachine(Worker& worker);
  void JoinFinished();
  bool IdleLocked() const;
  bool CountReachedLocked() const;

  const ImageBuffer& m_image;
  const history::ImageFacts m_facts;
  const StationOptions m_options;
  const std::string m_historyFolder;
  const std::string m_recordingsFolder;
  StationObserver& m_observer;

  // Order: m_report before m_state. m_report is held around every observer call.
  std::mutex m_report;
  mutable std::mutex m_state;
  std::condition_variable m_changed;  // with m_state: an update ended, starting stopped
  MachineTracker m_tracker;
  std::list<Worker> m_workers;
  bool m_quit = false;

  MachineBus& m_bus;
  bool m_watching = false;  // Start succeeded; only the front end's thread sets it
  std::thread m_watcher;
};

}  // namespace varnholt::station
