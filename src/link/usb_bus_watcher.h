// What the system's bus watchers share: one link of their own that never
// opens a machine, and a listing through a fresh libusb context only when
// the system's cheap snapshot of the bus has changed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "link/bus_watcher.h"
#include "link/usb_device_link.h"

namespace varnholt {

class UsbBusWatcher : public BusWatcher {
 public:
  UsbBusWatcher();

  std::string Problem() const override;
  std::vector<UsbDeviceInfo> List() override;

 protected:
  // A fingerprint of the bus that changes when a device arrives, leaves or
  // becomes ready; empty when it cannot be read. From any thread.
  virtual std::string Snapshot() const = 0;
  // Never opens a machine.
  UsbDeviceLink m_link;

 private:
  // The last listing, and the snapshot taken before it.
  std::mutex m_listing;
  std::vector<UsbDeviceInfo> m_devices;
  std::string m_snapshot;
};

}  // namespace varnholt
