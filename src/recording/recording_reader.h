// Reads a recording back, whole and checked: a file that is cut short, of
// another format version, edited or damaged is refused with a sentence that
// says which, and never read past its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/recording_format.h"

namespace varnholt::recording {

// Far beyond any update's recording (a 1 MiB update takes well under 1 MiB).
inline constexpr std::size_t MAX_RECORDING_FILE_BYTES = 64u * 1024 * 1024;
inline constexpr std::size_t MAX_RECORDING_TEXT_BYTES = 256u * 1024 * 1024;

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
