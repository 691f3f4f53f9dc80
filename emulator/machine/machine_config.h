// What a machine or a decoy device is, and what it saw: plain data that the
// umockdev bus and the kernel gadget both take, free of either transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/machine/machine_protocol.h"
#include "emulator/machine/usb_descriptors.h"

namespace varnholt::emulator {

// pid.codes test ids; no real product uses them.
inline constexpr std::uint16_t DEFAULT_MACHINE_VENDOR_ID = 0x1209;
inline constexpr std::uint16_t DEFAULT_MACHINE_PRODUCT_ID = 0x0001;
inline constexpr char DEFAULT_MACHINE_PRODUCT[] = "Varnholt Counting Machine";
inline constexpr std::uint8_t EMULATED_BUS = 1;

struct MachineConfig {
  std::string location;  // "1-2" or "1-2.3"; empty: the next free port of bus 1
  std::uint16_t vendorId = DEFAULT_MACHINE_VENDOR_ID;
  std::uint16_t productId = DEFAULT_MACHINE_PRODUCT_ID;
  std::string product = DEFAULT_MACHINE_PRODUCT;  // empty: no product string
  std::string serial;                             // empty: no serial number string
  InterfaceSpec usbInterface = MachineInterface();
  MachineBehaviour behaviour;
};

// A device that is not a machine. It answers descriptor requests and
// swallows OUT transfers, and counts every time someone opens it.
struct DeviceConfig {
  std::string location;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;
  std::uint8_t deviceClass = USB_CLASS_PER_INTERFACE;
  InterfaceSpec usbInterface;
};

DeviceConfig MassStorageDecoy();        // interface class 0x08, two bulk endpoints
DeviceConfig TwoEndpointVendorDecoy();  // vendor-specific, but only two endpoints

// What a device saw, at one moment.
struct DeviceReport {
  std::string location;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;
  std::string serial;
  std::uint8_t address = 0;  // its device number on the bus
  bool isMachine = false;
  bool plugged = true;
  std::vector<RecordedFrame> frames;  // every OUT transfer on the frame endpoint, byte for byte
  std::vector<std::uint8_t> image;    // payloads of the data frames it acknowledged, in order
  std::size_t malformedFrames = 0;
  std::size_t repliesSent = 0;       // reply transfers delivered to the host
  std::size_t opens = 0;             // times a program opened (or tried to open) the device node
  std::size_t claims = 0;            // interface claims granted
  std::size_t claimsRefused = 0;
  std::size_t portResets = 0;
  std::size_t driverDetachRequests = 0;  // attempts to disconnect a kernel driver
  std::size_t strayTransfers = 0;        // transfers on endpoints the protocol does not use
  std::size_t pendingTransfers = 0;      // submitted and not yet reaped, over all open handles
  std::size_t failedReaps = 0;           // reaps failed on purpose (reapErrorsFromFrame)
};

}  // namespace varnholt::emulator
