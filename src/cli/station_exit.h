// The station's exit status, from how each machine's updates ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sequencer/update_report.h"

namespace varnholt::cli {

// How one update ended: passed (no failure), or failed with this cause.
struct UpdateEnd {
  std::string machine; // who it was, the same for every update of one machine
  // The station's number of the plug-in it ran for: of one machine's
  // updates, the latest plug-in's is its last, whichever ended last.
  std::uint64_t number = 0;
  std::optional<FailureCause> failure;
};

// Each machine counts by the last of its updates. 1 (EXIT_UPDATE_FAILED) when
// any machine's last update failed, a timeout included, interrupted or not;
// an update the operator stopped (Interrupted) is no failure. 130
// (EXIT_INTERRUPTED) when interrupted with no failure; else 0. As the
// station's counts: a pulled machine's failure that comes after its replug
// passed does not undo that pass.
int StationExitStatus(const std::vector<UpdateEnd> &ends, bool interrupted);

} // namespace varnholt::cli
