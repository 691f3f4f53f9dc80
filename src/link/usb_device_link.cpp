// The device link over libusb-1.0. Every transfer is asynchronous underneath so
// that it can be bounded, cancelled and waited for before the call returns.
#include "link/usb_device_link.h"

#include "link/bus_watcher.h"
#include "link/signal_mask.h"
#include "text/outside_text.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace varnholt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FIRST_CONFIGURATION = 0;
constexpr std::uint8_t ALTERNATE_SETTING_0 = 0;
constexpr std::uint8_t CONTROL_ENDPOINT = 0x00;
constexpr std::size_t STRING_DESCRIPTOR_MAX = 255;  // bLength is one byte

struct DeviceUnref {
  void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// The libusb error code that stands for a transfer's end status.
int LibusbCodeOfStatus(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
  }
}

// A device's serial number as the system shows it without an open, so that
// listing, filtering and the identity of an open machine agree; empty when
// it has none or the system does not know it yet.
std::string ListedSerial(const std::map<std::string, DeviceFacts>& facts, const std::string& location) {
  const auto it = facts.find(location);
  return it != facts.end() ? it->second.serial : std::string();
}

// The device's first string language; nullopt when it has no strings.
std::optional<std::uint16_t> ReadFirstLanguage(libusb_device_handle* handle) {
  std::array<unsigned char, STRING_DESCRIPTOR_MAX> raw{};
  // Index 0 lists the languages; a device with strings has at least one.
  const int r = libusb_get_string_descriptor(handle, 0, 0, raw.data(), static_cast<int>(raw.size()));
  if (r < 4 || raw[1] != LIBUSB_DT_STRING) return std::nullopt;
  return static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
}

// A string descriptor as UTF-8; empty when the device has none or it cannot be read.
std::string ReadStringDescriptor(libusb_device_handle* handle, std::uint16_t language, std::uint8_t index) {
  if (index == 0) return {};
  std::array<unsigned char, STRING_DESCRIPTOR_MAX> raw{};
  const int r = libusb_get_string_descriptor(handle, index, language, raw.data(), static_cast<int>(raw.size()));
  if (r < 2 || raw[1] != LIBUSB_DT_STRING) return {};
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(r), raw[0]);
  std::u16string units;
  for (std::size_t i = 2; i + 1 < end; i += 2) units.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
  return DecodeUtf16(units);
}

// The first interface's alternate setting 0 of the first configuration.
std::optional<InterfaceSummary> ReadFirstInterface(libusb_device* device, std::string& problem) {
  libusb_config_descriptor* config = nullptr;
  const int r = libusb_get_config_descriptor(device, FIRST_CONFIGURATION, &config);
  if (r != 0) {
    problem = std::string("first configuration unreadable (") + libusb_error_name(r) + ")";
    return std::nullopt;
  }
  std::optional<InterfaceSummary> summary;
  if (config->bNumInterfaces > 0) {
    const libusb_interface& first = config->interface[0];
    for (int a = 0; a < first.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = first.altsetting[a];
      if (alt.bAlternateSetting != ALTERNATE_SETTING_0) continue;
      InterfaceSummary s;
      s.number = alt.bInterfaceNumber;
      s.interfaceClass = alt.bInterfaceClass;
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        s.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      summary = std::move(s);
      break;
    }
  }
  libusb_free_config_descriptor(config);
  return summary;
}

void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

timeval ToTimeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
  return tv;
}

}  // namespace

LinkErrorKind KindOfLibusbError(int code, UsbSystem system) {
  switch (code) {
    // On Windows libusb says "access" when another program holds the machine.
    case LIBUSB_ERROR_ACCESS:
      return system == UsbSystem::Windows ? LinkErrorKind::Busy : LinkErrorKind::PermissionDenied;
    case LIBUSB_ERROR_BUSY: return LinkErrorKind::Busy;
    case LIBUSB_ERROR_NOT_FOUND: return LinkErrorKind::NotFound;
    case LIBUSB_ERROR_NO_DEVICE: return LinkErrorKind::NoDevice;
    case LIBUSB_ERROR_TIMEOUT: return LinkErrorKind::Timeout;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_OVERFLOW: return LinkErrorKind::Io;
    // Windows: the machine's driver is not one libusb can drive (not WinUSB).
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return system == UsbSystem::Windows ? LinkErrorKind::WrongDriver : LinkErrorKind::Other;
    default: return LinkErrorKind::Other;
  }
}

struct UsbDeviceLink::Candidate {
  DeviceRef device;
  UsbDeviceInfo info;
  std::optional<InterfaceSummary> firstInterface;
};

// One transfer's request: its own libusb transfer, buffer and completion flag.
struct UsbDeviceLink::TransferRecord {
  TransferRecord() : transfer(libusb_alloc_transfer(0)) {}
  ~TransferRecord() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
  TransferRecord(const TransferRecord&) = delete;
  TransferRecord& operator=(const TransferRecord&) = delete;

  libusb_transfer* transfer;
  std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
  int completed = 0;
};

// A transfer libusb never gave back (a wedged driver) is kept for the life of
// the process, in a list allocated once and never destroyed: freeing a
// transfer that never completed is not allowed.
void UsbDeviceLink::Abandon(std::unique_ptr<TransferRecord> record) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::unique_ptr<TransferRecord>>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(record));
}

UsbDeviceLink::UsbDeviceLink(UsbLinkOptions options) : m_options(std::move(options)) { Begin(); }

UsbDeviceLink::UsbDeviceLink(UsbLinkOptions options, std::uint8_t address)
    : m_options(std::move(options)), m_address(address) {
  Begin();
}

int UsbDeviceLink::HandleEvents(Clock::duration most) {
  timeval tv = ToTimeval(most);
  return libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
}

void UsbDeviceLink::Begin() {
  int r = 0;
  {
    // libusb's event thread starts with the outside signals blocked.
    const OutsideSignalsBlocked blocked;
    r = libusb_init(&m_context);
  }
  if (r != 0) {
    m_context = nullptr;
    SetLibusbError(r, "initialise libusb");
    return;
  }
  // Machine 0 is opened at once, as when the window is constructed; with
  // nothing attached there is nothing to open and nothing to report.
  if (m_options.openAtStart && CountDevices() > 0) OpenDevice(0);
}

UsbDeviceLink::~UsbDeviceLink() {
  CloseHandle();
  if (m_watching) libusb_hotplug_deregister_callback(m_context, m_hotplugHandle);
  if (m_context != nullptr) libusb_exit(m_context);
}

bool UsbDeviceLink::Ready() const { return m_context != nullptr; }

std::vector<UsbDeviceLink::Candidate> UsbDeviceLink::Enumerate(bool machinesOnly) {
  std::vector<Candidate> found;
  if (m_context == nullptr) return found;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(m_context, &list);
  if (count < 0) {
    SetLibusbError(static_cast<int>(count), "list devices");
    return found;
  }
  std::optional<std::map<std::string, DeviceFacts>> facts;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    Candidate c;
    UsbDeviceInfo& info = c.info;
    info.bus = libusb_get_bus_number(device);
    info.address = libusb_get_device_address(device);
    std::array<std::uint8_t, MAX_PORT_DEPTH> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (depth > 0) info.ports.assign(ports.begin(), ports.begin() + depth);
    info.location = FormatLocation(info.bus, info.ports);

    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;

    std::string problem;
    c.firstInterface = ReadFirstInterface(device, problem);
    info.reason = problem.empty() ? WhyNotMachine(c.firstInterface) : problem;
    info.isMachine = info.reason.empty();
    // The serial as `list` shows it, so that a filter never opens a device.
    if (!m_options.serial.empty()) {
      if (!facts) facts = ReadDeviceFacts();
      info.serial = ListedSerial(*facts, info.location);
    }
    if (machinesOnly && !Sees(info)) continue;
    c.device = DeviceRef(libusb_ref_device(device));
    found.push_back(std::move(c));
  }
  libusb_free_device_list(list, 1);

  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.info.bus, a.info.ports, a.info.address) < std::tie(b.info.bus, b.info.ports, b.info.address);
  });
  return found;
}

std::vector<UsbDeviceInfo> UsbDeviceLink::ListDevices() {
  std::vector<UsbDeviceInfo> devices;
  unsigned index = 0;
  const std::map<std::string, DeviceFacts> facts = ReadDeviceFacts();
  for (Candidate& c : Enumerate(false)) {
    UsbDeviceInfo info = std::move(c.info);
    // The system has the product string without opening the device, which
    // matters for devices that are not ours.
    if (const auto f = facts.find(info.location); f != facts.end()) {
      info.product = f->second.product;
      info.serial = f->second.serial;
      info.serialKnown = f->second.serialKnown;
      info.configured = f->second.configured;
    }
    info.friendlyName = info.product.empty() ? FormatUsbId(info.vendorId, info.productId) : info.product;
    if (Sees(info)) info.linkIndex = index++;
    devices.push_back(std::move(info));
  }
  return devices;
}

std::string UsbDeviceLink::ProductName(std::uint8_t n) {
  std::vector<Candidate> machines = Enumerate(true);
  if (n >= machines.size()) return {};
  const std::map<std::string, DeviceFacts> facts = ReadDeviceFacts();
  const auto it = facts.find(machines[n].info.location);
  return it != facts.end() ? it->second.product : std::string();
}

bool UsbDeviceLink::Sees(const UsbDeviceInfo& info) const {
  return LinkSees(m_options, m_address, info);
}

bool UsbDeviceLink::WatchDeviceChanges() {
  if (m_watching) return true;
  if (m_context == nullptr || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return false;
  // Runs inside this link's event handling, on the thread that waits.
  const auto changed = [](libusb_context*, libusb_device*, libusb_hotplug_event, void* self) -> int {
    static_cast<UsbDeviceLink*>(self)->m_deviceChanged = true;
    return 0;
  };
  const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
  m_watching = libusb_hotplug_register_callback(m_context, events, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                                LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, changed, this,
                                                &m_hotplugHandle) == LIBUSB_SUCCESS;
  return m_watching;
}

bool UsbDeviceLink::WaitForDeviceChange(std::chrono::milliseconds timeout) {
  if (m_context != nullptr) m_eventWait.Until(Clock::now() + timeout, [this] { return m_deviceChanged.load(); });
  return m_deviceChanged.exchange(false);
}

void UsbDeviceLink::WakeDeviceWait() {
  m_eventWait.Wake();
  if (m_context != nullptr) libusb_interrupt_event_handler(m_context);
}

std::optional<std::string> UsbDeviceLink::TakeWatchProblem() {
  const int failure = m_eventWait.TakeNewFailure();
  if (failure == 0) return std::nullopt;
  return std::string("watching the USB bus failed (") + libusb_error_name(failure) +
         "); the bus is listed again every period instead";
}

std::string UsbDeviceLink::OpenLocation() const { return m_handle != nullptr ? m_openLocation : std::string(); }

std::uint8_t UsbDeviceLink::CountDevices() {
  const std::size_t count = Enumerate(true).size();
  return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
}

bool UsbDeviceLink::OpenDevice(std::uint8_t n) {
  CloseHandle();
  m_lastError = LinkError{};
  std::vector<Candidate> machines = Enumerate(true);
  if (n >= machines.size()) {
    SetError(LinkErrorKind::NotFound, 0, "open");
    return false;
  }
  Candidate& machine = machines[n];
  const std::string where = DescribeLocation(machine.info.bus, machine.info.ports);

  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(machine.device.get(), &handle);
  if (opened != 0) {
    SetLibusbError(opened, "open");
    m_lastError.device = where;
    m_lastError.location = machine.info.location;
    return false;
  }
  m_handle = handle;
  m_openLocation = machine.info.location;
  m_openWhere = where;
  ReadIdentity(machine.device.get());

  std::string problem;
  const std::optional<InterfaceSummary> iface = ReadFirstInterface(machine.device.get(), problem);
  m_endpoints.assign(1, CONTROL_ENDPOINT);
  if (iface) {
    for (const EndpointSummary& e : iface->endpoints) m_endpoints.push_back(e.address);
  }
  if (!problem.empty() || !WhyNotMachine(iface).empty()) {
    // Keep the handle, so that the port reset that follows reaches the device.
    SetError(LinkErrorKind::BadInterface, 0, "read configuration");
    return false;
  }

  m_interfaceNumber = iface->number;
  // Never detach a kernel driver: a held interface means someone else is using the machine.
  const int claimed = libusb_claim_interface(m_handle, m_interfaceNumber);
  if (claimed != 0) {
    SetLibusbError(claimed, "claim interface");
    CloseHandle();
    return false;
  }
  m_interfaceClaimed = true;
  m_open = true;
  return true;
}

void UsbDeviceLink::ReadIdentity(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  m_identity = MachineIdentity{};
  m_identity.location = m_openLocation;
  m_identity.vendorId = descriptor.idVendor;
  m_identity.productId = descriptor.idProduct;
  m_friendlyName.clear();
  // The serial as the listing read it, so that what the history keeps is what
  // the station and --serial match; read from the machine only where the
  // system did not know it.
  const std::map<std::string, DeviceFacts> facts = ReadDeviceFacts();
  const auto listed = facts.find(m_openLocation);
  const bool serialKnown = listed != facts.end() && listed->second.serialKnown;
  if (serialKnown) m_identity.serial = ListedSerial(facts, m_openLocation);
  if (const std::optional<std::uint16_t> language = ReadFirstLanguage(m_handle)) {
    m_friendlyName = TruncateUtf8(ReadStringDescriptor(m_handle, *language, descriptor.iProduct), FRIENDLY_NAME_MAX);
    if (!serialKnown) m_identity.serial = ReadStringDescriptor(m_handle, *language, descriptor.iSerialNumber);
  }
  if (m_friendlyName.empty()) m_friendlyName = FormatUsbId(descriptor.idVendor, descriptor.idProduct);
  m_identity.name = m_friendlyName;
}

void UsbDeviceLink::CloseDevice() { CloseHandle(); }

void UsbDeviceLink::CloseHandle() {
  if (m_handle != nullptr) {
    if (m_interfaceClaimed) libusb_release_interface(m_handle, m_interfaceNumber);
    for (auto& stuck : m_stuckTransfers) {
      libusb_cancel_transfer(stuck->transfer);
      WaitForTransfer(*stuck, CANCEL_TIMEOUT_MS);
    }
    libusb_close(m_handle);
    m_handle = nullptr;
  }
  ForgetReturnedTransfers();
  // libusb_close dropped the rest without ever completing them; a transfer
  // that never completed may not be freed, so they are set aside for good.
  for (auto& stuck : m_stuckTransfers) Abandon(std::move(stuck));
  m_stuckTransfers.clear();
  m_open = false;
  m_interfaceClaimed = false;
  m_deviceGone = false;
  m_endpoints.clear();
  m_outEndpoint.reset();
  m_inEndpoint.reset();
  m_openLocation.clear();
  m_openWhere.clear();
  m_identity = MachineIdentity{};
}

void UsbDeviceLink::ResetDevice() {
  m_lastError = LinkError{};
  if (m_handle == nullptr) return;
  // libusb re-claims claimed interfaces after a reset by detaching whatever
  // driver took them meanwhile; releasing first keeps it from doing that.
  const bool reclaim = m_interfaceClaimed;
  if (reclaim) {
    libusb_release_interface(m_handle, m_interfaceNumber);
    m_interfaceClaimed = false;
  }
  const int r = libusb_reset_device(m_handle);
  if (r != 0) SetLibusbError(r, "reset");
  if (reclaim) {
    const int claimed = libusb_claim_interface(m_handle, m_interfaceNumber);
    if (claimed == 0) {
      m_interfaceClaimed = true;
    } else {
      SetLibusbError(claimed, "claim interface");
    }
  }
}

bool UsbDeviceLink::IsDeviceOpen() const { return m_open; }

std::string UsbDeviceLink::GetFriendlyName() const { return m_friendlyName; }

void UsbDeviceLink::TakeEndpoints() {
  if (!m_open || m_endpoints.size() <= IN_ENDPOINT_POSITION) return;
  m_outEndpoint = m_endpoints[OUT_ENDPOINT_POSITION];
  m_inEndpoint = m_endpoints[IN_ENDPOINT_POSITION];
}

void UsbDeviceLink::SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) {
  m_lastError = LinkError{};
  ForgetReturnedTransfers();
  if (m_handle == nullptr || !m_outEndpoint) {
    SetError(LinkErrorKind::NotFound, 0, "send");
    return;
  }
  if (m_deviceGone) {
    SetError(LinkErrorKind::NoDevice, LIBUSB_ERROR_NO_DEVICE, "send");
    return;
  }
  auto record = std::make_unique<TransferRecord>();
  std::copy(frame.begin(), frame.end(), record->buffer.begin());
  const TransferEnd end = RunBulkTransfer(*record, *m_outEndpoint, SEND_TIMEOUT_MS, "send");
  if (end == TransferEnd::Held) {
    m_stuckTransfers.push_back(std::move(record));
    return;
  }
  // A frame that went out whole as the cancel came was taken by the machine:
  // a timeout would word the failure "not taken" for a frame it has.
  if (end == TransferEnd::Returned && record->transfer->status == LIBUSB_TRANSFER_CANCELLED &&
      record->transfer->actual_length == static_cast<int>(LINK_FRAME_SIZE)) {
    m_lastError = LinkError{};
  }
}

std::size_t UsbDeviceLink::ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) {
  m_lastError = LinkError{};
  ForgetReturnedTransfers();
  if (m_handle == nullptr || !m_inEndpoint) {
    SetError(LinkErrorKind::NotFound, 0, "receive");
    return 0;
  }
  if (m_deviceGone) {
    SetError(LinkErrorKind::NoDevice, LIBUSB_ERROR_NO_DEVICE, "receive");
    return 0;
  }
  // The transfer fills its own buffer; the caller's bytes change only as far
  // as the transfer delivered. A read that ended just after the deadline, or
  // was cancelled carrying bytes, still moved them off the machine, which
  // never sends them again: they are delivered too, or the reply is lost.
  auto record = std::make_unique<TransferRecord>();
  const TransferEnd end = RunBulkTransfer(*record, *m_inEndpoint, RECEIVE_TIMEOUT_MS, "receive");
  if (end == TransferEnd::Held) {
    m_stuckTransfers.push_back(std::move(record));
    return 0;
  }
  if (end == TransferEnd::NotStarted) return 0;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max(record->transfer->actual_length, 0)),
                                           LINK_FRAME_SIZE);
  std::copy_n(record->buffer.begin(), count, buffer.begin());
  if (record->transfer->status == LIBUSB_TRANSFER_CANCELLED && count > 0) m_lastError = LinkError{};  // it delivered
  return count;
}

UsbDeviceLink::TransferEnd UsbDeviceLink::RunBulkTransfer(TransferRecord& record, std::uint8_t endpoint,
                                                          unsigned timeoutMs, const char* operation) {
  if (record.transfer == nullptr) {
    SetError(LinkErrorKind::Other, LIBUSB_ERROR_NO_MEM, operation);
    return TransferEnd::NotStarted;
  }
  // No libusb timeout: the wait below bounds the transfer, so that "in time"
  // means completed before the deadline and nothing else.
  libusb_fill_bulk_transfer(record.transfer, m_handle, endpoint, record.buffer.data(),
                            static_cast<int>(LINK_FRAME_SIZE), OnTransferDone, &record.completed, 0);
  const int submitted = libusb_submit_transfer(record.transfer);
  if (submitted != 0) {
    if (submitted == LIBUSB_ERROR_NO_DEVICE) m_deviceGone = true;
    SetLibusbError(submitted, operation);
    return TransferEnd::NotStarted;
  }

  const int waited = WaitForTransfer(record, timeoutMs);
  if (waited != 0) {
    libusb_cancel_transfer(record.transfer);
    // Whatever the cancel says, the transfer comes back through its callback,
    // as long as events can be handled.
    const int cancelWait = WaitForTransfer(record, CANCEL_TIMEOUT_MS);
    if (cancelWait != 0) {
      if (waited != LIBUSB_ERROR_TIMEOUT) {
        SetLibusbError(waited, operation);
      } else if (cancelWait != LIBUSB_ERROR_TIMEOUT) {
        SetLibusbError(cancelWait, operation);
      } else {
        SetError(LinkErrorKind::Io, LIBUSB_ERROR_TIMEOUT, "cancel");
      }
      return TransferEnd::Held;
    }
  }

  // What the kernel reported, also for a transfer that ended after the deadline.
  const int status = record.transfer->status;
  if (status == LIBUSB_TRANSFER_NO_DEVICE) m_deviceGone = true;
  if (status == LIBUSB_TRANSFER_CANCELLED) {
    // Our own cancel: the time ran out, or event handling failed first.
    if (waited == LIBUSB_ERROR_TIMEOUT) {
      SetError(LinkErrorKind::Timeout, LIBUSB_ERROR_TIMEOUT, operation);
    } else {
      SetLibusbError(waited, operation);
    }
  } else if (status != LIBUSB_TRANSFER_COMPLETED) {
    SetLibusbError(LibusbCodeOfStatus(status), operation);
  }
  return TransferEnd::Returned;
}

int UsbDeviceLink::WaitForTransfer(TransferRecord& record, unsigned timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (record.completed == 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LIBUSB_ERROR_TIMEOUT;
    timeval tv = ToTimeval(deadline - now);
    const int r = libusb_handle_events_timeout_completed(m_context, &tv, &record.completed);
    // Handling events again would fail again, at once, until the deadline;
    // a signal that cut the poll short is no such failure.
    if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED && record.completed == 0) return r;
  }
  return 0;
}

void UsbDeviceLink::ForgetReturnedTransfers() {
  std::erase_if(m_stuckTransfers, [](const std::unique_ptr<TransferRecord>& r) { return r->completed != 0; });
}

LinkError UsbDeviceLink::LastError() const { return m_lastError; }

MachineIdentity UsbDeviceLink::OpenMachine() const { return m_handle != nullptr ? m_identity : MachineIdentity{}; }

void UsbDeviceLink::SetError(LinkErrorKind kind, int nativeCode, const char* operation) {
  m_lastError.kind = kind;
  m_lastError.nativeCode = nativeCode;
  m_lastError.operation = operation;
  m_lastError.device = m_handle != nullptr ? m_openWhere : std::string();
  m_lastError.location = m_handle != nullptr ? m_openLocation : std::string();
}

void UsbDeviceLink::SetLibusbError(int libusbCode, const char* operation) {
  SetError(KindOfLibusbError(libusbCode, ThisUsbSystem()), libusbCode, operation);
}

}  // namespace varnholt
