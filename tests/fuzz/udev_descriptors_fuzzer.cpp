// Feeds arbitrary bytes, as a device's sysfs `descriptors`, to the udev
// helper's parser and the machine rule. Any read outside the input is caught
// by the sanitizers; a summary the bytes cannot hold is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "udev/descriptor_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto summary = varnholt::udev::ParseFirstInterface(std::span<const std::uint8_t>(data, size));
  // Each endpoint takes 7 bytes of the input, and the interface counts at most 255.
  if (summary && (summary->endpoints.size() > 255 || summary->endpoints.size() * 7 > size)) std::abort();
  const std::string why = varnholt::WhyNotMachine(summary);
  if (why.empty() && (!summary || summary->endpoints.size() < varnholt::MACHINE_MIN_ENDPOINTS)) std::abort();
  return 0;
}
