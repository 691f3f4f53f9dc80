// Reads a recording back, checked: a file that is cut short, of another
// format version, edited or damaged is refused with a sentence that says
// which, and never read past its bytes. The file is read as a stream, so
// memory never depends on its size or on what its lines claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/recording_format.h"

namespace varnholt::recording {

// The longest line read. The longest a recording writes is a few KiB (a
// 512-byte frame as hex with its keys, a header with long strings); a
// longer one is refused rather than held, whatever the file says.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
// The deepest a line's brackets nest. Recordings nest at most 2 deep (the
// header's machine, image and outcome); the JSON parser is never handed more.
inline constexpr std::size_t MAX_LINE_NESTING = 8;

class ByteSource;

// A recording file checked whole, then read event by event. Open reads the
// whole file once and checks it (every line, and the end line's count and
// CRC-32 against every byte before it) before anything is used; Next then
// reads the events from the file again, in order. Both passes hold one line
// and zlib's state at a time.
class RecordingFile {
 public:
  struct Opened {
    std::unique_ptr<RecordingFile> file;
    std::string error;  // why it was refused, e.g. "line 7: unknown event 'sent'"
  };
  // The file's path leads the error. Only a regular file is read.
  static Opened Open(const std::string& path);
  // Bytes in memory, which must outlive the RecordingFile.
  static Opened FromBytes(std::span<const std::uint8_t> fileBytes);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // The header; from version 2 on with the machine and outcome of the end line.
  const Header& GetHeader() const { return m_header; }
  // The events before the end line.
  std::uint64_t EventCount() const { return m_events; }

  // The next event; false after the last, or when the file no longer reads
  // as it did when it was checked (Error() then says so).
  bool Next(Event& event);
  const std::string& Error() const { return m_error; }
  // Another reader of the same file, from its first event, on its own.
  std::unique_ptr<RecordingFile> Again() const;

 private:
  class Pass;
  using Sources = std::function<std::unique_ptr<ByteSource>()>;
  RecordingFile(Sources sources, Header header, std::uint64_t events, std::uint32_t crc);
  static Opened Check(Sources sources);

  Sources m_sources;  // a new reader of the file's bytes from its start, for each pass
  Header m_header;
  std::uint64_t m_events = 0;
  std::uint32_t m_crc = 0;  // of every line before the end line
  std::unique_ptr<Pass> m_pass;
  std::uint64_t m_given = 0;
  bool m_done = false;
  std::string m_error;
};

// A recording whole in memory: for small ones (tests, an import checked
// before it is written). Players read a RecordingFile instead.
struct Recording {
  Header header;
  std::vector<Event> events;  // in order, without the end line
};

struct ReadResult {
  std::optional<Recording> recording;
  std::string error;  // why it was refused, e.g. "line 7: unknown event 'sent'"
};

ReadResult ReadRecording(std::span<const std::uint8_t> fileBytes);
// Its inverse for a recording that is whole in memory (an import): the
// bytes of the file, laid out as the recorder lays them out, end line included.
std::string PackRecording(const Recording& recording);
// The file's path leads the error.
ReadResult ReadRecordingFile(const std::string& path);

}  // namespace varnholt::recording
