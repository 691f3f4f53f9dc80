// Which USB devices are counting machines, decided from descriptors alone,
// and how a device's place on the bus is written ("1-2", "1-2.3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

inline constexpr std::uint8_t MACHINE_INTERFACE_CLASS = 0xFF;  // vendor-specific
inline constexpr std::size_t MACHINE_MIN_ENDPOINTS = 3;
// Positions in the endpoint list; position 0 is the control endpoint.
inline constexpr std::size_t OUT_ENDPOINT_POSITION = 1;
inline constexpr std::size_t IN_ENDPOINT_POSITION = 3;

inline constexpr std::uint8_t ENDPOINT_DIR_IN = 0x80;
inline constexpr std::uint8_t ENDPOINT_TYPE_MASK = 0x03;
inline constexpr std::uint8_t ENDPOINT_TYPE_BULK = 0x02;
inline constexpr std::size_t MAX_PORT_DEPTH = 7;  // USB allows seven tiers

struct EndpointSummary {
  std::uint8_t address = 0;     // bEndpointAddress
  std::uint8_t attributes = 0;  // bmAttributes
};

// The first interface (alternate setting 0) of the first configuration.
struct InterfaceSummary {
  std::uint8_t number = 0;
  std::uint8_t interfaceClass = 0;
  std::vector<EndpointSummary> endpoints;  // in descriptor order
};

// Empty when the interface makes its device a machine; otherwise the reason
// for people, e.g. "2 endpoints, needs 3". nullopt means no such interface.
std::string WhyNotMachine(const std::optional<InterfaceSummary>& firstInterface);

// "1-2.3" for bus 1, ports 2 then 3; "usb1" for the root hub of bus 1.
std::string FormatLocation(std::uint8_t bus, std::span<const std::uint8_t> ports);

// "bus 1 port 2.3", for error messages.
std::string DescribeLocation(std::uint8_t bus, std::span<const std::uint8_t> ports);

// True for "BUS-PORT[.PORT...]" with numbers 1..255 and at most seven ports.
bool IsValidLocation(std::string_view location);

}  // namespace varnholt
