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

#include "files/folder.h"
#include "history/history_record.h"
#include "recording/queued_writer.h"
#include "recording/recording_format.h"

namespace varnholt {
class ImageBuffer;
}

namespace varnholt::recording {

class GzipMember;

inline constexpr char RECORDINGS_FOLDER_NAME[] = "recordings";
// Successful updates' recordings kept in the folder; failures are all kept.
inline constexpr std::size_t SUCCESSES_KEPT = 20;
// Seconds of a lagging disk at any update's pace, and little beside a 4 GiB image.
inline constexpr std::size_t WRITE_QUEUE_BYTES = 8u * 1024 * 1024;

// recordings in the state folder (history/state_folder.h); empty when none is known.
std::string DefaultRecordingsFolder();

struct RecorderOptions {
  std::string folder;  // where recordings go, named by time, place and result
  std::string path;    // when set, the one file the recording goes to instead (--record FILE)
  std::string source;  // "cli", "window", "station", as the history says it
  std::string tool;    // the updater's version
  std::size_t successesKept = SUCCESSES_KEPT;
  // Tests set the clock; the recorder reads it for every event.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Compressed bytes that may wait for the disk; a recording that would need
  // more is given up rather than hold the update up.
  std::size_t queueBytes = WRITE_QUEUE_BYTES;
  // Tests hold or fail the disk's writes here; empty: FileHandle::Write.
  WriteFunction write = {};
};

// The update session (src/session) keeps one beside its RecordingLink: it
// begins a recording with the history, finishes it with the history's line
// after the release, and ends it; WrittenPath() then says where it went.
// The file grows as the update goes: the header at the start, each event as
// it comes, compressed on the update's thread and written by a thread of the
// recorder's own. A --record FILE is checked first with CheckRecordingTarget
// (recording_target.h).
class Recorder final {
 public:
  // warn gets one sentence when a recording cannot be written, once per recorder.
  Recorder(const ImageBuffer& image, RecorderOptions options, std::function<void(const std::string&)> warn);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The update session calls these at the start and the end of each update.
  void BeginRecording(const history::ImageFacts& image);
  // The update's machine and outcome, from its history line; End writes them.
  void FinishRecording(const history::UpdateRecord& record);

  // Completes the finished update's recording, with whatever the link did
  // since (its release): the end line, then the name. A recording in which
  // no machine was opened (a place mistyped, none attached) holds nothing a
  // report needs, and is dropped here instead. The session, the next Begin
  // and the destructor call it; more calls do nothing.
  void End();

  // Where the last update's recording was written; empty until it was.
  const std::string& WrittenPath() const { return m_written; }

  // ---- for the decorator ----
  // Also false once the recording was given up: events are no longer wanted.
  bool Recording() const { return m_state != State::Idle && !m_dropped; }
  // Microseconds since the recording started.
  std::uint64_t Now() const;
  void Add(const Event& event);
  // A sent frame: by reference when it is the image's own data frame.
  void AddSend(std::span<const std::uint8_t> frame, LinkErrorKind result, std::uint64_t atUs, std::uint64_t tookUs);

 private:
  enum class State { Idle, Recording, Finished };
  void Warn(const std::string& why);
  bool OpenTemporary();
  bool CreatePartial(const std::string& prefix);
  void RemoveStalePartials(const std::string& prefix) const;
  void AddLine(const std::string& line);
  void Hand(std::string bytes);
  void Drop(const std::string& why);
  void Discard();
  std::string FinalName(const std::string& result, const std::string& location) const;
  void PruneSuccesses() const;

  const ImageBuffer& m_image;
  RecorderOptions m_options;
  std::function<void(const std::string&)> m_warn;
  bool m_warned = false;

  State m_state = State::Idle;
  bool m_dropped = false;  // given up: nothing more is written, and nothing named
  bool m_opened = false;   // a machine was opened since the recording began
  std::chrono::steady_clock::time_point m_start;
  Header m_header;
  std::unique_ptr<files::Folder> m_dir;
  files::FileHandle m_file;  // before the writer, which writes to it
  std::string m_folder;     // of the file being written
  std::string m_temporary;  // its name there while it is written
  std::string m_final;      // and once it is done
  std::string m_written;

  // The events' gzip member, compressed as they come and handed to the
  // writer piece by piece; the count and CRC-32 of the lines so far.
  std::unique_ptr<GzipMember> m_member;
  std::unique_ptr<QueuedWriter> m_writer;
  std::uint64_t m_lines = 0;
  std::uint32_t m_crc = 0;
  // Where the next data frame is looked for in the image.
  std::uint32_t m_nextOffset = 0;
  std::uint32_t m_lastOffset = 0;
};

}  // namespace varnholt::recording
