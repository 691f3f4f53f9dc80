// The emulated bus: a umockdev testbed with a root hub per bus, the hubs that
// nested locations need, and the machines and decoys a test asks for.
#include "emulator/umockdev/emulated_bus.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "emulator/umockdev/bus_state.h"

namespace varnholt::emulator {

namespace {

// Builds a tree of USB devices in a umockdev testbed and hands out views of them. AddMachine and
// AddDevice have Place choose the port path and create the hubs above it, fill a DeviceState from
// the config and pass it to Add, which assigns an address, builds the descriptors and presents the
// device to umockdev. EmulatedDevice holds plain pointers into the bus state, so it must not be
// used after the bus is gone. State that changes while running is guarded by the bus mutex, which
// Impl's methods expect their caller to hold.
constexpr char PRELOAD_LIBRARY[] = "libumockdev-preload";
// Read-only kernfs attributes: opening one for writing fails with EACCES even
// for root, which is what a device node without permission does.
constexpr const char* READ_ONLY_KERNFS_FILES[] = {"/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/possible"};
constexpr std::uint16_t ROOT_HUB_VENDOR_ID = 0x1d6b;  // the kernel's own root hubs
constexpr std::uint16_t ROOT_HUB_PRODUCT_ID = 0x0002;
constexpr std::uint16_t HUB_VENDOR_ID = 0x1209;
constexpr std::uint16_t HUB_PRODUCT_ID = 0x0003;
constexpr std::uint8_t ROOT_HUB_ADDRESS = 1;
// USB addresses have seven bits.
constexpr std::uint8_t MAX_ADDRESS = 127;
// TakeByte applies this limit to the bus number as well.
constexpr std::uint8_t MAX_PORT = 255;
constexpr std::size_t MAX_DEPTH = 7;

// Ports run from the root hub outwards; an empty list means the root hub itself.
struct Location {
  std::uint8_t bus = EMULATED_BUS;
  std::vector<std::uint8_t> ports;
};

// Takes a decimal number from 1 to 255 off the front of the text and leaves the rest. Reading into
// an unsigned first lets 300 be refused instead of wrapping to 44. On failure neither argument
// changes.
bool TakeByte(std::string_view& text, std::uint8_t& value) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || number == 0 || number > MAX_PORT) return false;
  value = static_cast<std::uint8_t>(number);
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "1-2.3" gives bus 1 and ports {2, 3}: the dash is taken off once, then the loop takes a port and
// a dot in turn until the text ends after a port.
Location ParseLocation(const std::string& text) {
  Location location;
  std::string_view rest = text;
  std::uint8_t port = 0;
  bool ok = TakeByte(rest, location.bus) && !rest.empty() && rest.front() == '-';
  if (ok) rest.remove_prefix(1);
  while (ok) {
    // Also catches a trailing dot: in "1-2." nothing is left here, so the location is refused.
    ok = TakeByte(rest, port);
    if (!ok) break;
    location.ports.push_back(port);
    if (rest.empty()) break;
    ok = rest.front() == '.';
    rest.remove_prefix(1);
  }
  if (!ok || location.ports.empty() || location.ports.size() > MAX_DEPTH)
    throw std::invalid_argument("bad USB location \"" + text + "\": expected BUS-PORT[.PORT...]");
  return location;
}

// Reverses ParseLocation for a path with ports; without any it gives the root hub's name, such as
// "usb1".
std::string FormatLocation(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  if (ports.empty()) return "usb" + std::to_string(bus);
  std::string text = std::to_string(bus) + "-";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(ports[i]);
  }
  return text;
}

std::string ThreeDigits(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", value);
  return text;
}

// Attribute values go through g_strcompress(): escape what it would eat.
std::string EscapeAttribute(const std::string& value) {
  std::string text;
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Three octal digits, so that a digit following in the text is not read as part of the
      // escape: a newline and then "1" become \0121.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      text += octal;
    } else {
      text += ch;
    }
  }
  return text;
}

// The device as umockdev-record would have written it; the N: line makes the
// /dev node that the ioctl emulation needs.
std::string DeviceRecord(const DeviceState& d) {
  const DescriptorSpec& s = d.descriptor;
  const std::string bus = ThreeDigits(d.busNumber);
  const std::string address = ThreeDigits(d.address);
  char ids[64];
  std::string r;
  r += "P: " + d.devicesPath + "\n";
  r += "N: bus/usb/" + bus + "/" + address + "\n";
  r += "E: SUBSYSTEM=usb\n";
  r += "E: DEVTYPE=usb_device\n";
  r += "E: DRIVER=usb\n";
  r += "E: DEVNAME=" + d.devNode + "\n";
  r += "E: BUSNUM=" + bus + "\n";
  r += "E: DEVNUM=" + address + "\n";
  std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\n", s.vendorId, s.productId, s.deviceRelease);
  r += ids;
  // The escaped \n is part of the value, as sysfs attributes end in a newline; the second one ends
  // the record line.
  r += "A: busnum=" + std::to_string(d.busNumber) + "\\n\n";
  r += "A: devnum=" + std::to_string(d.address) + "\\n\n";
  r += "A: speed=480\\n\n";
  r += "A: bConfigurationValue=1\\n\n";
  r += "A: bNumConfigurations=1\\n\n";
  // Comes to 60 characters, which just fits ids with its closing zero; another attribute here
  // needs a larger buffer.
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bDeviceClass=%02x\\n\n", s.vendorId,
                s.productId, s.deviceClass);
  r += ids;
  // An empty string leaves the attribute out altogether.
  if (!s.product.empty()) r += "A: product=" + EscapeAttribute(s.product) + "\\n\n";
  if (!s.manufacturer.empty()) r += "A: manufacturer=" + EscapeAttribute(s.manufacturer) + "\\n\n";
  if (!s.serial.empty()) r += "A: serial=" + EscapeAttribute(s.serial) + "\\n\n";
  // The descriptors attribute holds the device descriptor directly followed by the configuration,
  // as in sysfs.
  std::vector<std::uint8_t> descriptors = d.deviceDescriptor;
  descriptors.insert(descriptors.end(), d.configDescriptor.begin(), d.configDescriptor.end());
  r += "H: descriptors=" + HexBytes(descriptors) + "\n";
  return r;
}

// Swaps the node for a link to a file that no one may open for writing.
void DenyOpening(const std::string& node) {
  for (const char* target : READ_ONLY_KERNFS_FILES) {
    ::unlink(node.c_str());
    if (::symlink(target, node.c_str()) != 0) continue;
    // Each target is tried with a real open, and only EACCES counts. A missing file or a
    // successful open moves on to the next target, whose pass first unlinks this link.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) return;
    if (fd >= 0) ::close(fd);
  }
  throw std::runtime_error("cannot make a device node that refuses opening on this system");
}

int FindPreload(dl_phdr_info* info, std::size_t, void* found) {
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, PRELOAD_LIBRARY) != nullptr)
    *static_cast<bool*>(found) = true;
  // Zero tells dl_iterate_phdr to go on to the next object.
  return 0;
}

// Unplugged devices stay in the list but are skipped here, so their location can be used again.
// Returns null if nothing is plugged in there.
DeviceState* FindPlugged(BusState& bus, std::uint8_t busNumber, const std::vector<std::uint8_t>& ports) {
  for (auto& d : bus.devices) {
    if (d->plugged && d->busNumber == busNumber && d->ports == ports) return d.get();
  }
  return nullptr;
}

}  // namespace

struct EmulatedBus::Impl {
  std::shared_ptr<BusState> bus = std::make_shared<BusState>();

  // Completes a device that has its ports, path and descriptor spec, and puts it on the bus. The
  // order matters: the node name needs the address, and the record sent to umockdev needs the node
  // name and the built descriptors.
  DeviceState& Add(std::unique_ptr<DeviceState> d) {
    d->bus = bus.get();
    d->location = FormatLocation(d->busNumber, d->ports);
    // Zero means not assigned yet; a root hub arrives with its address already set.
    if (d->address == 0) {
      // The first device on a bus besides its root hub gets address 2. The reference leads into
      // the map, so the increment below is kept. Addresses are not reused after an unplug, and
      // once 127 is given out the next device is refused.
      std::uint8_t& next = bus->nextAddress.try_emplace(d->busNumber, ROOT_HUB_ADDRESS + 1).first->second;
      if (next > MAX_ADDRESS) throw std::runtime_error("no USB address left on bus " + std::to_string(d->busNumber));
      d->address = next++;
    }
    d->devNode = "/dev/bus/usb/" + ThreeDigits(d->busNumber) + "/" + ThreeDigits(d->address);
    d->deviceDescriptor = BuildDeviceDescriptor(d->descriptor);
    d->configDescriptor = BuildConfigDescriptor(d->descriptor);
    const std::vector<EndpointSpec>& endpoints = d->descriptor.usbInterface.endpoints;
    // Endpoints are picked by position, not by direction or type. With fewer than three the reply
    // endpoint stays 0, and decoys keep 0 for both.
    if (d->isMachine && endpoints.size() >= 1) d->frameEndpoint = endpoints[0].address;
    if (d->isMachine && endpoints.size() >= 3) d->replyEndpoint = endpoints[2].address;

    // The handler goes on first, so that the device answers from the moment it appears.
    ConnectUsbfsHandler(bus, *d);
    GError* error = nullptr;
    // If attaching the handler fails, the device is not added, and error holds the reason from
    // whichever call failed.
    if (!umockdev_testbed_attach_ioctl(bus->testbed, d->devNode.c_str(), d->handler, &error) ||
        !umockdev_testbed_add_from_string(bus->testbed, DeviceRecord(*d).c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("umockdev refused device " + d->location + ": " + message);
    }
    // Only possible now, since umockdev creates the node while adding the device. It lies under
    // the testbed's root directory.
    if (d->behaviour.denyOpen) DenyOpening(bus->rootDir + d->devNode);
    // The list holds pointers, so a DeviceState keeps its address as the list grows, which the
    // views rely on.
    bus->devices.push_back(std::move(d));
    return *bus->devices.back();
  }

  // A device at bus/ports, with its sysfs path under its parent's.
  std::unique_ptr<DeviceState> NewDevice(std::uint8_t busNumber, std::vector<std::uint8_t> ports) {
    auto d = std::make_unique<DeviceState>();
    d->busNumber = busNumber;
    if (ports.empty()) {
      d->devicesPath = "/devices/usb" + std::to_string(busNumber);
    } else {
      const std::vector<std::uint8_t> parent(ports.begin(), ports.end() - 1);
      // The parent must already be plugged in, because the result is used without a null test;
      // Place sees to that. Ports {2, 3} on bus 1 give "/devices/usb1/1-2/1-2.3".
      d->devicesPath = FindPlugged(*bus, busNumber, parent)->devicesPath + "/" + FormatLocation(busNumber, ports);
    }
    d->ports = std::move(ports);
    return d;
  }

  void AddHub(std::uint8_t busNumber, std::vector<std::uint8_t> ports) {
    // Read before the ports are moved into the new device.
    const bool root = ports.empty();
    auto hub = NewDevice(busNumber, std::move(ports));
    hub->isHub = true;
    hub->descriptor.deviceClass = USB_CLASS_HUB;
    hub->descriptor.usbInterface = HubInterface();
    hub->descriptor.vendorId = root ? ROOT_HUB_VENDOR_ID : HUB_VENDOR_ID;
    hub->descriptor.productId = root ? ROOT_HUB_PRODUCT_ID : HUB_PRODUCT_ID;
    hub->descriptor.product = root ? "Emulated Root Hub" : "Emulated Hub";
    // Other hubs keep 0 and get the next free address in Add.
    if (root) hub->address = ROOT_HUB_ADDRESS;
    Add(std::move(hub));
  }

  // Where a new device goes; adds the root hub and the hubs in between.
  Location Place(const std::string& requested) {
    Location where;
    if (requested.empty()) {
      // Without a request, the lowest free port on the default bus's root hub is used: with 1 and
      // 2 taken, the device goes to 1-3.
      std::uint8_t port = 1;
      while (FindPlugged(*bus, EMULATED_BUS, {port}) != nullptr) ++port;
      where.ports = {port};
    } else {
      where = ParseLocation(requested);
    }
    // Any bus other than the default one gets its root hub when a device is first placed there.
    if (FindPlugged(*bus, where.bus, {}) == nullptr) AddHub(where.bus, {});
    // Works from the root outwards, so that each new hub finds its parent: 1-2.3.4 needs 1-2
    // first, then 1-2.3.
    for (std::size_t depth = 1; depth < where.ports.size(); ++depth) {
      const std::vector<std::uint8_t> upstream(where.ports.begin(), where.ports.begin() + static_cast<long>(depth));
      const DeviceState* hub = FindPlugged(*bus, where.bus, upstream);
      if (hub == nullptr) {
        AddHub(where.bus, upstream);
      } else if (!hub->isHub) {
        throw std::invalid_argument("cannot place a device behind " + hub->location + ": it is not a hub");
      }
    }
    // Hubs count as well: once 1-2.3 has been placed, 1-2 is taken by the hub above it.
    if (FindPlugged(*bus, where.bus, where.ports) != nullptr)
      throw std::invalid_argument("USB location " + FormatLocation(where.bus, where.ports) + " is taken");
    return where;
  }

  EmulatedDevice& AddView(DeviceState& d) {
    bus->views.push_back(std::make_unique<EmulatedDevice>(bus.get(), &d));
    return *bus->views.back();
  }
};

EmulatedDevice::EmulatedDevice(BusState* bus, DeviceState* state) : m_bus(bus), m_state(state) {}

// Location, address and kind do not change once the device is added, so these three read them
// without the lock.
const std::string& EmulatedDevice::Location() const { return m_state->location; }
std::uint8_t EmulatedDevice::Address() const { return m_state->address; }
bool EmulatedDevice::IsMachine() const { return m_state->isMachine; }

std::vector<RecordedFrame> EmulatedDevice::Frames() const {
  std::lock_guard lock(m_bus->mutex);
  // Returned as a copy, so the caller can go through it after the lock is released. Devices
  // without a protocol, such as decoys, give an empty list.
  return m_state->protocol ? m_state->protocol->Frames() : std::vector<RecordedFrame>{};
}

std::vector<std::uint8_t> EmulatedDevice::ReassembledImage() const {
  std::lock_guard lock(m_bus->mutex);
  return m_state->protocol ? m_state->protocol->Image() : std::vector<std::uint8_t>{};
}

std::size_t EmulatedDevice::PortResets() const {
  std::lock_guard lock(m_bus->mutex);
  return m_state->portResets;
}

std::size_t EmulatedDevice::Opens() const {
  std::lock_guard lock(m_bus->mutex);
  return m_state->opens;
}

std::size_t EmulatedDevice::PendingTransfers() const {
  std::lock_guard lock(m_bus->mutex);
  std::size_t pending = 0;
  // Transfers that are complete but not yet reaped count as pending too.
  for (const auto& [client, c] : m_state->clients) pending += c.flying.size() + c.reapable.size();
  return pending;
}

DeviceReport EmulatedDevice::Report() const {
  DeviceReport r;
  // Must come before the lock: PendingTransfers takes the same mutex, which is not recursive, so
  // calling it below would deadlock. The count may thus be slightly older than the other values.
  const std::size_t pending = PendingTransfers();
  std::lock_guard lock(m_bus->mutex);
  const DeviceState& d = *m_state;
  r.location = d.location;
  r.vendorId = d.descriptor.vendorId;
  r.productId = d.descriptor.productId;
  r.product = d.descriptor.product;
  r.serial = d.descriptor.serial;
  r.address = d.address;
  r.isMachine = d.isMachine;
  r.plugged = d.plugged;
  if (d.protocol) {
    r.frames = d.protocol->Frames();
    r.image = d.protocol->Image();
    r.malformedFrames = d.protocol->MalformedFrames();
  }
  r.repliesSent = d.repliesSent;
  r.opens = d.opens;
  r.claims = d.claims;
  r.claimsRefused = d.claimsRefused;
  r.portResets = d.portResets;
  r.driverDetachRequests = d.driverDetachRequests;
  r.strayTransfers = d.strayTransfers;
  r.pendingTransfers = pending;
  r.failedReaps = d.failedReaps;
  return r;
}

bool EmulatedDevice::IsPlugged() const {
  std::lock_guard lock(m_bus->mutex);
  return m_state->plugged;
}

void EmulatedDevice::Unplug() {
  std::lock_guard lock(m_bus->mutex);
  UnplugLocked(*m_state);
}

EmulatedBus::EmulatedBus() : m_impl(std::make_unique<Impl>()) {
  // Checked before the testbed is created, since without the preload the emulated paths would not
  // be redirected.
  if (!PreloadActive())
    throw std::runtime_error(
        "umockdev's preload library is not loaded: link the varnholt_emulator library, or run under "
        "varnholt-emulator or umockdev-wrapper");
  BusState& bus = *m_impl->bus;
  bus.testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(bus.testbed);
  bus.rootDir = root;
  g_free(root);
  // Nobody else can reach the bus yet, but AddHub expects the mutex to be held.
  std::lock_guard lock(bus.mutex);
  m_impl->AddHub(EMULATED_BUS, {});
}

EmulatedBus::~EmulatedBus() {
  BusState& bus = *m_impl->bus;
  {
    std::lock_guard lock(bus.mutex);
    // Set in the same locked section that drops the clients' transfers, so another thread holding
    // the mutex sees both or neither.
    bus.closed = true;
    for (auto& d : bus.devices) DisconnectUsbfsClients(*d);
  }
  for (auto& d : bus.devices) {
    // The callbacks are cut off before the testbed and the handlers are released.
    for (const gulong id : d->handlerSignals) g_signal_handler_disconnect(d->handler, id);
    d->handlerSignals.clear();
  }
  // The testbed removes its directory and $UMOCKDEV_DIR, and lets go of the handlers.
  g_object_unref(bus.testbed);
  // Our own reference to the handler, given up after the testbed has dropped its one.
  for (auto& d : bus.devices) g_object_unref(d->handler);
}

EmulatedDevice& EmulatedBus::AddMachine(const MachineConfig& config) {
  // Held through placing and adding, so that the location found free is still free when the device
  // goes in.
  std::lock_guard lock(m_impl->bus->mutex);
  const Location where = m_impl->Place(config.location);
  auto d = m_impl->NewDevice(where.bus, where.ports);
  d->isMachine = true;
  d->descriptor.vendorId = config.vendorId;
  d->descriptor.productId = config.productId;
  d->descriptor.product = config.product;
  d->descriptor.serial = config.serial;
  d->descriptor.usbInterface = config.usbInterface;
  d->behaviour = config.behaviour;
  // Set up before Add, so that the machine can answer as soon as umockdev shows the device. Having
  // a protocol is also what gives a device frames and an image in its report.
  d->protocol.emplace(config.behaviour);
  return m_impl->AddView(m_impl->Add(std::move(d)));
}

// A decoy goes the same way as a machine but gets no behaviour or protocol, and it may set its own
// device class.
EmulatedDevice& EmulatedBus::AddDevice(const DeviceConfig& config) {
  std::lock_guard lock(m_impl->bus->mutex);
  const Location where = m_impl->Place(config.location);
  auto d = m_impl->NewDevice(where.bus, where.ports);
  d->descriptor.vendorId = config.vendorId;
  d->descriptor.productId = config.productId;
  d->descriptor.product = config.product;
  d->descriptor.deviceClass = config.deviceClass;
  d->descriptor.usbInterface = config.usbInterface;
  return m_impl->AddView(m_impl->Add(std::move(d)));
}

std::vector<EmulatedDevice*> EmulatedBus::Devices() const {
  std::lock_guard lock(m_impl->bus->mutex);
  std::vector<EmulatedDevice*> devices;
  // In the order the devices were added. Hubs have no view, so they do not show up here.
  for (auto& v : m_impl->bus->views) devices.push_back(v.get());
  return devices;
}

void EmulatedBus::SetEventLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(m_impl->bus->mutex);
  // An empty function turns the log off, as BusState::Log tests for one.
  m_impl->bus->log = std::move(log);
}

// Needs no lock, as the path is set in the constructor and then left alone.
std::string EmulatedBus::RootDir() const { return m_impl->bus->rootDir; }

bool EmulatedBus::PreloadActive() {
  bool found = false;
  // Looks through the objects loaded into this process rather than at LD_PRELOAD, so a library
  // that was linked in counts as well.
  dl_iterate_phdr(FindPreload, &found);
  return found;
}

}  // namespace varnholt::emulator
