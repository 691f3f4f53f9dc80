// The bus as Linux shows it: sysfs for what needs no open (product, serial,
// configured, and a cheap snapshot that tells when to list again), libusb's
// hotplug for arrivals and departures.
#include "link/bus_watcher.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "link/usb_device_link.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices/";
constexpr std::size_t SYSFS_ATTRIBUTE_MAX = 4096;  // a sysfs value fills at most a page

// One attribute of a device ("1-2.3", "product"), decoded for display; the
// kernel's own closing newline goes, any other stays (a serial "A\nB" is not
// the serial "A"). Empty when it cannot be read.
std::string SysfsText(const std::string& deviceName, const char* attribute) {
  std::ifstream in(SYSFS_USB_DEVICES + deviceName + "/" + attribute, std::ios::binary);
  if (!in) return {};
  std::string text(SYSFS_ATTRIBUTE_MAX + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return DecodeOutsideText(text);
}

// The devices' names in sysfs with their directories' inode numbers (a
// device plugged in again gets a new one); interfaces ("1-1:1.0") come and
// go with their device.
template <typename Each>
void ForEachDevice(const Each& each) {
  DIR* dir = ::opendir(SYSFS_USB_DEVICES);
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || name.find(':') != std::string::npos) continue;
    each(name, e->d_ino);
  }
  ::closedir(dir);
}

bool IsRootHub(const std::string& name) { return name.rfind("usb", 0) == 0; }

// What sysfs shows of the bus: each device's name and directory, and whether
// it is configured yet; all that tells an arrival, a departure or a machine
// becoming ready. Costs a directory listing and a file per device beyond the
// root hubs, far less than a listing through a fresh libusb context. Empty
// when sysfs cannot be read.
std::string Snapshot() {
  std::vector<std::string> entries;
  ForEachDevice([&](const std::string& name, ino_t inode) {
    std::string entry = name + " " + std::to_string(inode);
    // A root hub is configured from the start.
    if (!IsRootHub(name)) entry += " " + SysfsText(name, "bConfigurationValue");
    entries.push_back(std::move(entry));
  });
  std::sort(entries.begin(), entries.end());
  std::string snapshot;
  for (const std::string& entry : entries) snapshot += entry + "\n";
  return snapshot;
}

UsbLinkOptions ListingOptions() {
  UsbLinkOptions options;
  options.openAtStart = false;
  return options;
}

class SysfsWatcher final : public BusWatcher {
 public:
  SysfsWatcher() : m_watch(ListingOptions()) {}

  std::string Problem() const override {
    if (m_watch.Ready()) return {};
    const LinkError error = m_watch.LastError();
    return "cannot use USB: " + error.operation + " failed: " + DescribeLinkErrorKind(error.kind);
  }
  std::vector<UsbDeviceInfo> List() override {
    // Debian's libusb keeps a context's device list up to date only from
    // udevd's events, so without udevd the watching link would never list a
    // new machine: a fresh context reads the bus from sysfs, udevd or not.
    // Setting one up is dear, so it is done only when sysfs shows a change.
    std::lock_guard lock(m_listing);
    const std::string snapshot = Snapshot();
    if (snapshot.empty() || snapshot != m_snapshot) {
      m_devices = UsbDeviceLink(ListingOptions()).ListDevices();
      m_snapshot = snapshot;
    }
    return m_devices;
  }
  bool Watch() override { return m_watch.WatchDeviceChanges(); }
  bool Wait(std::chrono::milliseconds timeout) override { return m_watch.WaitForDeviceChange(timeout); }
  void Wake() override { m_watch.WakeDeviceWait(); }
  std::optional<std::string> TakeProblem() override { return m_watch.TakeWatchProblem(); }

 private:
  // Never opens a machine: it only handles the hotplug events.
  UsbDeviceLink m_watch;
  // The last listing, and what sysfs showed before it.
  std::mutex m_listing;
  std::vector<UsbDeviceInfo> m_devices;
  std::string m_snapshot;
};

}  // namespace

std::map<std::string, DeviceFacts> ReadDeviceFacts() {
  std::map<std::string, DeviceFacts> facts;
  ForEachDevice([&](const std::string& name, ino_t) {
    DeviceFacts f;
    f.product = SysfsText(name, "product");
    f.serial = SysfsText(name, "serial");
    const std::string configuration = SysfsText(name, "bConfigurationValue");
    f.configured = !configuration.empty() && configuration != "0";
    facts.emplace(name, std::move(f));
  });
  return facts;
}

UsbSystem ThisUsbSystem() { return UsbSystem::Linux; }

std::unique_ptr<BusWatcher> MakeUsbBusWatcher() { return std::make_unique<SysfsWatcher>(); }

}  // namespace varnholt
