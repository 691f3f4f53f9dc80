// Windows's names of USB devices taken apart: the serial inside an instance
// id, and the port libusb would give the device.
#include "link/windows_usb_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace varnholt {
namespace {

// Checks the parsers that take Windows's names of USB devices apart, using two tables of fixed
// strings. An instance id row says first whether the id names a whole device; its vendor, product
// and serial are compared just when it does. A port row carries a flag that picks one of two
// functions, as location information and location paths write the port differently. In both tables
// an empty optional is the expected answer for text that yields nothing usable.
struct IdCase {
  const char* name;
  const char* id;
  bool whole;  // a whole USB device
  std::uint16_t vendor;
  std::uint16_t product;
  const char* serial;
  bool known;
};
// googletest prints a failing parameter through this operator; without it the row would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const IdCase& c) { return out << c.name; }

class InstanceIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(InstanceIdTest, GivesTheSerialOnlyWhereWindowsKeptTheDevicesOwn) {
  const IdCase& c = GetParam();
  const std::optional<InstanceIdParts> parts = ParseUsbInstanceId(c.id);
  // Rejected ids pass here with both sides false, and the return below then keeps the empty
  // optional from being dereferenced.
  ASSERT_EQ(parts.has_value(), c.whole) << c.id;
  if (!parts) return;
  EXPECT_EQ(parts->vendorId, c.vendor);
  EXPECT_EQ(parts->productId, c.product);
  EXPECT_EQ(parts->serial, c.serial);
  EXPECT_EQ(parts->serialKnown, c.known);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, InstanceIdTest,
    ::testing::Values(IdCase{"own_serial", "USB\\VID_1209&PID_0001\\KV4630-0042", true, 0x1209, 0x0001, "KV4630-0042", true},
                      IdCase{"lower_case_prefix", "usb\\vid_04d8&pid_fa2e\\A1", true, 0x04d8, 0xfa2e, "A1", true},
                      // No serial string, or one Windows cannot use: an id of its own.
                      IdCase{"generated", "USB\\VID_1209&PID_0001\\5&2C3F1A8&0&3", true, 0x1209, 0x0001, "", false},
                      IdCase{"interface_of_a_device", "USB\\VID_1209&PID_0001&MI_00\\6&1&0&0000", false, 0, 0, "", false},
                      IdCase{"root_hub", "USB\\ROOT_HUB30\\4&1A2B&0&0", false, 0, 0, "", false},
                      IdCase{"not_usb", "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0", false, 0, 0, "", false},
                      IdCase{"bad_hex", "USB\\VID_12G9&PID_0001\\A1", false, 0, 0, "", false},
                      IdCase{"no_last_part", "USB\\VID_1209&PID_0001\\", false, 0, 0, "", false},
                      IdCase{"no_last_segment", "USB\\VID_1209&PID_0001", false, 0, 0, "", false}),
    [](const auto& row) { return std::string(row.param.name); });

struct PortCase {
  const char* text;
  bool isInformation;  // location information, else a location path
  std::optional<std::uint8_t> port;
};

TEST(WindowsPortTest, ReadsThePortAsLibusbDoes) {
  // The digits are decimal: "#0012" is port 12. 256 does not fit the eight-bit result and must
  // give nothing rather than wrap to 0. In a path with USB(1)#USB(2)#USBMI(3) the last USB element
  // counts, so the port is 2, and the interface element after it is passed over.
  const PortCase cases[] = {
      {"Port_#0002.Hub_#000D", true, 2},
      {"Port_#0012.Hub_#0001", true, 12},
      {"Port_#0000.Hub_#0001", true, std::nullopt},  // no port 0: the path decides
      {"Port_#0256.Hub_#0001", true, std::nullopt},
      {"0000.0014.0000.002.000.000.000.000.000", true, std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", false, 3},
      {"PCIROOT(B2)#PCI(0300)#PCI(0000)#USBROOT(0)#USB(1)#USB(2)#USBMI(3)", false, 2},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)", false, std::nullopt},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x)", false, std::nullopt},
  };
  for (const PortCase& c : cases) {
    const std::optional<std::uint8_t> port =
        c.isInformation ? PortFromLocationInformation(c.text) : PortFromLocationPath(c.text);
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace varnholt
