// udev rules that let the logged-in user reach the attached machines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::cli {

inline constexpr char UDEV_RULE_PATH[] = "/etc/udev/rules.d/60-varnholt-updater.rules";

// One line per distinct VID:PID, tagged uaccess: the seat rules (73-seat-late)
// then grant the logged-in local user access, and nobody else.
std::string BuildUdevRule(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ids);

// Replaces path with text through a new path.tmp, then syncs the folder.
// False, with the cause in error, when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace varnholt::cli
