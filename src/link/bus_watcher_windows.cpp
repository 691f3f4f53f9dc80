// The bus as Windows shows it: SetupAPI and the configuration manager for
// what needs no open (the product string the device reported, the serial
// inside the instance id, whether a driver runs it), and a rescan every
// RESCAN_PERIOD for arrivals and departures. libusb has no hotplug here.
//
// A device's place is worked out as libusb's Windows backend does it (bus:
// the host controller's position among the present ones, plus one; port:
// the location information, else the location path, else the address), so
// that these rows join libusb's devices. Not tried on a real Windows: a row
// that cannot be joined leaves its device without product and serial.
#include "link/bus_watcher.h"

#include <windows.h>
#include <initguid.h>  // before the headers below, so that their keys are defined here
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#include <usbiodef.h>

#include <algorithm>
#include <condition_variable>

#include "link/machine_rule.h"
#include "link/usb_bus_watcher.h"
#include "link/windows_usb_names.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

using Clock = std::chrono::steady_clock;

std::string Text(const wchar_t* text, std::size_t units) {
  return DecodeUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), units));
}

std::string Text(const std::wstring& text) { return Text(text.c_str(), text.size()); }

// The present devices with an interface of this class, in SetupAPI's order.
std::vector<DEVINST> DevicesWith(const GUID& interfaceClass) {
  std::vector<DEVINST> found;
  const HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) found.push_back(data.DevInst);
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::wstring InstanceId(DEVINST device) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(device, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return id;
}

// A text property of the device; for a list of texts, the first.
std::optional<std::wstring> RegistryText(DEVINST device, ULONG property) {
  std::wstring text(512, L'\0');
  ULONG bytes = static_cast<ULONG>(text.size() * sizeof(wchar_t));
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(device, property, &type, text.data(), &bytes, 0) != CR_SUCCESS ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return std::nullopt;
  text.resize(std::min<std::size_t>(bytes / sizeof(wchar_t), text.size()));
  text.resize(std::wcslen(text.c_str()));
  return text;
}

// The port on its parent hub, read as libusb reads it.
std::optional<std::uint8_t> PortOf(DEVINST device) {
  if (const auto information = RegistryText(device, CM_DRP_LOCATION_INFORMATION)) {
    if (const auto port = PortFromLocationInformation(Text(*information))) return port;
  }
  if (const auto path = RegistryText(device, CM_DRP_LOCATION_PATHS)) {
    if (const auto port = PortFromLocationPath(Text(*path))) return port;
  }
  DWORD address = 0;
  ULONG bytes = sizeof address;
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(device, CM_DRP_ADDRESS, &type, &address, &bytes, 0) != CR_SUCCESS ||
      type != REG_DWORD || address == 0 || address > 255)
    return std::nullopt;
  return static_cast<std::uint8_t>(address);
}

// The root hub of each bus, numbered as libusb numbers them.
std::map<DEVINST, std::uint8_t> RootHubs() {
  std::map<DEVINST, std::uint8_t> buses;
  const std::vector<DEVINST> controllers = DevicesWith(GUID_DEVINTERFACE_USB_HOST_CONTROLLER);
  for (std::size_t i = 0; i < controllers.size() && i < 255; ++i) {
    DEVINST hub = 0;
    if (CM_Get_Child(&hub, controllers[i], 0) == CR_SUCCESS) buses.emplace(hub, static_cast<std::uint8_t>(i + 1));
  }
  return buses;
}

// "1-2.3" from the ports up to the root hub; nullopt when a step is unknown.
std::optional<std::string> PlaceOf(DEVINST device, const std::map<DEVINST, std::uint8_t>& buses) {
  std::vector<std::uint8_t> ports;
  for (DEVINST at = device;;) {
    if (const auto bus = buses.find(at); bus != buses.end()) {
      std::reverse(ports.begin(), ports.end());
      return FormatLocation(bus->second, ports);
    }
    const std::optional<std::uint8_t> port = PortOf(at);
    DEVINST parent = 0;
    if (!port || ports.size() == MAX_PORT_DEPTH || CM_Get_Parent(&parent, at, 0) != CR_SUCCESS) return std::nullopt;
    ports.push_back(*port);
    at = parent;
  }
}

// The product string the device reported on the bus; Windows's own
// description where it kept none.
std::string ProductOf(DEVINST device) {
  wchar_t text[256] = {};
  ULONG bytes = sizeof text - sizeof(wchar_t);
  DEVPROPTYPE type = 0;
  if (CM_Get_DevNode_PropertyW(device, &DEVPKEY_Device_BusReportedDeviceDesc, &type, reinterpret_cast<PBYTE>(text),
                               &bytes, 0) == CR_SUCCESS &&
      type == DEVPROP_TYPE_STRING)
    return Text(text, std::wcslen(text));
  if (const auto description = RegistryText(device, CM_DRP_DEVICEDESC)) return Text(*description);
  return {};
}

// A driver runs it, with no problem: it can be claimed.
bool Configured(DEVINST device) {
  ULONG status = 0;
  ULONG problem = 0;
  return CM_Get_DevNode_Status(&status, &problem, device, 0) == CR_SUCCESS && (status & DN_DRIVER_LOADED) != 0 &&
         (status & DN_HAS_PROBLEM) == 0;
}

// Each device's instance id and state: changes with every arrival, departure
// and driver change. A SetupAPI listing, far less than a libusb one.
std::string SetupApiSnapshot() {
  std::vector<std::string> entries;
  for (DEVINST device : DevicesWith(GUID_DEVINTERFACE_USB_DEVICE))
    entries.push_back(Text(InstanceId(device)) + (Configured(device) ? " ready" : " not ready"));
  std::sort(entries.begin(), entries.end());
  std::string snapshot;
  for (const std::string& entry : entries) snapshot += entry + "\n";
  return snapshot;
}

class SetupApiWatcher final : public UsbBusWatcher {
 public:
  SetupApiWatcher() : m_seen(SetupApiSnapshot()) {}

  bool Watch() override { return false; }
  bool Wait(std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_wake) {
        m_wake = false;
        return false;
      }
      lock.unlock();
      std::string now = SetupApiSnapshot();
      lock.lock();
      if (now != m_seen) {
        m_seen = std::move(now);
        return true;
      }
      if (Clock::now() >= deadline) return false;
      m_woken.wait_until(lock, std::min(deadline, Clock::now() + RESCAN_PERIOD), [this] { return m_wake; });
    }
  }
  void Wake() override {
    {
      std::lock_guard lock(m_mutex);
      m_wake = true;
    }
    m_woken.notify_all();
  }
  std::optional<std::string> TakeProblem() override { return std::nullopt; }

 private:
  std::string Snapshot() const override { return SetupApiSnapshot(); }

  std::mutex m_mutex;
  std::condition_variable m_woken;
  bool m_wake = false;
  std::string m_seen;  // the bus at the end of the last Wait
};

}  // namespace

std::map<std::string, DeviceFacts> ReadDeviceFacts() {
  std::map<std::string, DeviceFacts> facts;
  const std::map<DEVINST, std::uint8_t> buses = RootHubs();
  for (DEVINST device : DevicesWith(GUID_DEVINTERFACE_USB_DEVICE)) {
    const std::optional<std::string> place = PlaceOf(device, buses);
    if (!place) continue;
    DeviceFacts f;
    f.product = ProductOf(device);
    f.configured = Configured(device);
    const std::optional<InstanceIdParts> id = ParseUsbInstanceId(Text(InstanceId(device)));
    f.serialKnown = id && id->serialKnown;
    if (f.serialKnown) f.serial = DecodeOutsideText(id->serial);
    facts.emplace(*place, std::move(f));
  }
  return facts;
}

UsbSystem ThisUsbSystem() { return UsbSystem::Windows; }

std::unique_ptr<BusWatcher> MakeUsbBusWatcher() { return std::make_unique<SetupApiWatcher>(); }

}  // namespace varnholt
