// The USB devices as Linux's sysfs shows them: the only reads of sysfs.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "link/usb_bus_sysfs.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices/";
constexpr std::size_t SYSFS_ATTRIBUTE_MAX = 4096;  // a sysfs value fills at most a page

}  // namespace

std::string UsbSysfsText(const std::string& deviceName, const char* attribute) {
  std::ifstream in(SYSFS_USB_DEVICES + deviceName + "/" + attribute, std::ios::binary);
  if (!in) return {};
  std::string text(SYSFS_ATTRIBUTE_MAX + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return DecodeOutsideText(text);
}

// Costs a directory listing and a file per device beyond the root hubs, far
// less than a listing through a fresh libusb context.
std::string UsbBusSnapshot() {
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(SYSFS_USB_DEVICES)) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // Interfaces ("1-1:1.0") come and go with their device.
      if (name[0] == '.' || name.find(':') != std::string::npos) continue;
      std::string entry = name + " " + std::to_string(e->d_ino);
      // A root hub ("usb1") is configured from the start.
      if (name.rfind("usb", 0) != 0) entry += " " + UsbSysfsText(name, "bConfigurationValue");
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end());
  std::string snapshot;
  for (const std::string& entry : entries) snapshot += entry + "\n";
  return snapshot;
}

}  // namespace varnholt
