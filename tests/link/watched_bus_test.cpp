// The bus over a watcher, as the station and `list` use it on every system,
// and what libusb's errors become on each system.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "link/bus_watcher.h"
#include "link/usb_device_link.h"
#include "support/scripted_link.h"
#include "support/scripted_watcher.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using test::ListedDevice;
using test::ScriptedWatcher;

constexpr auto GENEROUS = std::chrono::seconds(60);

struct Bus {
  ScriptedWatcher* watcher = nullptr;
  std::unique_ptr<MachineBus> bus;
  std::vector<std::string> linksMade;  // "location@address" of every MakeLink
};

std::unique_ptr<Bus> MakeScriptedBus() {
  auto made = std::make_unique<Bus>();
  auto watcher = std::make_unique<ScriptedWatcher>();
  made->watcher = watcher.get();
  made->bus = MakeWatchedBus(std::move(watcher), [raw = made.get()](const UsbLinkOptions& options,
                                                                     std::optional<std::uint8_t> address) {
    raw->linksMade.push_back(options.location + "@" + (address ? std::to_string(*address) : "any"));
    return std::make_unique<test::ScriptedLink>();
  });
  return made;
}

TEST(WatchedBusTest, NumbersTheMachinesInListingOrderAndOpensThroughItsLinks) {
  const std::unique_ptr<Bus> made = MakeScriptedBus();
  UsbDeviceInfo stale = ListedDevice("1-2", 5, "B");
  stale.linkIndex = 7;  // what a watcher says of the numbering does not count
  made->watcher->Show({ListedDevice("1-1", 4, "A"), ListedDevice("1-3", 9, "", false), stale});

  const std::vector<UsbDeviceInfo> devices = made->bus->ListDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].linkIndex, 0u);
  EXPECT_FALSE(devices[1].linkIndex.has_value()) << "a device that is no machine has no link index";
  EXPECT_EQ(devices[2].linkIndex, 1u);
  EXPECT_FALSE(made->bus->Emulated());
  EXPECT_EQ(made->bus->Problem(), "");

  UsbLinkOptions options;
  options.location = "1-2";
  ASSERT_NE(made->bus->MakeLink(options, 5), nullptr);
  EXPECT_EQ(made->linksMade, std::vector<std::string>{"1-2@5"});
}

TEST(WatchedBusTest, WaitsForTheWatcherAndIsWokenFromAnotherThread) {
  const std::unique_ptr<Bus> made = MakeScriptedBus();
  EXPECT_FALSE(made->bus->WatchDeviceChanges()) << "a rescanning watcher reports no arrivals by itself";

  // A wake before the wait ends the next wait at once, without a change.
  made->bus->WakeDeviceWait();
  EXPECT_FALSE(made->bus->WaitForDeviceChange(GENEROUS));

  std::thread shower([&made] { made->watcher->Show({ListedDevice("1-1", 4, "A")}); });
  const bool changed = made->bus->WaitForDeviceChange(GENEROUS);
  shower.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(made->bus->ListDevices().size(), 1u);
  EXPECT_FALSE(made->bus->TakeWatchProblem().has_value());
}

struct ErrorCase {
  int code;
  LinkErrorKind onLinux;
  LinkErrorKind onWindows;
};

TEST(LibusbErrorTest, MeansWhatItMeansOnEachSystem) {
  const ErrorCase cases[] = {
      // Windows says "access" when another program holds the machine; no udev rule helps there.
      {LIBUSB_ERROR_ACCESS, LinkErrorKind::PermissionDenied, LinkErrorKind::Busy},
      // Bound to a driver libusb cannot drive (the vendor's own, not WinUSB).
      {LIBUSB_ERROR_NOT_SUPPORTED, LinkErrorKind::Other, LinkErrorKind::WrongDriver},
      {LIBUSB_ERROR_BUSY, LinkErrorKind::Busy, LinkErrorKind::Busy},
      {LIBUSB_ERROR_NOT_FOUND, LinkErrorKind::NotFound, LinkErrorKind::NotFound},
      {LIBUSB_ERROR_NO_DEVICE, LinkErrorKind::NoDevice, LinkErrorKind::NoDevice},
      {LIBUSB_ERROR_TIMEOUT, LinkErrorKind::Timeout, LinkErrorKind::Timeout},
      {LIBUSB_ERROR_PIPE, LinkErrorKind::Io, LinkErrorKind::Io},
      {LIBUSB_ERROR_NO_MEM, LinkErrorKind::Other, LinkErrorKind::Other},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(KindOfLibusbError(c.code, UsbSystem::Linux), c.onLinux) << libusb_error_name(c.code);
    EXPECT_EQ(KindOfLibusbError(c.code, UsbSystem::Windows), c.onWindows) << libusb_error_name(c.code);
  }
}

TEST(LibusbErrorTest, AWrongDriverSaysHowToBindWinUsb) {
  const std::string text =
      DescribeOpenFailure(LinkError{LinkErrorKind::WrongDriver, LIBUSB_ERROR_NOT_SUPPORTED, "open", "bus 1 port 3", "1-3"});
  EXPECT_EQ(text,
            "driver not usable (not WinUSB) opening bus 1 port 3: bind WinUSB to it with Zadig (see \"On Windows\" in "
            "the README) and try again");
}

}  // namespace
}  // namespace varnholt
