// Descriptions of link errors for people.
#include "link/device_link.h"

#include <cstdio>

namespace varnholt {

// Turns link errors and USB ids into text for people. DescribeOpenFailure starts from the phrase
// DescribeLinkErrorKind gives, adds the place, and appends a remedy for three of the kinds. The
// functions depend on their arguments alone, so they share no state and need no order of calls.
const char* DescribeLinkErrorKind(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::None: return "no error";
    case LinkErrorKind::PermissionDenied: return "permission denied";
    case LinkErrorKind::Busy: return "interface held by another program or driver";
    case LinkErrorKind::NotFound: return "no such machine";
    case LinkErrorKind::NoDevice: return "machine disconnected";
    case LinkErrorKind::BadInterface: return "interface does not declare three endpoints";
    case LinkErrorKind::WrongDriver: return "driver not usable (not WinUSB)";
    case LinkErrorKind::Timeout: return "timed out";
    case LinkErrorKind::Io: return "input/output error";
    case LinkErrorKind::Other: return "USB error";
  }
  return "USB error";
}

std::string FormatUsbId(std::uint16_t vendorId, std::uint16_t productId) {
  // Two 16-bit values print as at most 4 + 1 + 4 characters plus the terminator, 10 bytes, so
  // nothing is cut off.
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vendorId, productId);
  return text;
}

std::string DescribeOpenFailure(const LinkError& error) {
  // Keeps the sentence whole without a place: Timeout then reads "timed out opening the machine".
  const std::string where = error.device.empty() ? std::string("the machine") : error.device;
  std::string text = std::string(DescribeLinkErrorKind(error.kind)) + " opening " + where;
  if (error.kind == LinkErrorKind::PermissionDenied) {
    text += ": run `varnholt-updater-cli udev-rule --install` as root to let the logged-in user reach it";
  } else if (error.kind == LinkErrorKind::Busy) {
    text += ": close the other program that uses it";
  } else if (error.kind == LinkErrorKind::WrongDriver) {
    text += ": bind WinUSB to it with Zadig (see \"On Windows\" in the README) and try again";
  }
  return text;
}

}  // namespace varnholt
