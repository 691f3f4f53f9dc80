// The bounded walk over a device's raw descriptors.
#include "udev/descriptor_parser.h"

#include <algorithm>

namespace varnholt::udev {

namespace {

constexpr std::uint8_t TYPE_DEVICE = 0x01;
constexpr std::uint8_t TYPE_CONFIGURATION = 0x02;
constexpr std::uint8_t TYPE_INTERFACE = 0x04;
constexpr std::uint8_t TYPE_ENDPOINT = 0x05;
constexpr std::size_t CONFIGURATION_SIZE = 9;
constexpr std::size_t INTERFACE_SIZE = 9;
constexpr std::size_t ENDPOINT_SIZE = 7;

// Byte offsets inside each kind of descriptor.
constexpr std::size_t AT_LENGTH = 0;
constexpr std::size_t AT_TYPE = 1;
constexpr std::size_t AT_TOTAL_LENGTH = 2;  // configuration, little-endian
constexpr std::size_t AT_INTERFACE_NUMBER = 2;
constexpr std::size_t AT_ALTERNATE_SETTING = 3;
constexpr std::size_t AT_NUM_ENDPOINTS = 4;
constexpr std::size_t AT_INTERFACE_CLASS = 5;
constexpr std::size_t AT_ENDPOINT_ADDRESS = 2;
constexpr std::size_t AT_ENDPOINT_ATTRIBUTES = 3;

}  // namespace

std::optional<InterfaceSummary> ParseFirstInterface(std::span<const std::uint8_t> descriptors) {
  if (descriptors.size() < DEVICE_DESCRIPTOR_SIZE || descriptors[AT_TYPE] != TYPE_DEVICE) return std::nullopt;
  std::span<const std::uint8_t> config = descriptors.subspan(DEVICE_DESCRIPTOR_SIZE);
  if (config.size() < CONFIGURATION_SIZE || config[AT_LENGTH] < CONFIGURATION_SIZE ||
      config[AT_TYPE] != TYPE_CONFIGURATION) {
    return std::nullopt;
  }
  // The first configuration ends where it says; what follows is the next one.
  const std::size_t headerLength = config[AT_LENGTH];
  const std::size_t total = static_cast<std::size_t>(config[AT_TOTAL_LENGTH] | (config[AT_TOTAL_LENGTH + 1] << 8));
  config = config.first(std::min(total, config.size()));

  std::optional<InterfaceSummary> found;
  std::optional<std::uint8_t> firstNumber;  // of the first interface descriptor met
  std::size_t wantEndpoints = 0;
  for (std::size_t at = headerLength; at + 2 <= config.size();) {
    const std::size_t length = config[at + AT_LENGTH];
    if (length < 2 || length > config.size() - at) break;
    const std::span<const std::uint8_t> d = config.subspan(at, length);
    at += length;
    if (d[AT_TYPE] == TYPE_INTERFACE) {
      if (found || length < INTERFACE_SIZE) break;  // the chosen interface's endpoints end here
      // Alternate settings of one interface follow each other; another number
      // means the first interface had no setting 0.
      if (!firstNumber) firstNumber = d[AT_INTERFACE_NUMBER];
      if (d[AT_INTERFACE_NUMBER] != *firstNumber) break;
      if (d[AT_ALTERNATE_SETTING] != 0) continue;
      found = InterfaceSummary{d[AT_INTERFACE_NUMBER], d[AT_INTERFACE_CLASS], {}};
      wantEndpoints = d[AT_NUM_ENDPOINTS];
    } else if (d[AT_TYPE] == TYPE_ENDPOINT && found) {
      if (length < ENDPOINT_SIZE) break;
      // Endpoints beyond the count the interface gives are not its own, as
      // the kernel and libusb see it.
      if (found->endpoints.size() < wantEndpoints) {
        found->endpoints.push_back({d[AT_ENDPOINT_ADDRESS], d[AT_ENDPOINT_ATTRIBUTES]});
      }
    }
    // Anything else (class-specific, companion, association) is stepped over.
  }
  return found;
}

}  // namespace varnholt::udev
