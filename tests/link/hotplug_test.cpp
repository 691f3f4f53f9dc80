// Machines plugged in and pulled out while libusb contexts exist: what a
// rescan lists, what libusb's hotplug callbacks report, and a whole update
// to a machine that came late.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"

namespace varnholt {
namespace {

using emulator::EmulatedBus;
using emulator::EmulatedDevice;
using emulator::MachineConfig;

// A wait for libusb's event handling that has not ended by then never will.
constexpr auto EVENT_BOUND = std::chrono::seconds(30);

MachineConfig MachineWithSerial(const std::string& serial, const std::string& location = "") {
  MachineConfig config;
  config.serial = serial;
  config.location = location;
  return config;
}

std::vector<std::uint8_t> Pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// The listed machine with this serial, as a station's rescan would find it.
std::optional<UsbDeviceInfo> Listed(UsbDeviceLink& link, const std::string& serial) {
  for (const UsbDeviceInfo& d : link.ListDevices()) {
    if (d.isMachine && d.serial == serial) return d;
  }
  return std::nullopt;
}

// The bus comes first so that it outlives every libusb context; each test
// starts its link before it plugs anything in.
class LinkHotplugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_link = std::make_unique<UsbDeviceLink>(UsbLinkOptions{.location = "", .serial = "", .openAtStart = false});
    ASSERT_TRUE(m_link->Ready());
    ASSERT_EQ(m_link->CountDevices(), 0);
  }

  void TearDown() override {
    m_link.reset();
    for (const EmulatedDevice* d : m_bus.Devices()) EXPECT_EQ(d->PendingTransfers(), 0u) << d->Location();
  }

  EmulatedBus m_bus;
  std::unique_ptr<UsbDeviceLink> m_link;
};

TEST_F(LinkHotplugTest, AMachinePluggedInLaterIsListedWithItsSerialAndAFreshAddress) {
  EmulatedDevice& first = m_bus.AddMachine(MachineWithSerial("SN-1"));
  const std::optional<UsbDeviceInfo> one = Listed(*m_link, "SN-1");
  ASSERT_TRUE(one.has_value()) << "a rescan in the same process sees a machine plugged in after the context";
  EXPECT_EQ(one->location, first.Location());
  EXPECT_EQ(one->address, first.Address());

  EmulatedDevice& second = m_bus.AddMachine(MachineWithSerial("SN-2", "1-4.2"));
  const std::optional<UsbDeviceInfo> two = Listed(*m_link, "SN-2");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->location, "1-4.2") << "the hub it needed arrived before it";
  EXPECT_EQ(two->ports, (std::vector<std::uint8_t>{4, 2}));
  EXPECT_EQ(two->address, second.Address());
  EXPECT_NE(two->address, one->address);
  EXPECT_EQ(m_link->CountDevices(), 2);

  // The late machine answers through the context that was there before it.
  ASSERT_TRUE(m_link->OpenDevice(1));
  EXPECT_EQ(m_link->OpenLocation(), "1-4.2");
  m_link->TakeEndpoints();
  m_link->SendCommandFrame(MakeConnectFrame());
  ReplyRecord reply;
  ReadReply(reply, *m_link);
  EXPECT_EQ(reply.code, REPLY_ACK);
  m_link->CloseDevice();
  EXPECT_EQ(second.Frames().size(), 1u);
  EXPECT_TRUE(first.Frames().empty());
}

TEST_F(LinkHotplugTest, AnUnpluggedMachineIsGoneAndAReplugThereIsANewMachine) {
  EmulatedDevice& before = m_bus.AddMachine(MachineWithSerial("SN-7", "1-3"));
  const std::optional<UsbDeviceInfo> seen = Listed(*m_link, "SN-7");
  ASSERT_TRUE(seen.has_value());

  before.Unplug();
  const std::vector<UsbDeviceInfo> after = m_link->ListDevices();
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const UsbDeviceInfo& d) { return d.location == "1-3"; }));
  EXPECT_EQ(m_link->CountDevices(), 0);

  EmulatedDevice& again = m_bus.AddMachine(MachineWithSerial("SN-7", "1-3"));
  const std::optional<UsbDeviceInfo> replugged = Listed(*m_link, "SN-7");
  ASSERT_TRUE(replugged.has_value());
  EXPECT_EQ(replugged->location, "1-3");
  EXPECT_EQ(replugged->address, again.Address());
  EXPECT_NE(replugged->address, seen->address) << "a replug gets a new device number";

  // Frames go to the machine now plugged in, not to the one that left.
  UsbDeviceLink byLocation(UsbLinkOptions{.location = "1-3", .serial = "", .openAtStart = true});
  ASSERT_TRUE(byLocation.IsDeviceOpen());
  byLocation.TakeEndpoints();
  byLocation.SendCommandFrame(MakeConnectFrame());
  ReplyRecord reply;
  ReadReply(reply, byLocation);
  EXPECT_EQ(reply.code, REPLY_ACK);
  EXPECT_EQ(again.Frames().size(), 1u);
  EXPECT_TRUE(before.Frames().empty());
}

// libusb hears of arrivals through its udev monitor; umockdev feeds that
// monitor the testbed's uevents, so the callbacks fire as on a real system.
struct HotplugEvents {
  std::vector<std::uint8_t> arrived;  // device addresses
  std::vector<std::uint8_t> left;
};

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* data) {
  auto* events = static_cast<HotplugEvents*>(data);
  const std::uint8_t address = libusb_get_device_address(device);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) events->arrived.push_back(address);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) events->left.push_back(address);
  return 0;
}

// Handles libusb's events on this thread until `done` holds, or the bound passes.
template <typename Done>
bool HandleEventsUntil(libusb_context* context, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + EVENT_BOUND;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    timeval tick{0, 100 * 1000};
    libusb_handle_events_timeout_completed(context, &tick, nullptr);
  }
  return done();
}

TEST_F(LinkHotplugTest, LibusbsHotplugCallbackHearsArrivalsAndDepartures) {
  ASSERT_NE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
  HotplugEvents events;
  libusb_hotplug_callback_handle handle = 0;
  ASSERT_EQ(libusb_hotplug_register_callback(
                context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_NO_FLAGS, emulator::DEFAULT_MACHINE_VENDOR_ID, emulator::DEFAULT_MACHINE_PRODUCT_ID,
                LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &events, &handle),
            LIBUSB_SUCCESS);

  EmulatedDevice& machine = m_bus.AddMachine(MachineWithSerial("SN-H"));
  EXPECT_TRUE(HandleEventsUntil(context, [&] { return !events.arrived.empty(); }));
  machine.Unplug();
  EXPECT_TRUE(HandleEventsUntil(context, [&] { return !events.left.empty(); }));
  EmulatedDevice& replugged = m_bus.AddMachine(MachineWithSerial("SN-H", machine.Location()));
  EXPECT_TRUE(HandleEventsUntil(context, [&] { return events.arrived.size() == 2; }));

  libusb_hotplug_deregister_callback(context, handle);
  libusb_exit(context);
  EXPECT_EQ(events.arrived, (std::vector<std::uint8_t>{machine.Address(), replugged.Address()}));
  EXPECT_EQ(events.left, (std::vector<std::uint8_t>{machine.Address()}));
}

// As on a production line: plugged in after the link's context was made,
// updated, and gone once it has said DONE.
TEST_F(LinkHotplugTest, AWholeUpdateToAMachinePluggedInAfterTheContextArrivesByteForByte) {
  const std::vector<std::uint8_t> bytes = Pattern(5000);
  ImageBuffer image;
  ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  test::RecordingView view;
  UpdateSequencer sequencer(*m_link, image, view);

  MachineConfig config = MachineWithSerial("SN-U");
  config.behaviour.unplugWhenDone = true;
  EmulatedDevice& machine = m_bus.AddMachine(config);
  sequencer.SetDeviceCount(m_link->CountDevices());
  ASSERT_TRUE(sequencer.StartUpdate());
  UpdateRunner(sequencer, std::chrono::milliseconds(0)).Run();

  EXPECT_EQ(view.successCount, 1);
  EXPECT_EQ(view.failureCount, 0);
  EXPECT_EQ(machine.ReassembledImage(), bytes);
  ASSERT_FALSE(machine.Frames().empty());
  const CommandFrame end = MakeEndFrame();
  EXPECT_EQ(machine.Frames().back(), emulator::RecordedFrame(end.begin(), end.end()));
  EXPECT_FALSE(machine.IsPlugged());
  EXPECT_FALSE(Listed(*m_link, "SN-U").has_value());
}

// A station plugs the next machine in while another is being updated on a
// thread of its own: the bus takes this thread's calls while libusb works on
// the other's, and neither disturbs the other.
TEST_F(LinkHotplugTest, AMachinePluggedInDuringAnotherUpdateIsSeenAndTheUpdateStaysExact) {
  const std::vector<std::uint8_t> bytes = Pattern(20000);
  ImageBuffer image;
  ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  test::RecordingView view;
  MachineConfig busyConfig = MachineWithSerial("SN-W");
  busyConfig.behaviour.replyLatency = std::chrono::milliseconds(2);
  EmulatedDevice& busy = m_bus.AddMachine(busyConfig);
  UsbDeviceLink workerLink(UsbLinkOptions{.location = "", .serial = "SN-W", .openAtStart = true});
  UpdateSequencer sequencer(workerLink, image, view);
  sequencer.SetDeviceCount(workerLink.CountDevices());
  ASSERT_TRUE(sequencer.StartUpdate());

  std::atomic<bool> finished{false};
  std::thread worker([&] {
    UpdateRunner(sequencer, std::chrono::milliseconds(0)).Run();
    finished = true;
  });
  // Once the update is under way (or over, should it have gone that fast).
  const auto deadline = std::chrono::steady_clock::now() + EVENT_BOUND;
  while (busy.Frames().empty() && !finished && std::chrono::steady_clock::now() < deadline) {
  }
  EmulatedDevice& next = m_bus.AddMachine(MachineWithSerial("SN-N"));
  const std::optional<UsbDeviceInfo> listed = Listed(*m_link, "SN-N");
  worker.join();

  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->address, next.Address());
  EXPECT_EQ(view.successCount, 1);
  EXPECT_EQ(busy.ReassembledImage(), bytes);
  EXPECT_TRUE(next.Frames().empty()) << "the update kept to its machine";
}

}  // namespace
}  // namespace varnholt
