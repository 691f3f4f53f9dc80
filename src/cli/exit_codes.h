// Exit statuses of varnholt-updater-cli; scripts and production lines rely on them.
#pragma once

namespace varnholt::cli {

inline constexpr int EXIT_UPDATE_SUCCESS = 0;
inline constexpr int EXIT_UPDATE_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;        // bad usage, or an image that cannot be loaded
inline constexpr int EXIT_NO_DEVICE = 3;    // no machine attached
inline constexpr int EXIT_TIMEOUT = 124;     // --timeout ran out; the update was stopped
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C or SIGTERM; the update was stopped

}  // namespace varnholt::cli
