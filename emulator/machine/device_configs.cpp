// The decoy devices a test can put beside the machines.
#include "emulator/machine/machine_config.h"

namespace varnholt::emulator {

namespace {

constexpr std::uint16_t DECOY_VENDOR_ID = 0x1209;
constexpr std::uint16_t MASS_STORAGE_PRODUCT_ID = 0x0004;
constexpr std::uint16_t VENDOR_DECOY_PRODUCT_ID = 0x0002;

}  // namespace

DeviceConfig MassStorageDecoy() {
  return {"", DECOY_VENDOR_ID, MASS_STORAGE_PRODUCT_ID, "Emulated Flash Drive", USB_CLASS_PER_INTERFACE,
          MassStorageInterface()};
}

DeviceConfig TwoEndpointVendorDecoy() {
  return {"", DECOY_VENDOR_ID, VENDOR_DECOY_PRODUCT_ID, "Emulated Vendor Gadget", USB_CLASS_PER_INTERFACE,
          TwoEndpointVendorInterface()};
}

}  // namespace varnholt::emulator
