// A recording read from memory in a process of its own where the system
// allows it, so that the peak memory measured is the read's alone.
#pragma once

#include <string>

namespace varnholt::recording {

struct ChildRead {
  std::string error;
  long peakGrowthKiB = -1;  // -1: not measured, or the child did not report
};

// False where no child can be made to measure in: the read runs here then.
extern const bool CHILD_READ_MEASURES;

ChildRead ReadInAChild(const std::string& file);

}  // namespace varnholt::recording
