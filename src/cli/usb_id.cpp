// USB ids as `udev-rule --id` takes them and its rules write them; on every
// platform, since the parser keeps the command everywhere.
#include <algorithm>
#include <charconv>

#include "cli/udev_rule.h"
#include "link/device_link.h"

namespace varnholt::cli {

std::optional<std::uint16_t> ParseHex4(std::string_view text, bool lowerOnly) {
  const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (text.size() != 4 || (lowerOnly && !std::all_of(text.begin(), text.end(), lowerHex))) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<UsbId> ParseUsbId(std::string_view text) {
  if (text.size() != 9 || text[4] != ':') return std::nullopt;
  const auto vendor = ParseHex4(text.substr(0, 4), false);
  const auto product = ParseHex4(text.substr(5), false);
  if (!vendor || !product) return std::nullopt;
  return UsbId{*vendor, *product};
}

std::string FormatUsbId(const UsbId& id) { return varnholt::FormatUsbId(id.first, id.second); }

}  // namespace varnholt::cli
