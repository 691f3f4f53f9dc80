// Windows's names of USB devices, taken apart.
#include "link/windows_usb_names.h"

#include <charconv>

namespace varnholt {

namespace {

// Takes vendor, product, serial and hub port out of Windows device text by cutting fixed markers
// off string views and converting what lies between. ParseUsbInstanceId handles the instance id,
// and the two location readers each turn one style of text into a port through the same converter.
// A field that does not fit gives nullopt, not a partial result. Nothing is kept between calls.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only text is folded to capitals, so a prefix holding a lower-case letter could never match.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Exactly four hex digits.
std::optional<std::uint16_t> Hex4(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first non-digit, so without the test of end "12G4" would pass
  // as 0x12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A port number 1..255, all of `text` in decimal.
std::optional<std::uint8_t> Port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Leading zeros are fine, so "0002" gives 2, while "0" and "256" are refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 255)
    return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<InstanceIdParts> ParseUsbInstanceId(std::string_view id) {
  constexpr std::string_view PREFIX = "USB\\VID_";
  if (!StartsWithNoCase(id, PREFIX)) return std::nullopt;
  id.remove_prefix(PREFIX.size());
  const std::size_t slash = id.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view ids = id.substr(0, slash);
  const std::string_view last = id.substr(slash + 1);
  // "1209&PID_0001" and nothing more: "&MI_00" is one interface of a device.
  if (ids.size() != 13 || !StartsWithNoCase(ids.substr(4), "&PID_")) return std::nullopt;
  // The 13 characters are four digits, the five of "&PID_", and four digits from offset 9.
  const std::optional<std::uint16_t> vendor = Hex4(ids.substr(0, 4));
  const std::optional<std::uint16_t> product = Hex4(ids.substr(9));
  if (!vendor || !product || last.empty() || last.find('\\') != std::string_view::npos) return std::nullopt;
  InstanceIdParts parts;
  parts.vendorId = *vendor;
  parts.productId = *product;
  parts.serialKnown = last.find('&') == std::string_view::npos;
  if (parts.serialKnown) parts.serial = std::string(last);
  return parts;
}

std::optional<std::uint8_t> PortFromLocationInformation(std::string_view information) {
  constexpr std::string_view PREFIX = "Port_#";
  if (information.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  information.remove_prefix(PREFIX.size());
  // With no dot, find gives npos and substr keeps the whole rest.
  return Port(information.substr(0, information.find('.')));
}

std::optional<std::uint8_t> PortFromLocationPath(std::string_view path) {
  constexpr std::string_view TOKEN = "#USB(";
  // The last token is the hop nearest the device: "#USBROOT(0)#USB(1)#USB(2)" gives 2.
  const std::size_t at = path.rfind(TOKEN);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = path.substr(at + TOKEN.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  return Port(rest.substr(0, close));
}

}  // namespace varnholt
