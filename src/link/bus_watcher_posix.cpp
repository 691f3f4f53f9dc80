// The bus as Linux shows it: sysfs for what needs no open (product, serial,
// configured, and a cheap snapshot that tells when to list again), libusb's
// hotplug for arrivals and departures.
#include "link/bus_watcher.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "link/usb_bus_watcher.h"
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
std::string SysfsSnapshot() {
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

class SysfsWatcher final : public UsbBusWatcher {
 public:
  // Arrivals and departures from libusb's hotplug, on the watcher's own link.
  bool Watch() override { return m_link.WatchDeviceChanges(); }
  bool Wait(std::chrono::milliseconds timeout) override { return m_link.WaitForDeviceChange(timeout); }
  void Wake() override { m_link.WakeDeviceWait(); }
  std::optional<std::string> TakeProblem() override { return m_link.TakeWatchProblem(); }

 private:
  std::string Snapshot() const override { return SysfsSnapshot(); }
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
