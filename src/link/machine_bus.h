// Where machines come from: the USB bus, or recordings played back in the
// process. Front ends and the station list, watch and open machines through
// it, and never name the kind of bus they were given.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/device_link.h"

namespace varnholt {

struct UsbLinkOptions {
  // "BUS-PORT[.PORT...]" as `list` prints it; when set, only a machine there is seen.
  std::string location;
  // The machine's serial number as `list` prints it; when set, only a machine with it is seen.
  std::string serial;
  // Open machine 0 at construction, as the window does; listing turns it off.
  bool openAtStart = true;
};

// One USB device as `list --all` shows it.
struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;  // port path from the root hub; empty for a root hub
  std::string location;             // "1-2.3", or "usb1" for a root hub
  std::uint8_t address = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;       // product string as the system lists it (UTF-8), empty when unreadable
  std::string serial;        // serial number as the system lists it (UTF-8), empty when it has none
  // False where the system did not keep the device's serial string (Windows,
  // at times): serial is empty, and only opening the machine reads it.
  bool serialKnown = true;
  std::string friendlyName;  // product string, or "vvvv:pppp" when there is none
  bool isMachine = false;
  // The system has set a configuration (Linux: sysfs bConfigurationValue;
  // Windows: a driver and no problem): a device is listed, descriptors and
  // all, a moment before it can be claimed.
  bool configured = false;
  std::string reason;                // why it is not a machine; empty for a machine
  std::optional<unsigned> linkIndex;  // the index OpenDevice takes, for machines the link sees
  bool emulated = false;              // a recording played back in-process, not hardware
};

// Whether a link made with these options (and device number, when given)
// sees this device: the one filter of every bus's links and listings.
inline bool LinkSees(const UsbLinkOptions& options, std::optional<std::uint8_t> address, const UsbDeviceInfo& info) {
  return info.isMachine && (options.location.empty() || options.location == info.location) &&
         (!address || *address == info.address) && (options.serial.empty() || options.serial == info.serial);
}

class MachineBus {
 public:
  virtual ~MachineBus() = default;

  // True when the machines are recordings played back, not hardware.
  virtual bool Emulated() const = 0;
  // Why the bus cannot be used ("cannot use USB: init failed: other"), empty
  // when it can.
  virtual std::string Problem() const = 0;

  // Every device on the bus as it is now, in link order. Opens nothing.
  virtual std::vector<UsbDeviceInfo> ListDevices() = 0;

  // A link that sees only what the options let it (and only the machine with
  // this device number, when given), as UsbDeviceLink's constructors do. From
  // any thread; each link is used on one thread.
  virtual std::unique_ptr<DeviceLink> MakeLink(const UsbLinkOptions& options,
                                               std::optional<std::uint8_t> address = std::nullopt) = 0;

  // Arrivals and departures wake WaitForDeviceChange where the bus can report
  // them; false when only listing again notices a change.
  virtual bool WatchDeviceChanges() = 0;
  // Waits up to `timeout`, or until a device arrived or left, or
  // WakeDeviceWait was called. True when a device arrived or left.
  virtual bool WaitForDeviceChange(std::chrono::milliseconds timeout) = 0;
  // Ends a WaitForDeviceChange at once, or the next one; from any thread.
  virtual void WakeDeviceWait() = 0;
  // Why watching failed, once per run of failures; nullopt when nothing is new.
  virtual std::optional<std::string> TakeWatchProblem() = 0;

  // For a machine played back: the first place where the program talked
  // differently from the recording, as one sentence for people ("frame 5
  // (pack 4) differs from the recording at byte 17"); empty when it did not,
  // or the machine at `location` is not played back. From any thread.
  virtual std::string FirstDifference(const std::string& location) const = 0;
};

// The machines on USB, through libusb.
std::unique_ptr<MachineBus> MakeUsbBus();

}  // namespace varnholt
