// What Linux's sysfs shows of the USB devices, read without libusb: kept in
// one place, as another system has no sysfs and will read its own.
#pragma once

#include <string>

namespace varnholt {

// One attribute of a device ("1-2.3", "product"), decoded for display; the
// kernel's own closing newline goes, any other stays (a serial "A\nB" is not
// the serial "A"). Empty when it cannot be read.
std::string UsbSysfsText(const std::string& deviceName, const char* attribute);

// What sysfs shows of the bus: each device's name and directory (a device
// plugged in again gets a new one), and whether it is configured yet; all
// that tells an arrival, a departure or a machine becoming ready. Empty when
// sysfs cannot be read.
std::string UsbBusSnapshot();

}  // namespace varnholt
