// A MachineBus over a bus watcher: listing and waiting through the watcher,
// a fresh link for each machine. The USB bus is one, with the system's own
// watcher and UsbDeviceLink.
#include <memory>

#include "link/bus_watcher.h"
#include "link/usb_bus_watcher.h"
#include "link/usb_device_link.h"

namespace varnholt {

namespace {

UsbLinkOptions ListingOptions() {
  UsbLinkOptions options;
  options.openAtStart = false;
  return options;
}

class WatchedBus final : public MachineBus {
 public:
  WatchedBus(std::unique_ptr<BusWatcher> watcher, LinkMaker makeLink)
      : m_watcher(std::move(watcher)), m_makeLink(std::move(makeLink)) {}

  bool Emulated() const override { return false; }
  std::string Problem() const override { return m_watcher->Problem(); }
  std::vector<UsbDeviceInfo> ListDevices() override {
    std::vector<UsbDeviceInfo> devices = m_watcher->List();
    // The link numbers the machines in listing order, as OpenDevice takes them.
    const UsbLinkOptions everything{{}, {}, false};
    unsigned index = 0;
    for (UsbDeviceInfo& d : devices) {
      d.linkIndex.reset();
      if (LinkSees(everything, std::nullopt, d)) d.linkIndex = index++;
    }
    return devices;
  }
  std::unique_ptr<DeviceLink> MakeLink(const UsbLinkOptions& options, std::optional<std::uint8_t> address) override {
    return m_makeLink(options, address);
  }
  bool WatchDeviceChanges() override { return m_watcher->Watch(); }
  bool WaitForDeviceChange(std::chrono::milliseconds timeout) override { return m_watcher->Wait(timeout); }
  void WakeDeviceWait() override { m_watcher->Wake(); }
  std::optional<std::string> TakeWatchProblem() override { return m_watcher->TakeProblem(); }
  std::string FirstDifference(const std::string&) const override { return {}; }

 private:
  const std::unique_ptr<BusWatcher> m_watcher;
  const LinkMaker m_makeLink;
};

}  // namespace

UsbBusWatcher::UsbBusWatcher() : m_link(ListingOptions()) {}

std::string UsbBusWatcher::Problem() const {
  if (m_link.Ready()) return {};
  const LinkError error = m_link.LastError();
  return "cannot use USB: " + error.operation + " failed: " + DescribeLinkErrorKind(error.kind);
}

std::vector<UsbDeviceInfo> UsbBusWatcher::List() {
  // A libusb context may not notice a change by itself (Debian's libusb
  // without udevd), so a fresh one lists the bus; setting one up is dear,
  // so it is done only when the snapshot shows a change.
  std::lock_guard lock(m_listing);
  const std::string snapshot = Snapshot();
  if (snapshot.empty() || snapshot != m_snapshot) {
    m_devices = UsbDeviceLink(ListingOptions()).ListDevices();
    m_snapshot = snapshot;
  }
  return m_devices;
}

std::unique_ptr<MachineBus> MakeWatchedBus(std::unique_ptr<BusWatcher> watcher, LinkMaker makeLink) {
  return std::make_unique<WatchedBus>(std::move(watcher), std::move(makeLink));
}

std::unique_ptr<MachineBus> MakeUsbBus() {
  return MakeWatchedBus(MakeUsbBusWatcher(),
                        [](const UsbLinkOptions& options, std::optional<std::uint8_t> address)
                            -> std::unique_ptr<DeviceLink> {
                          if (address) return std::make_unique<UsbDeviceLink>(options, *address);
                          return std::make_unique<UsbDeviceLink>(options);
                        });
}

}  // namespace varnholt
