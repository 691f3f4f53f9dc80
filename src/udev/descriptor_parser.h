// Reads a USB device's first interface out of the raw bytes of its sysfs
// `descriptors` attribute, for the udev helper: no USB library, every length checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "link/machine_rule.h"

namespace varnholt::udev {

// The kernel writes the 18-byte device descriptor, then each configuration's
// descriptors as the device sent them; only the first configuration counts.
inline constexpr std::size_t DEVICE_DESCRIPTOR_SIZE = 18;
inline constexpr std::size_t MAX_CONFIGURATION_SIZE = 0xFFFF;  // wTotalLength is 16 bits
inline constexpr std::size_t MAX_DESCRIPTORS_READ = DEVICE_DESCRIPTOR_SIZE + MAX_CONFIGURATION_SIZE;

// Alternate setting 0 of the first interface of the first configuration, as
// the link reads it through libusb; nullopt when the bytes hold no such
// interface. A descriptor whose length is 0, too short for its kind or runs
// past the end stops the walk: what came before it still counts.
std::optional<InterfaceSummary> ParseFirstInterface(std::span<const std::uint8_t> descriptors);

}  // namespace varnholt::udev
