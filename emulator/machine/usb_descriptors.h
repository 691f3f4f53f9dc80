// USB descriptors of the emulated devices, written byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::emulator {

inline constexpr std::uint8_t USB_CLASS_PER_INTERFACE = 0x00;
inline constexpr std::uint8_t USB_CLASS_MASS_STORAGE = 0x08;
inline constexpr std::uint8_t USB_CLASS_HUB = 0x09;
inline constexpr std::uint8_t USB_CLASS_VENDOR = 0xFF;

inline constexpr std::uint8_t ENDPOINT_BULK = 0x02;
inline constexpr std::uint8_t ENDPOINT_INTERRUPT = 0x03;
inline constexpr std::uint16_t HIGH_SPEED_BULK_PACKET = 512;
inline constexpr std::uint16_t FULL_SPEED_BULK_PACKET = 64;

// bDescriptorType values, as descriptors carry them and GET_DESCRIPTOR asks for them.
inline constexpr std::uint8_t DESCRIPTOR_TYPE_DEVICE = 1;
inline constexpr std::uint8_t DESCRIPTOR_TYPE_CONFIG = 2;
inline constexpr std::uint8_t DESCRIPTOR_TYPE_STRING = 3;
inline constexpr std::uint8_t DESCRIPTOR_TYPE_INTERFACE = 4;
inline constexpr std::uint8_t DESCRIPTOR_TYPE_ENDPOINT = 5;

inline constexpr std::uint8_t STRING_INDEX_MANUFACTURER = 1;
inline constexpr std::uint8_t STRING_INDEX_PRODUCT = 2;
inline constexpr std::uint8_t STRING_INDEX_SERIAL = 3;

struct EndpointSpec {
  std::uint8_t address = 0;  // bit 7 set for IN
  std::uint8_t attributes = ENDPOINT_BULK;
  std::uint16_t maxPacketSize = HIGH_SPEED_BULK_PACKET;
  std::uint8_t interval = 0;
};

struct InterfaceSpec {
  std::uint8_t interfaceClass = USB_CLASS_VENDOR;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  std::vector<EndpointSpec> endpoints;  // in descriptor order
};

struct DescriptorSpec {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t deviceRelease = 0x0100;  // bcdDevice
  std::uint8_t deviceClass = USB_CLASS_PER_INTERFACE;
  std::string manufacturer;  // empty: no string descriptor
  std::string product;
  std::string serial;
  InterfaceSpec usbInterface;
};

// A machine's interface: bulk OUT at position 1, an unused bulk IN at
// position 2 and the reply endpoint, bulk IN, at position 3. The unused IN
// endpoint catches a link that takes "the first IN endpoint" instead.
InterfaceSpec MachineInterface();
InterfaceSpec MassStorageInterface();
InterfaceSpec TwoEndpointVendorInterface();
InterfaceSpec HubInterface();

std::vector<std::uint8_t> BuildDeviceDescriptor(const DescriptorSpec& device);
std::vector<std::uint8_t> BuildEndpointDescriptor(const EndpointSpec& endpoint);
// The interface descriptor followed by its endpoints'.
std::vector<std::uint8_t> BuildInterfaceDescriptors(const InterfaceSpec& usbInterface);
// The first configuration with its one interface and endpoints, as one block.
std::vector<std::uint8_t> BuildConfigDescriptor(const DescriptorSpec& device);
// String descriptor 0: the one supported language, US English.
std::vector<std::uint8_t> BuildLanguageDescriptor();
// UTF-8 text as a UTF-16LE string descriptor, cut to the 126 characters that fit.
std::vector<std::uint8_t> BuildStringDescriptor(std::string_view utf8);

// Two lower-case hex digits a byte, as umockdev's "H:" lines and the frame records take them.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace varnholt::emulator
