// The order in which an update ends is decided here once: the machine is
// released (the recording's last event), the recording is completed, and the
// history line then names the file that is really there.
#include "session/update_session.h"

#include <utility>

namespace varnholt {

namespace {

recording::RecorderOptions RecordingOptions(const SessionOptions& options) {
  recording::RecorderOptions recording = options.recording;
  recording.source = options.source;
  return recording;
}

}  // namespace

UpdateSession::UpdateSession(DeviceLink& link, const ImageBuffer& image, OperatorView& view, SessionOptions options,
                             std::function<void(const std::string&)> warn)
    : m_options(std::move(options)),
      m_history(view, history::HistoryFile(m_options.historyFolder), m_options.source, warn),
      m_recorder(image, RecordingOptions(m_options), warn),
      m_recorded(link, m_recorder),
      m_decorated(m_options.decorate ? m_options.decorate(m_recorded) : nullptr),
      m_sequencer(SequencerLink(), image, m_history) {
  m_history.SetEmulatedBus(m_options.emulated);
}

UpdateSession::~UpdateSession() {
  Stop(FailureCause::Interrupted);
  Finish();
}

DeviceLink& UpdateSession::SequencerLink() { return m_decorated ? *m_decorated : m_recorded; }

void UpdateSession::Begin(const history::ImageFacts& image) {
  Finish();
  m_history.Begin(image);
  // The tee decodes the path for the history; the recording names no path.
  m_recorder.BeginRecording(image);
  std::lock_guard lock(m_stopLock);
  m_stopBeforeStart.reset();
  m_begun = true;
}

std::uint32_t UpdateSession::CountDevices() {
  const std::uint32_t count = SequencerLink().CountDevices();
  m_sequencer.SetDeviceCount(count);
  return count;
}

bool UpdateSession::Start() {
  if (!m_sequencer.StartUpdate()) return false;
  std::lock_guard lock(m_stopLock);
  m_runner = std::make_unique<UpdateRunner>(m_sequencer, m_options.tickPeriod, SteadyTickClock(), m_options.timeLimit);
  // StartUpdate forgets earlier requests; one that came since Begin is served now.
  if (m_stopBeforeStart) m_runner->Stop(*std::exchange(m_stopBeforeStart, std::nullopt));
  return true;
}

void UpdateSession::Run() {
  UpdateRunner* runner = nullptr;
  {
    std::lock_guard lock(m_stopLock);
    runner = m_runner.get();
  }
  // Only Finish, on this same thread, takes the runner away.
  if (runner != nullptr) runner->Run();
}

void UpdateSession::Stop(FailureCause cause) {
  std::lock_guard lock(m_stopLock);
  if (m_runner) {
    m_runner->Stop(cause);
  } else if (m_begun) {
    m_stopBeforeStart = cause;
  }
}

SessionEnd UpdateSession::Finish() {
  bool begun = false;
  {
    std::lock_guard lock(m_stopLock);
    begun = std::exchange(m_begun, false);
    m_stopBeforeStart.reset();
  }
  if (!begun) return {};
  // An update that was started and not run to its end (a front end torn
  // down mid-way) ends here, as a stop, so that it is recorded as one.
  if (m_sequencer.IsRunning()) {
    Stop(FailureCause::Interrupted);
    Run();
  }
  {
    std::lock_guard lock(m_stopLock);
    m_runner.reset();
  }
  // The machine goes back first: the release is the recording's last event,
  // and no other program waits for the disk.
  m_recorded.CloseDevice();
  SessionEnd end;
  const history::UpdateRecord* finished = m_history.Finished();
  end.ran = finished != nullptr;
  if (finished != nullptr) m_recorder.FinishRecording(*finished);
  // Written now or dropped; a recording never finished (no update ran) is dropped.
  m_recorder.End();
  end.recording = m_recorder.WrittenPath();
  m_history.Commit(end.recording);
  return end;
}

}  // namespace varnholt
