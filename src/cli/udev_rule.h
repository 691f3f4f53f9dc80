// udev rules by id, for machines the packaged rule cannot recognise by their
// descriptors: written, read back and merged by `udev-rule`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::cli {

// Not the packaged rule's name: a file in /etc of the same name would hide it from udev.
inline constexpr char UDEV_RULE_PATH[] = "/etc/udev/rules.d/60-varnholt-updater-ids.rules";
// Where udev-rule wrote before, hiding the packaged rule; --install takes its ids over.
inline constexpr char EARLIER_UDEV_RULE_PATH[] = "/etc/udev/rules.d/60-varnholt-updater.rules";

using UsbId = std::pair<std::uint16_t, std::uint16_t>;  // VID, PID

// Four hex digits (lower case only when lowerOnly).
std::optional<std::uint16_t> ParseHex4(std::string_view text, bool lowerOnly);
// "vvvv:pppp", four hex digits each.
std::optional<UsbId> ParseUsbId(std::string_view text);
std::string FormatUsbId(const UsbId& id);

// One line per id, tagged uaccess: the seat rules (73-seat-late) then grant
// the logged-in local user access, and nobody else.
std::string BuildUdevRule(const std::vector<UsbId>& ids);

// The ids of a rule BuildUdevRule wrote (this version or the one before);
// nullopt, with the line and why in error, for anything else.
std::optional<std::vector<UsbId>> ParseUdevRule(std::string_view text, std::string& error);

struct RuleMerge {
  std::vector<UsbId> kept;   // in the rule at the path already
  std::vector<UsbId> added;  // new to it
};

// Reads the rule at path (none there: nothing kept) and merges ids into it.
// False, with why in error, when the file there is not one udev-rule wrote,
// cannot be read or is no plain file: it must not be replaced.
bool MergeWithRuleAt(const std::string& path, const std::vector<UsbId>& ids, RuleMerge& merge, std::string& error);

struct UdevRulePaths {
  std::string rule = UDEV_RULE_PATH;
  std::string earlier = EARLIER_UDEV_RULE_PATH;
};

// Merges ids into the rule at paths.rule, with those of an earlier
// udev-rule's file at paths.earlier, which it then removes; writes only when
// something changed and says what it added, kept and removed. A file it did
// not write is never replaced or removed. Returns the exit status; changed
// tells whether udev should reload.
int InstallUdevRule(const UdevRulePaths& paths, const std::vector<UsbId>& ids, bool& changed);

// Replaces path with text through a new path.tmp, then syncs the folder.
// False, with the cause in error, when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace varnholt::cli
