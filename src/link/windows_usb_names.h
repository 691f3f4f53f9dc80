// How Windows names a USB device: the serial inside its instance id, and its
// port on the parent hub. Pure text work, so both systems build and test it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

struct InstanceIdParts {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serial;  // the device's own serial string; empty when not known
  // False when Windows generated the last part (it holds '&') because the
  // device had no serial it could use: only opening the machine reads it.
  bool serialKnown = false;
};

// "USB\VID_1209&PID_0001\A1B2" -> 1209, 0001, "A1B2", known. nullopt for
// what is not a whole USB device (an interface "...&MI_00", a hub's root).
std::optional<InstanceIdParts> ParseUsbInstanceId(std::string_view instanceId);

// The port on the parent hub, read the way libusb reads it on Windows, so
// that the two agree on a device's place: "Port_#0002.Hub_#000D" from the
// location information, else the last "#USB(2)" of the first location path.
std::optional<std::uint8_t> PortFromLocationInformation(std::string_view information);
std::optional<std::uint8_t> PortFromLocationPath(std::string_view path);

}  // namespace varnholt
