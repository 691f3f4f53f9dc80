// What the station asks of the link beyond an update: a link bound to one
// machine by its device number, and word of devices coming and going.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "link/usb_device_link.h"

namespace varnholt::station {
namespace {

using emulator::EmulatedBus;
using emulator::EmulatedDevice;
using emulator::MachineConfig;

// With openAtStart off, building a link opens no device; a test that needs one open calls
// OpenDevice itself.
UsbLinkOptions ListingAt(const std::string& location) {
  UsbLinkOptions options;
  options.location = location;
  options.openAtStart = false;
  return options;
}

// Asks the link for its list anew on each call, so calls before and after an unplug can be
// compared.
bool Listed(UsbDeviceLink& link, const std::string& location) {
  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  return std::any_of(devices.begin(), devices.end(), [&](const UsbDeviceInfo& d) { return d.location == location; });
}

TEST(StationLinkTest, ALinkBoundToADeviceNumberSeesOnlyThatMachine) {
  EmulatedBus bus;
  MachineConfig config;
  config.location = "1-3";
  EmulatedDevice& machine = bus.AddMachine(config);
  const auto address = machine.Address();

  EXPECT_EQ(UsbDeviceLink(ListingAt("1-3"), address).CountDevices(), 1);
  // Same port, wrong number: the location alone must not match. The sum is an int, so it is cast
  // back to eight bits, where 255 + 1 gives 0.
  EXPECT_EQ(UsbDeviceLink(ListingAt("1-3"), static_cast<std::uint8_t>(address + 1)).CountDevices(), 0);
  UsbDeviceLink opened(ListingAt(""), address);
  EXPECT_TRUE(opened.OpenDevice(0));
  EXPECT_EQ(opened.OpenLocation(), "1-3");
  opened.CloseDevice();

  UsbDeviceLink listing(ListingAt(""));
  const std::vector<UsbDeviceInfo> devices = listing.ListDevices();
  const auto found = std::find_if(devices.begin(), devices.end(), [](const UsbDeviceInfo& d) { return d.location == "1-3"; });
  // Must be an ASSERT: the lines below dereference found, which is undefined at end().
  ASSERT_NE(found, devices.end());
  EXPECT_TRUE(found->isMachine);
  EXPECT_TRUE(found->configured);
  EXPECT_EQ(found->address, address);
}

TEST(StationLinkTest, AWatchingLinkHearsOfAnUnplug) {
  // Declared before the link, so it is destroyed after it.
  EmulatedBus bus;
  MachineConfig config;
  config.location = "1-2";
  EmulatedDevice& machine = bus.AddMachine(config);
  UsbDeviceLink link(ListingAt(""));
  // The watch starts before the unplug, so that the removal falls within it.
  ASSERT_TRUE(link.WatchDeviceChanges()) << "libusb reports no hotplug here";
  // Without this, the last check would also pass for a machine that was never listed.
  ASSERT_TRUE(Listed(link, "1-2"));

  machine.Unplug();

  EXPECT_TRUE(link.WaitForDeviceChange(std::chrono::seconds(60)));
  EXPECT_FALSE(Listed(link, "1-2"));
}

}  // namespace
}  // namespace varnholt::station
