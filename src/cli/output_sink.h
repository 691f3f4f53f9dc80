// How the output queue's writer hands bytes to stdout and stderr: blocking
// writes on the C runtime's descriptors, the platform's in output_sink_*.cpp.
#pragma once

#include <string_view>

namespace varnholt::cli {

// Writes every byte, waiting for a slow reader (also on a descriptor someone
// made non-blocking); returns early when the rest cannot be written (a closed
// pipe, EIO, a full disk): that output is lost, the update goes on. Bytes go
// as given: no "\r\n" for '\n'.
void WriteAll(int fd, std::string_view bytes);

// Whether two descriptors lead to the same open file (one terminal or
// console, `2>&1` into one file), so that their lines share one queue and keep
// their order. False where it cannot be told.
bool SameDestination(int a, int b);

}  // namespace varnholt::cli
