// Keeps the recording of each update: what the link decorator reports goes
// into one compressed file per update, named and kept by the policy below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "history/history_record.h"
#include "recording/recording_format.h"

namespace varnholt {
class ImageBuffer;
}

namespace varnholt::recording {

inline constexpr char RECORDINGS_FOLDER_NAME[] = "recordings";
// Successful updates' recordings kept in the folder; failures are all kept.
inline constexpr std::size_t SUCCESSES_KEPT = 20;

// $XDG_STATE_HOME/varnholt-updater/recordings; empty when no state folder is known.
std::string DefaultRecordingsFolder();

struct RecorderOptions {
  std::string folder;  // where recordings go, named by time, place and result
  std::string path;    // when set, the one file the recording goes to instead (--record FILE)
  std::string source;  // "cli", "window", "station", as the history says it
  std::string tool;    // the updater's version
  std::size_t successesKept = SUCCESSES_KEPT;
  // Tests set the clock; the recorder reads it for every event.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The update session (src/session) keeps one beside its RecordingLink: it
// begins a recording with the history, finishes it with the history's line
// after the release, and ends it; WrittenPath() then says where it went.
class Recorder final {
 public:
  // warn gets one sentence when a recording cannot be written, once per recorder.
  Recorder(const ImageBuffer& image, RecorderOptions options, std::function<void(const std::string&)> warn);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The update session calls these at the start and the end of each update.
  void BeginRecording(const history::ImageFacts& image);
  std::string FinishRecording(const history::UpdateRecord& record);

  // Writes the finished update's recording, with whatever the link did since
  // (its release). The decorator's CloseDevice, the next Begin and the
  // destructor call it; more calls do nothing.
  void End();

  // Where the last update's recording was written; empty until it was.
  const std::string& WrittenPath() const { return m_written; }

  // ---- for the decorator ----
  bool Recording() const { return m_state != State::Idle; }
  // The update has ended; what comes now is the release.
  bool Finished() const { return m_state == State::Finished; }
  // Microseconds since the recording started.
  std::uint64_t Now() const;
  void Add(const Event& event);
  // A sent frame: by reference when it is the image's own data frame.
  void AddSend(std::span<const std::uint8_t> frame, LinkErrorKind result, std::uint64_t atUs, std::uint64_t tookUs);

 private:
  enum class State { Idle, Recording, Finished };
  void Warn(const std::string& why);
  bool OpenTemporary();
  void Discard();
  std::string FinalName(const std::string& result, const std::string& location) const;
  void PruneSuccesses() const;

  const ImageBuffer& m_image;
  RecorderOptions m_options;
  std::function<void(const std::string&)> m_warn;
  bool m_warned = false;

  State m_state = State::Idle;
  std::chrono::steady_clock::time_point m_start;
  Header m_header;
  int m_folderFd = -1;
  int m_fileFd = -1;
  std::string m_folder;     // of the file being written
  std::string m_temporary;  // its name there while it is written
  std::string m_final;      // and once it is done
  std::string m_written;

  struct Events;
  std::unique_ptr<Events> m_events;
  // Where the next data frame is looked for in the image.
  std::uint32_t m_nextOffset = 0;
  std::uint32_t m_lastOffset = 0;
};

}  // namespace varnholt::recording
