// The device link over libusb-1.0: finds the machines among the USB devices,
// opens one, and moves single bounded bulk transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/bus_watcher.h"
#include "link/device_link.h"
#include "link/event_wait.h"
#include "link/machine_bus.h"
#include "link/machine_rule.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace varnholt {

// Longest wait for a cancelled transfer to come back; the kernel answers a
// cancel at once, so this only guards against a wedged driver.
inline constexpr unsigned CANCEL_TIMEOUT_MS = 1000;
inline constexpr std::size_t FRIENDLY_NAME_MAX = 255;

// What a libusb error code (LIBUSB_ERROR_...) means for the link on this system.
LinkErrorKind KindOfLibusbError(int libusbCode, UsbSystem system);

class UsbDeviceLink final : public DeviceLink {
 public:
  explicit UsbDeviceLink(UsbLinkOptions options = {});
  // Sees only the machine with this device number on its bus (with
  // options.location, one machine): one plugged in again at the same place
  // gets a new number, and is not taken for the old one.
  UsbDeviceLink(UsbLinkOptions options, std::uint8_t address);
  ~UsbDeviceLink() override;
  UsbDeviceLink(const UsbDeviceLink&) = delete;
  UsbDeviceLink& operator=(const UsbDeviceLink&) = delete;

  // False when libusb could not be initialised; every operation then fails.
  bool Ready() const;

  // Every USB device, in link order (bus, then port path). Opens nothing.
  std::vector<UsbDeviceInfo> ListDevices();

  // Device arrivals and departures as libusb reports them, where the platform
  // can (LIBUSB_CAP_HAS_HOTPLUG); false when it cannot, and then only listing
  // again notices a change.
  bool WatchDeviceChanges();
  // Handles this link's USB events for up to `timeout`, or until a device
  // arrived or left (once watched) or WakeDeviceWait was called. True when
  // a device arrived or left.
  bool WaitForDeviceChange(std::chrono::milliseconds timeout);
  // Ends a WaitForDeviceChange at once, or the next one; from any thread.
  void WakeDeviceWait();
  // Why handling events failed, once per run of failures (a wait with a
  // failure waits out its time instead of handling events); nullopt when
  // there is nothing new.
  std::optional<std::string> TakeWatchProblem();

  // Where the held handle's device is, "" without a handle.
  std::string OpenLocation() const;

  std::uint8_t CountDevices() override;
  bool OpenDevice(std::uint8_t n) override;
  void ResetDevice() override;
  bool IsDeviceOpen() const override;
  void CloseDevice() override;
  std::string GetFriendlyName() const override;
  std::string ProductName(std::uint8_t n) override;
  void TakeEndpoints() override;
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override;
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override;
  LinkError LastError() const override;
  MachineIdentity OpenMachine() const override;

 private:
  struct Candidate;
  struct TransferRecord;
  // NotStarted: nothing was submitted. Returned: libusb gave the transfer
  // back, its status as the kernel reported it. Held: libusb still holds it,
  // so its record must live on.
  enum class TransferEnd { NotStarted, Returned, Held };

  // Sets libusb up, and opens machine 0 when the options ask for it.
  void Begin();
  std::vector<Candidate> Enumerate(bool machinesOnly);
  // Whether the options let the link see this machine.
  bool Sees(const UsbDeviceInfo& info) const;
  void CloseHandle();
  void ReadIdentity(libusb_device* device);
  // One libusb event handling for the watcher, for at most `most`.
  int HandleEvents(EventWait::Clock::duration most);
  TransferEnd RunBulkTransfer(TransferRecord& record, std::uint8_t endpoint, unsigned timeoutMs,
                              const char* operation);
  // 0 once the transfer's callback ran; LIBUSB_ERROR_TIMEOUT when the time
  // ran out; libusb's error when handling events failed.
  int WaitForTransfer(TransferRecord& record, unsigned timeoutMs);
  // Frees the held transfers that have come back meanwhile.
  void ForgetReturnedTransfers();
  static void Abandon(std::unique_ptr<TransferRecord> record);
  void SetError(LinkErrorKind kind, int nativeCode, const char* operation);
  void SetLibusbError(int libusbCode, const char* operation);

  UsbLinkOptions m_options;
  std::optional<std::uint8_t> m_address;  // only the machine with this device number
  libusb_context* m_context = nullptr;
  libusb_device_handle* m_handle = nullptr;
  bool m_open = false;
  bool m_interfaceClaimed = false;
  bool m_deviceGone = false;  // a transfer reported the machine removed
  int m_interfaceNumber = 0;
  std::vector<std::uint8_t> m_endpoints;  // position 0 is endpoint 0
  std::optional<std::uint8_t> m_outEndpoint;
  std::optional<std::uint8_t> m_inEndpoint;
  std::string m_friendlyName;
  MachineIdentity m_identity;
  std::string m_openLocation;  // "1-2.3"
  std::string m_openWhere;     // "bus 1 port 2.3"
  LinkError m_lastError;
  int m_hotplugHandle = 0;
  bool m_watching = false;
  std::atomic<bool> m_deviceChanged{false};
  EventWait m_eventWait{[this](EventWait::Clock::duration most) { return HandleEvents(most); }};
  // Transfers whose cancel has not come back; kept so that their memory stays valid.
  std::vector<std::unique_ptr<TransferRecord>> m_stuckTransfers;
};

}  // namespace varnholt
