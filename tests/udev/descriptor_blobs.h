// Raw descriptor bytes as the kernel's sysfs `descriptors` attribute holds
// them, built piece by piece for the udev helper's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace varnholt::udev::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t BULK = 0x02;
inline constexpr std::uint8_t INTERRUPT = 0x03;
inline constexpr std::uint8_t VENDOR = 0xFF;
inline constexpr std::uint8_t MASS_STORAGE = 0x08;

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes Device() {
  return {18, 0x01, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
}

inline Bytes Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints, std::uint8_t cls) {
  return {9, 0x04, number, alternate, endpoints, cls, 0, 0, 0};
}

inline Bytes Endpoint(std::uint8_t address, std::uint8_t attributes) {
  return {7, 0x05, address, attributes, 0x00, 0x02, 0};
}

// A configuration descriptor whose wTotalLength covers itself and body.
inline Bytes Configuration(const Bytes& body, std::uint8_t interfaces = 1) {
  const auto total = static_cast<std::uint16_t>(9 + body.size());
  Bytes c{9, 0x02, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8), interfaces, 1, 0,
          0x80, 50};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// The first interface of a machine: vendor-specific, bulk OUT, bulk IN, bulk IN.
inline Bytes MachineInterface() {
  return Join({Interface(0, 0, 3, VENDOR), Endpoint(0x01, BULK), Endpoint(0x82, BULK), Endpoint(0x83, BULK)});
}

inline Bytes Machine() { return Join({Device(), Configuration(MachineInterface())}); }

// A flash drive: bulk IN, bulk OUT.
inline Bytes Decoy() {
  return Join({Device(), Configuration(Join({Interface(0, 0, 2, MASS_STORAGE), Endpoint(0x81, BULK),
                                             Endpoint(0x02, BULK)}))});
}

}  // namespace varnholt::udev::test
