// The machine rule and the spelling of bus locations.
#include "link/machine_rule.h"

#include <charconv>
#include <cstdio>

namespace varnholt {

namespace {

// Judges from an interface's class and endpoint list whether its device is a machine, and writes
// and checks bus locations. WhyNotMachine stops at the first rule broken and returns its reason.
// FormatLocation and DescribeLocation share JoinPorts, while IsValidLocation consumes its text
// number by number through TakeNumber. Nothing is kept between calls.
bool IsBulk(const EndpointSummary& e) { return (e.attributes & ENDPOINT_TYPE_MASK) == ENDPOINT_TYPE_BULK; }
bool IsIn(const EndpointSummary& e) { return (e.address & ENDPOINT_DIR_IN) != 0; }

std::string JoinPorts(std::span<const std::uint8_t> ports) {
  std::string text;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(ports[i]);
  }
  return text;
}

// Parses a number 1..255 from the front of text; advances past it.
bool TakeNumber(std::string_view& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const auto used = static_cast<std::size_t>(end - text.data());
  // At most three digits are taken, so "001" passes as 1 but "0001" does not; 256 fails on range.
  // A refusal leaves text as it was.
  if (ec != std::errc() || used == 0 || used > 3 || value == 0 || value > 255) return false;
  text.remove_prefix(used);
  return true;
}

}  // namespace

std::string WhyNotMachine(const std::optional<InterfaceSummary>& firstInterface) {
  if (!firstInterface) return "no interface in the first configuration";
  const InterfaceSummary& i = *firstInterface;
  char text[96];
  if (i.interfaceClass != MACHINE_INTERFACE_CLASS) {
    std::snprintf(text, sizeof text, "interface class 0x%02x, not vendor-specific", i.interfaceClass);
    return text;
  }
  // Must come before the indexing below: positions 1 and 3 count from one and so read elements 0
  // and 2, which exist only with three endpoints.
  if (i.endpoints.size() < MACHINE_MIN_ENDPOINTS) {
    std::snprintf(text, sizeof text, "%zu endpoint%s, needs %zu", i.endpoints.size(),
                  i.endpoints.size() == 1 ? "" : "s", MACHINE_MIN_ENDPOINTS);
    return text;
  }
  const EndpointSummary& out = i.endpoints[OUT_ENDPOINT_POSITION - 1];
  if (!IsBulk(out) || IsIn(out)) {
    std::snprintf(text, sizeof text, "endpoint %zu is not bulk OUT", OUT_ENDPOINT_POSITION);
    return text;
  }
  const EndpointSummary& in = i.endpoints[IN_ENDPOINT_POSITION - 1];
  if (!IsBulk(in) || !IsIn(in)) {
    std::snprintf(text, sizeof text, "endpoint %zu is not bulk IN", IN_ENDPOINT_POSITION);
    return text;
  }
  return {};
}

std::string FormatLocation(std::uint8_t bus, std::span<const std::uint8_t> ports) {
  if (ports.empty()) return "usb" + std::to_string(bus);
  return std::to_string(bus) + "-" + JoinPorts(ports);
}

std::string DescribeLocation(std::uint8_t bus, std::span<const std::uint8_t> ports) {
  std::string text = "bus " + std::to_string(bus);
  if (!ports.empty()) text += " port " + JoinPorts(ports);
  return text;
}

bool IsValidLocation(std::string_view location) {
  std::string_view rest = location;
  if (!TakeNumber(rest) || rest.empty() || rest.front() != '-') return false;
  rest.remove_prefix(1);
  // For "1-2.3" this takes 2 at depth 1, the dot, then 3 at depth 2, and ends on empty text.
  // "1-2." fails because no digit follows the dot, and an eighth port fails on depth.
  for (std::size_t depth = 1;; ++depth) {
    if (depth > MAX_PORT_DEPTH || !TakeNumber(rest)) return false;
    if (rest.empty()) return true;
    if (rest.front() != '.') return false;
    rest.remove_prefix(1);
  }
}

}  // namespace varnholt
