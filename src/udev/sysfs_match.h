// Whether the USB device at a sysfs path is a machine, read from its
// `descriptors` attribute only; the udev helper's whole decision.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::udev {

// The helper's exit statuses, as udev's PROGRAM match reads them.
inline constexpr int MATCH_MACHINE = 0;
inline constexpr int MATCH_NOT_MACHINE = 1;
inline constexpr int MATCH_REFUSED = 2;  // a path outside the root, a link, an unreadable file

inline constexpr char SYSFS_DEVICES_ROOT[] = "/sys/devices";

// devicePath must be root followed by plain folder names ("/sys/devices/
// pci0000:00/.../usb1/1-1"); no "." or "..", no empty name, no symbolic link
// anywhere below root. why says, for people, why the result is not MATCH_MACHINE.
int MatchDevice(const std::string& root, std::string_view devicePath, std::string& why);

}  // namespace varnholt::udev
