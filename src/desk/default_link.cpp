// The window's own link: libusb, with machine 0 opened at once as the window expects.
#include "desk/default_link.h"

#include "link/usb_device_link.h"

namespace varnholt {

std::unique_ptr<DeviceLink> MakeDefaultLink() { return std::make_unique<UsbDeviceLink>(UsbLinkOptions{}); }

}  // namespace varnholt
