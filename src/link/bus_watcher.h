// The USB devices as the system lists them, read without opening any, and
// the bus's arrivals and departures; what differs between systems lives in
// bus_watcher_posix.cpp and bus_watcher_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "link/machine_bus.h"

namespace varnholt {

// What the system itself tells of a device, with nothing opened.
struct DeviceFacts {
  std::string product;  // the product string the device reported (UTF-8), empty when none
  // The device's serial string (UTF-8); empty when it has none, or when it
  // is not known yet.
  std::string serial;
  // False where the system kept an id of its own instead of the device's
  // serial string: only opening the machine reads it.
  bool serialKnown = true;
  bool configured = false;  // ready to be claimed
};

// Every USB device the system shows, by place as `list` writes it ("1-2.3").
std::map<std::string, DeviceFacts> ReadDeviceFacts();

// The libusb errors that mean one thing on one system and another elsewhere.
enum class UsbSystem { Linux, Windows };
UsbSystem ThisUsbSystem();

// Lists the bus and waits for it to change.
class BusWatcher {
 public:
  virtual ~BusWatcher() = default;

  // Why the bus cannot be used, empty when it can.
  virtual std::string Problem() const = 0;
  // Every device, in link order, without linkIndex. Opens nothing.
  virtual std::vector<UsbDeviceInfo> List() = 0;
  // Whether the system reports arrivals and departures; false when only a
  // rescan notices them.
  virtual bool Watch() = 0;
  // Up to `timeout`, or until Wake; true when a device arrived or left.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  // Ends a Wait at once, or the next one; from any thread.
  virtual void Wake() = 0;
  // Why watching failed, once per run of failures.
  virtual std::optional<std::string> TakeProblem() = 0;
};

// The system's own watcher: libusb's hotplug and sysfs on Linux; SetupAPI
// and a rescan every RESCAN_PERIOD on Windows.
std::unique_ptr<BusWatcher> MakeUsbBusWatcher();
inline constexpr std::chrono::milliseconds RESCAN_PERIOD{500};

// A link for a machine the bus listed, as MachineBus::MakeLink makes it.
using LinkMaker =
    std::function<std::unique_ptr<DeviceLink>(const UsbLinkOptions&, std::optional<std::uint8_t> address)>;

// A bus that lists and waits through the watcher and opens machines through
// links from `makeLink`: the USB bus, or a script in tests.
std::unique_ptr<MachineBus> MakeWatchedBus(std::unique_ptr<BusWatcher> watcher, LinkMaker makeLink);

}  // namespace varnholt
