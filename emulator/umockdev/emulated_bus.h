// Emulated USB bus with counting machines and decoy devices, on umockdev's
// usbfs emulation, so that the real libusb code path runs without hardware.
//
// The process must have umockdev's preload library loaded: link with the
// varnholt_emulator library (it adds the preload), or run under
// `varnholt-emulator -- PROGRAM`. Create the bus before any libusb context
// and destroy it after the last one. Devices may be added and unplugged from
// any thread meanwhile: each comes and goes with a uevent, so libusb's
// rescans and hotplug callbacks see it, as on a real system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

struct BusState;
struct DeviceState;

class EmulatedDevice {
 public:
  EmulatedDevice(BusState* bus, DeviceState* state);

  const std::string& Location() const;
  std::uint8_t Address() const;
  bool IsMachine() const;

  std::vector<RecordedFrame> Frames() const;
  std::vector<std::uint8_t> ReassembledImage() const;
  std::size_t PortResets() const;
  std::size_t Opens() const;
  std::size_t PendingTransfers() const;
  DeviceReport Report() const;

  bool IsPlugged() const;
  // Pulls the plug: pending transfers end with "no device", later ones fail.
  void Unplug();

 private:
  BusState* m_bus;  // owns this view; both live as long as the EmulatedBus
  DeviceState* m_state;
};

class EmulatedBus {
 public:
  EmulatedBus();  // throws std::runtime_error when umockdev's preload is not loaded
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Each adds one device, with its hubs when the location needs them, and
  // returns it; the reference lives as long as the bus.
  EmulatedDevice& AddMachine(const MachineConfig& config = {});
  EmulatedDevice& AddDevice(const DeviceConfig& config);

  // Machines and decoys in the order they were added; hubs are not listed.
  std::vector<EmulatedDevice*> Devices() const;

  // Receives one line per event (frame, reply, reset, ...); called from
  // umockdev's worker thread.
  void SetEventLog(std::function<void(const std::string&)> log);

  // The testbed's root, also in $UMOCKDEV_DIR while the bus lives.
  std::string RootDir() const;

  // Whether this process has umockdev's preload library loaded.
  static bool PreloadActive();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace varnholt::emulator
