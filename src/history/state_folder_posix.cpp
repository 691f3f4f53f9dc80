// The state folder on POSIX: $XDG_STATE_HOME/varnholt-updater, or
// ~/.local/state/varnholt-updater when XDG_STATE_HOME is unset or relative.
#include "history/state_folder.h"

#include <cstdlib>

#include "history/history_file.h"

namespace varnholt::history {

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/" + HISTORY_FOLDER_NAME;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/" + HISTORY_FOLDER_NAME;
  return {};
}

const char* NoStateFolderReason() { return "neither XDG_STATE_HOME nor HOME is set"; }

}  // namespace varnholt::history
