// Turns a usbmon capture (pcap or pcapng, as tcpdump or Wireshark write it
// from usbmonN) of one machine's update into a recording, so that an update
// made before this tool was installed, or by another program, plays back too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording_reader.h"

namespace varnholt::recording {

// Link types of usbmon captures: the 64-byte header tcpdump and Wireshark
// write today, and the older 48-byte one.
inline constexpr int LINKTYPE_USB_LINUX = 189;
inline constexpr int LINKTYPE_USB_LINUX_MMAPPED = 220;

inline constexpr char USBMON_SOURCE[] = "usbmon";

// Which machine of the capture: by its place, by its device number, or both.
// "1-2" and "3-1.4" are places as `list` writes them; the capture must show
// the machine being enumerated there. "1:5" is bus 1, device number 5, as
// lsusb -s takes it; "1-2:5" names both, for a capture that began after the
// machine was plugged in.
struct UsbmonDevice {
  std::uint16_t bus = 0;
  std::string place;                   // empty: by device number alone
  std::optional<std::uint8_t> devnum;  // empty: by place alone
};

struct ParsedUsbmonDevice {
  std::optional<UsbmonDevice> device;
  std::string error;
};
ParsedUsbmonDevice ParseUsbmonDevice(std::string_view text);

struct UsbmonImport {
  std::optional<Recording> recording;
  // The image put together from the data frames, as far as the capture has them.
  std::vector<std::uint8_t> image;
  // What was left out or could not be told, one sentence each, for people.
  std::vector<std::string> notes;
  // Why nothing was imported; empty when recording is set.
  std::string error;
};

// The error starts with the path; captureName (the file's name) goes into
// the header's "imported".
UsbmonImport ImportUsbmon(const std::string& path, const UsbmonDevice& device);
UsbmonImport ImportUsbmonBytes(std::span<const std::uint8_t> capture, const UsbmonDevice& device,
                               const std::string& captureName);

}  // namespace varnholt::recording
