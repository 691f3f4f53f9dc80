// The station's exit rule: last outcome per machine, failures before
// interruptions.
#include "cli/station_exit.h"

#include <map>

#include "cli/exit_codes.h"

namespace varnholt::cli {

int StationExitStatus(const std::vector<UpdateEnd> &ends, bool interrupted) {
  std::map<std::string, const UpdateEnd *> last;
  for (const UpdateEnd &end : ends) {
    const UpdateEnd *&kept = last[end.machine];
    if (kept == nullptr || end.number >= kept->number)
      kept = &end;
  }
  for (const auto &[machine, end] : last) {
    if (end->failure && *end->failure != FailureCause::Interrupted)
      return EXIT_UPDATE_FAILED;
  }
  return interrupted ? EXIT_INTERRUPTED : EXIT_UPDATE_SUCCESS;
}

} // namespace varnholt::cli
