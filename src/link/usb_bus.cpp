// The USB bus as a MachineBus: watching through one link of its own that
// never opens a machine, listing afresh when sysfs shows a change, and a
// fresh UsbDeviceLink for each machine.
#include <memory>
#include <mutex>

#include "link/machine_bus.h"
#include "link/usb_device_link.h"
#include "link/usb_bus_sysfs.h"

namespace varnholt {

namespace {

UsbLinkOptions ListingOptions() {
  UsbLinkOptions options;
  options.openAtStart = false;
  return options;
}

class UsbBus final : public MachineBus {
 public:
  UsbBus() : m_watch(ListingOptions()) {}

  bool Emulated() const override { return false; }
  std::string Problem() const override {
    if (m_watch.Ready()) return {};
    const LinkError error = m_watch.LastError();
    return "cannot use USB: " + error.operation + " failed: " + DescribeLinkErrorKind(error.kind);
  }
  std::vector<UsbDeviceInfo> ListDevices() override {
    // Debian's libusb keeps a context's device list up to date only from
    // udevd's events, so without udevd the watching link would never list a
    // new machine: a fresh context reads the bus from sysfs, udevd or not.
    // Setting one up is dear, so it is done only when sysfs shows a change.
    std::lock_guard lock(m_listing);
    const std::string snapshot = UsbBusSnapshot();
    if (snapshot.empty() || snapshot != m_snapshot) {
      m_devices = UsbDeviceLink(ListingOptions()).ListDevices();
      m_snapshot = snapshot;
    }
    return m_devices;
  }
  std::unique_ptr<DeviceLink> MakeLink(const UsbLinkOptions& options, std::optional<std::uint8_t> address) override {
    if (address) return std::make_unique<UsbDeviceLink>(options, *address);
    return std::make_unique<UsbDeviceLink>(options);
  }
  bool WatchDeviceChanges() override { return m_watch.WatchDeviceChanges(); }
  bool WaitForDeviceChange(std::chrono::milliseconds timeout) override { return m_watch.WaitForDeviceChange(timeout); }
  void WakeDeviceWait() override { m_watch.WakeDeviceWait(); }
  std::optional<std::string> TakeWatchProblem() override { return m_watch.TakeWatchProblem(); }
  std::string FirstDifference(const std::string&) const override { return {}; }

 private:
  UsbDeviceLink m_watch;
  // The last listing, and what sysfs showed before it.
  std::mutex m_listing;
  std::vector<UsbDeviceInfo> m_devices;
  std::string m_snapshot;
};

}  // namespace

std::unique_ptr<MachineBus> MakeUsbBus() { return std::make_unique<UsbBus>(); }

}  // namespace varnholt
