// Descriptions of link errors for people.
#include "link/device_link.h"

namespace varnholt {

const char* DescribeLinkErrorKind(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::None: return "no error";
    case LinkErrorKind::PermissionDenied: return "permission denied";
    case LinkErrorKind::Busy: return "interface held by another program or driver";
    case LinkErrorKind::NotFound: return "no such machine";
    case LinkErrorKind::NoDevice: return "machine disconnected";
    case LinkErrorKind::BadInterface: return "interface does not declare three endpoints";
    case LinkErrorKind::Timeout: return "timed out";
    case LinkErrorKind::Io: return "input/output error";
    case LinkErrorKind::Other: return "USB error";
  }
  return "USB error";
}

}  // namespace varnholt
