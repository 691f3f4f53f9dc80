// One update from its start to its record, the same for every front end: the
// link a front end gives it (a machine on USB, a recording played back,
// another platform's link) is recorded, driven by the sequencer on its tick,
// and when the update ends the machine is released, the recording written,
// and only then the history line appended, naming what was really written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "history/history_tee.h"
#include "link/device_link.h"
#include "recording/recorder.h"
#include "recording/recording_link.h"
#include "sequencer/update_report.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"

namespace varnholt {

class ImageBuffer;
class OperatorView;

struct SessionOptions {
  std::string source;         // "cli", "window", "station": in the history and the recording
  std::string historyFolder;  // where the history file is
  // Where recordings go; its source is the session's.
  recording::RecorderOptions recording;
  // Put between the sequencer and the recorded link (the -v trace); the
  // release at the end goes past it, straight to the recorded link.
  std::function<std::unique_ptr<DeviceLink>(DeviceLink& recorded)> decorate;
  std::chrono::milliseconds tickPeriod{TICK_PERIOD_MS};
  // The update, from its first tick, fails `timeout` once this has passed
  // (after the step under way); 0: no limit.
  std::chrono::milliseconds timeLimit{0};
  // The link's machines are recordings played back (MachineBus::Emulated).
  bool emulated = false;
};

// What the end of an update left behind.
struct SessionEnd {
  bool ran = false;       // an update ran and ended
  std::string recording;  // the recording written; empty when none was
};

// Use, on one thread (any thread may Stop):
//   UpdateSession session(link, image, view, options, warn);
//   session.Begin(facts);            // the history's and the recording's start
//   session.CountDevices();          // recorded, and given to the sequencer
//   if (session.Start()) session.Run();
//   const SessionEnd end = session.Finish();
// A window keeps one session for all its updates; Begin again for each.
class UpdateSession {
 public:
  // link, image and view outlive the session. warn gets one sentence when the
  // history or a recording cannot be written; the update goes on regardless.
  UpdateSession(DeviceLink& link, const ImageBuffer& image, OperatorView& view, SessionOptions options,
                std::function<void(const std::string&)> warn);
  // Finishes what was begun: a front end that is torn down loses no record.
  ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // The start of one update's record: the image, the time. From here the
  // recording holds every call on the link.
  void Begin(const history::ImageFacts& image);
  // Counts the machines through the sequencer's link and gives it the count.
  std::uint32_t CountDevices();
  // Starts the update; false when the sequencer refuses (no image, one runs).
  // A stop asked for since Begin is served at once.
  bool Start();
  // Ticks the update on this thread until it ends.
  void Run();
  // Asks the update to stop after its current step, with this cause
  // (Interrupted or TimedOut); from any thread, not from a signal handler.
  // Between Begin and Start it is kept for Start; otherwise ignored when no
  // update runs.
  void Stop(FailureCause cause);
  // After Run: releases the machine, writes the recording, then appends the
  // history line naming the recording that was written. Without an update
  // that ran, only releases. Calling it again does nothing.
  SessionEnd Finish();

  UpdateSequencer& Sequencer() { return m_sequencer; }
  const UpdateSequencer& Sequencer() const { return m_sequencer; }
  // The session's tick, for tests that run a scripted machine back to back.
  void SetTickPeriod(std::chrono::milliseconds period) { m_options.tickPeriod = period; }

 private:
  DeviceLink& SequencerLink();

  SessionOptions m_options;
  history::HistoryTee m_history;
  recording::Recorder m_recorder;
  recording::RecordingLink m_recorded;
  std::unique_ptr<DeviceLink> m_decorated;
  UpdateSequencer m_sequencer;

  std::mutex m_stopLock;  // over the three below, which Stop reads from any thread
  std::unique_ptr<UpdateRunner> m_runner;
  std::optional<FailureCause> m_stopBeforeStart;
  bool m_begun = false;
};

}  // namespace varnholt
