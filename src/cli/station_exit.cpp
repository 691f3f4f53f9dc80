// The station's exit rule: last outcome per machine, failures before interruptions.
#include "cli/station_exit.h"

#include <map>

#include "cli/exit_codes.h"

namespace varnholt::cli {

int StationExitStatus(const std::vector<UpdateEnd>& ends, bool interrupted) {
  std::map<std::string, std::optional<FailureCause>> last;
  for (const UpdateEnd& end : ends) last[end.machine] = end.failure;
  for (const auto& [machine, failure] : last) {
    if (failure && *failure != FailureCause::Interrupted) return EXIT_UPDATE_FAILED;
  }
  return interrupted ? EXIT_INTERRUPTED : EXIT_UPDATE_SUCCESS;
}

}  // namespace varnholt::cli
