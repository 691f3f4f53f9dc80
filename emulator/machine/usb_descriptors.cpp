// Device, configuration and string descriptors in their wire layout.
#include "emulator/machine/usb_descriptors.h"

#include <cstddef>

namespace varnholt::emulator {

namespace {

// Builds the byte blocks a USB device hands out to describe itself. An InterfaceSpec from one of
// the small factory functions goes into a DescriptorSpec, and the Build functions write its fields
// out in the order the USB standard lays down, 16-bit values low byte first. The configuration
// block nests the interface block, which nests the endpoint blocks. Each length constant must
// equal the number of bytes its function pushes, because a host steps from one descriptor to the
// next by these lengths.
constexpr std::uint8_t DEVICE_DESCRIPTOR_LENGTH = 18;
constexpr std::uint8_t CONFIG_DESCRIPTOR_LENGTH = 9;
constexpr std::uint8_t INTERFACE_DESCRIPTOR_LENGTH = 9;
constexpr std::uint8_t ENDPOINT_DESCRIPTOR_LENGTH = 7;
constexpr std::uint16_t USB_2_0 = 0x0200;
constexpr std::uint8_t CONTROL_PACKET_SIZE = 64;
constexpr std::uint8_t CONFIGURATION_VALUE = 1;
constexpr std::uint8_t BUS_POWERED = 0x80;
constexpr std::uint8_t MAX_POWER_100MA = 50;  // in 2 mA units
constexpr std::uint16_t LANGUAGE_US_ENGLISH = 0x0409;
constexpr std::size_t MAX_STRING_UNITS = 126;  // (255 - 2) / 2
constexpr char16_t REPLACEMENT = u'?';

// Low byte first: 0x0409 is written as 09 04.
void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Code points of the Basic Multilingual Plane; anything else becomes '?'.
std::u16string DecodeUtf8(std::string_view text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned code = lead;
    bool valid = true;
    // The lead byte tells how many continuation bytes follow and holds the top bits of the code.
    // For C3 BC the lead gives 3 and the next byte adds six bits: (3 << 6) | 0x3C is 0xFC.
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07u;
    } else if (lead >= 0x80) {
      valid = false;  // a continuation byte or no UTF-8 at all
    }
    // True only for a sequence cut off by the end of the text. Marking it invalid keeps the loop
    // below from reading past the end.
    if (i + extra >= text.size()) valid = valid && extra == 0;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    // A code above 0xFFFF does not fit one UTF-16 unit, so the whole four-byte sequence becomes a
    // single '?'.
    units.push_back(valid && code <= 0xFFFF ? static_cast<char16_t>(code) : REPLACEMENT);
    // After a bad sequence only one byte is skipped, so decoding picks up again at the next good
    // character. A cut-off E2 82 therefore gives two '?'.
    i += valid ? extra + 1 : 1;
  }
  return units;
}

}  // namespace

// Bit 7 of an endpoint address marks the direction towards the host, so this is one bulk endpoint
// out and two in.
InterfaceSpec MachineInterface() {
  return {USB_CLASS_VENDOR, 0, 0, {{0x02, ENDPOINT_BULK}, {0x84, ENDPOINT_BULK}, {0x86, ENDPOINT_BULK}}};
}

InterfaceSpec MassStorageInterface() {
  // SCSI transparent command set, bulk-only transport.
  return {USB_CLASS_MASS_STORAGE, 0x06, 0x50, {{0x81, ENDPOINT_BULK}, {0x02, ENDPOINT_BULK}}};
}

// Same class as the machine's interface and two of its three endpoints; only 0x84 is absent, so a
// host has to look at the endpoints to tell them apart.
InterfaceSpec TwoEndpointVendorInterface() {
  return {USB_CLASS_VENDOR, 0, 0, {{0x02, ENDPOINT_BULK}, {0x86, ENDPOINT_BULK}}};
}

InterfaceSpec HubInterface() { return {USB_CLASS_HUB, 0, 0, {{0x81, ENDPOINT_INTERRUPT, 4, 12}}}; }

std::vector<std::uint8_t> BuildDeviceDescriptor(const DescriptorSpec& device) {
  std::vector<std::uint8_t> d;
  d.push_back(DEVICE_DESCRIPTOR_LENGTH);
  d.push_back(DESCRIPTOR_TYPE_DEVICE);
  PutLe16(d, USB_2_0);
  d.push_back(device.deviceClass);
  d.push_back(0);  // subclass
  d.push_back(0);  // protocol
  d.push_back(CONTROL_PACKET_SIZE);
  PutLe16(d, device.vendorId);
  PutLe16(d, device.productId);
  PutLe16(d, device.deviceRelease);
  // Index 0 tells the host that there is no such string, so it does not ask for one.
  d.push_back(device.manufacturer.empty() ? 0 : STRING_INDEX_MANUFACTURER);
  d.push_back(device.product.empty() ? 0 : STRING_INDEX_PRODUCT);
  d.push_back(device.serial.empty() ? 0 : STRING_INDEX_SERIAL);
  d.push_back(1);  // one configuration
  return d;
}

std::vector<std::uint8_t> BuildEndpointDescriptor(const EndpointSpec& e) {
  std::vector<std::uint8_t> d;
  d.push_back(ENDPOINT_DESCRIPTOR_LENGTH);
  d.push_back(DESCRIPTOR_TYPE_ENDPOINT);
  d.push_back(e.address);
  d.push_back(e.attributes);
  PutLe16(d, e.maxPacketSize);
  d.push_back(e.interval);
  return d;
}

std::vector<std::uint8_t> BuildInterfaceDescriptors(const InterfaceSpec& i) {
  std::vector<std::uint8_t> d;
  d.push_back(INTERFACE_DESCRIPTOR_LENGTH);
  d.push_back(DESCRIPTOR_TYPE_INTERFACE);
  d.push_back(0);  // interface number
  d.push_back(0);  // alternate setting
  d.push_back(static_cast<std::uint8_t>(i.endpoints.size()));
  d.push_back(i.interfaceClass);
  d.push_back(i.interfaceSubClass);
  d.push_back(i.interfaceProtocol);
  d.push_back(0);  // no interface string
  for (const EndpointSpec& e : i.endpoints) {
    const std::vector<std::uint8_t> endpoint = BuildEndpointDescriptor(e);
    d.insert(d.end(), endpoint.begin(), endpoint.end());
  }
  return d;
}

std::vector<std::uint8_t> BuildConfigDescriptor(const DescriptorSpec& device) {
  const InterfaceSpec& i = device.usbInterface;
  // The total covers the whole block, not just this header, since hosts use it to fetch everything
  // in one request. For the machine's three endpoints it is 9 + 9 + 7 * 3 = 39. Any descriptor
  // added to the body must be counted here too.
  const std::size_t total =
      CONFIG_DESCRIPTOR_LENGTH + INTERFACE_DESCRIPTOR_LENGTH + ENDPOINT_DESCRIPTOR_LENGTH * i.endpoints.size();
  std::vector<std::uint8_t> d;
  d.push_back(CONFIG_DESCRIPTOR_LENGTH);
  d.push_back(DESCRIPTOR_TYPE_CONFIG);
  PutLe16(d, static_cast<std::uint16_t>(total));
  d.push_back(1);  // one interface
  d.push_back(CONFIGURATION_VALUE);
  d.push_back(0);  // no configuration string
  // Bit 7 has to be set in every configuration; bit 6, left clear, would mean self-powered.
  d.push_back(BUS_POWERED);
  d.push_back(MAX_POWER_100MA);

  const std::vector<std::uint8_t> body = BuildInterfaceDescriptors(i);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The answer to a request for string 0: the list of languages, here a single one, hence 4 bytes.
std::vector<std::uint8_t> BuildLanguageDescriptor() {
  std::vector<std::uint8_t> d{4, DESCRIPTOR_TYPE_STRING};
  PutLe16(d, LANGUAGE_US_ENGLISH);
  return d;
}

std::vector<std::uint8_t> BuildStringDescriptor(std::string_view utf8) {
  std::u16string units = DecodeUtf8(utf8);
  // The length field is one byte. 126 units give 2 + 2 * 126 = 254, while 127 would give 256 and
  // wrap to 0. Longer text is cut without notice.
  if (units.size() > MAX_STRING_UNITS) units.resize(MAX_STRING_UNITS);
  std::vector<std::uint8_t> d;
  d.push_back(static_cast<std::uint8_t>(2 + 2 * units.size()));
  d.push_back(DESCRIPTOR_TYPE_STRING);
  for (const char16_t u : units) PutLe16(d, static_cast<std::uint16_t>(u));
  return d;
}

// Two lowercase digits per byte with nothing between them, so 0x0A becomes "0a" and the leading
// zero is kept.
std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

}  // namespace varnholt::emulator
