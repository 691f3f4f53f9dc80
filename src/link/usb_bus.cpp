// The USB bus as a MachineBus: listing and watching through one link of its
// own that never opens a machine, and a fresh UsbDeviceLink for each machine.
#include <memory>

#include "link/machine_bus.h"
#include "link/usb_device_link.h"

namespace varnholt {

namespace {

class UsbBus final : public MachineBus {
 public:
  UsbBus() : m_watch(WatchOptions()) {}

  bool Emulated() const override { return false; }
  std::string Problem() const override {
    if (m_watch.Ready()) return {};
    const LinkError error = m_watch.LastError();
    return "cannot use USB: " + error.operation + " failed: " + DescribeLinkErrorKind(error.kind);
  }
  std::vector<UsbDeviceInfo> ListDevices() override { return m_watch.ListDevices(); }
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
  static UsbLinkOptions WatchOptions() {
    UsbLinkOptions options;
    options.openAtStart = false;
    return options;
  }
  UsbDeviceLink m_watch;
};

}  // namespace

std::unique_ptr<MachineBus> MakeUsbBus() { return std::make_unique<UsbBus>(); }

}  // namespace varnholt
