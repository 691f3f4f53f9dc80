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

#include "emulator/machine/machine_config.h"

namespace varnholt::emulator {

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
