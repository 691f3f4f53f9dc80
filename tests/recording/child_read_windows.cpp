// No fork on Windows: the read runs in the test's own process, and its
// sentence is checked without a memory figure.
#include "child_read.h"

#include <cstdint>
#include <vector>

#include "recording/recording_reader.h"

namespace varnholt::recording {

const bool CHILD_READ_MEASURES = false;

ChildRead ReadInAChild(const std::string& file) {
  return {ReadRecording(std::vector<std::uint8_t>(file.begin(), file.end())).error, -1};
}

}  // namespace varnholt::recording
