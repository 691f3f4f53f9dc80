// The narrow interface through which the updater reaches a machine.
// The libusb implementation lives in usb_device_link.h; tests script their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace varnholt {

inline constexpr std::size_t LINK_FRAME_SIZE = 512;
inline constexpr unsigned SEND_TIMEOUT_MS = 200;
inline constexpr unsigned RECEIVE_TIMEOUT_MS = 20;

// Why the last failed link operation failed. Kept beside the operations'
// own results, which stay as plain as the protocol wants them.
enum class LinkErrorKind {
  None,
  PermissionDenied,  // the device node may not be opened by this user
  Busy,              // a kernel driver or another program holds the interface
  NotFound,          // no machine at that index (removed, or never there)
  NoDevice,          // the machine went away while open
  BadInterface,      // not three endpoints in the machine's interface
  WrongDriver,       // Windows: bound to a driver libusb cannot use, not WinUSB
  Timeout,
  Io,
  Other,
};

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::None;
  int nativeCode = 0;      // the USB library's own code, 0 when none
  std::string operation;   // what was being done, e.g. "open", "claim interface"
  std::string device;      // "bus 1 port 2" or empty
  std::string location;    // the same place as `list` writes it, "1-2", or empty
};

// Which machine a handle belongs to, for people and for records.
struct MachineIdentity {
  std::string location;  // "1-2" as `list` writes it
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string name;    // product string (UTF-8), or "vvvv:pppp" when it has none
  std::string serial;  // serial number string (UTF-8), empty when it has none
  bool emulated = false;  // a recording played back in-process, not hardware
};

// "1209:0001".
std::string FormatUsbId(std::uint16_t vendorId, std::uint16_t productId);

// Short lower-case phrase for a kind, e.g. "permission denied".
const char* DescribeLinkErrorKind(LinkErrorKind kind);

// A failed open for people: the cause, the place and the way out, e.g.
// "permission denied opening bus 1 port 2: run `varnholt-updater-cli
// udev-rule --install` as root to let the logged-in user reach it".
std::string DescribeOpenFailure(const LinkError& error);

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;

  // Number of attached machines, 0..255. Opens nothing.
  virtual std::uint8_t CountDevices() = 0;
  // Closes any held handle, counts afresh and opens the n-th machine.
  virtual bool OpenDevice(std::uint8_t n) = 0;
  // Port reset of the held handle's device; nothing without a handle.
  virtual void ResetDevice() = 0;
  virtual bool IsDeviceOpen() const = 0;
  // Gives the held handle back, its interface first; nothing without one.
  virtual void CloseDevice() = 0;
  // The name read at the last open that obtained a handle.
  virtual std::string GetFriendlyName() const = 0;
  // The n-th machine's product string as `list` shows it, read without
  // opening anything; empty when it has none or there is no such machine.
  // Names a machine that could not be opened.
  virtual std::string ProductName(std::uint8_t n) = 0;
  virtual void TakeEndpoints() = 0;
  // One bulk OUT transfer of all 512 bytes, bounded by SEND_TIMEOUT_MS. A
  // frame that went out whole just after the deadline counts as sent.
  virtual void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) = 0;
  // One bulk IN transfer of up to 512 bytes, bounded by RECEIVE_TIMEOUT_MS.
  // Returns the bytes the transfer moved, also when it ended just after the
  // deadline or was cancelled carrying bytes; 0 when it moved none.
  virtual std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) = 0;

  // The machine of the held handle; empty location without one.
  virtual MachineIdentity OpenMachine() const = 0;

  // How the last operation ended: kind None when it succeeded. A receive
  // that got nothing in time ends with Timeout; one from a machine that is
  // gone ends with NoDevice, which the sequencer takes as final.
  virtual LinkError LastError() const = 0;
};

}  // namespace varnholt
