// An INF file that binds Windows' WinUSB driver to machines by their exact
// USB ids, for administrators who sign and deploy a driver package of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/udev_rule.h"

namespace varnholt::cli {

// The device interface the INF gives the machines; fixed, so that every INF
// written for them, on every PC, names the same one.
inline constexpr char WINUSB_INTERFACE_GUID[] = "{11F08380-F713-43BE-9D94-14103004881A}";

struct InfDate {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
};

// The whole INF, CRLF line ends as Windows' own INF files have, ASCII only.
// One hardware id line per id (USB\VID_xxxx&PID_xxxx) and per architecture:
// never a class or compatible id, which would take every device of that class
// from its driver. date and version make the DriverVer line; version is the
// tool's ("1.0.0"), padded to the four parts Windows wants.
std::string BuildWinUsbInf(const std::vector<UsbId>& ids, const InfDate& date, std::string_view version);

}  // namespace varnholt::cli
