// Inside of the emulated bus: the state of every device, shared by the
// test's thread and umockdev's worker thread under one mutex.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "emulator/machine/machine_protocol.h"
#include "emulator/machine/usb_descriptors.h"

namespace varnholt::emulator {

using Clock = std::chrono::steady_clock;

// One URB a client submitted, with what it will carry back when reaped.
struct Urb {
  UMockdevIoctlData* data = nullptr;    // the client's struct usbdevfs_urb, resolved; we hold a ref
  UMockdevIoctlData* buffer = nullptr;  // its transfer buffer, resolved; we hold a ref
  gulong clientAddress = 0;
  std::uint8_t type = 0;
  std::uint8_t endpoint = 0;
  int status = 0;
  int actualLength = 0;
  std::vector<std::uint8_t> payload;  // written into the buffer at payloadOffset when reaped
  std::size_t payloadOffset = 0;
  std::optional<LateReply> lateAck;  // a frame held back until the host cancels its send
};

void ReleaseUrb(Urb& urb);

// One open file descriptor on the device node.
struct ClientState {
  gulong notifyHandler = 0;
  std::deque<Urb> flying;    // submitted, not complete
  std::deque<Urb> reapable;  // complete, waiting for the client to reap
};

struct QueuedReply {
  std::vector<std::uint8_t> bytes;
  Clock::time_point readyAt;
  bool unplugAfter = false;
  std::optional<LateReply> late;  // handed over only on a cancel
};

struct DeviceState {
  BusState* bus = nullptr;

  // Fixed when the device is added.
  std::string location;  // "1-2.3", or "usb1" for a root hub
  std::uint8_t busNumber = EMULATED_BUS;
  std::vector<std::uint8_t> ports;
  std::uint8_t address = 0;
  std::string devicesPath;  // "/devices/usb1/1-2", as umockdev records it
  std::string devNode;      // "/dev/bus/usb/001/002"
  DescriptorSpec descriptor;
  std::vector<std::uint8_t> deviceDescriptor;
  std::vector<std::uint8_t> configDescriptor;
  bool isMachine = false;
  bool isHub = false;
  MachineBehaviour behaviour;
  std::uint8_t frameEndpoint = 0;  // position 1 of a machine's interface
  std::uint8_t replyEndpoint = 0;  // position 3
  UMockdevIoctlBase* handler = nullptr;
  std::vector<gulong> handlerSignals;

  // Changes while it runs.
  std::optional<MachineProtocol> protocol;
  std::deque<QueuedReply> replies;
  bool plugged = true;
  // After the plug comes out the kernel still takes one more transfer and ends
  // it with -ESHUTDOWN; only then do submissions fail with ENODEV.
  std::size_t shutdownSubmitsLeft = 0;
  bool replyHalted = false;       // the reply endpoint stalls until its halt is cleared
  std::size_t reapErrorsLeft = 0;  // reaps that fail before reaping works again
  std::size_t failedReaps = 0;
  std::map<UMockdevIoctlClient*, ClientState> clients;
  std::map<unsigned, UMockdevIoctlClient*> claimedBy;  // interface -> client
  std::size_t repliesSent = 0;
  std::size_t opens = 0;
  std::size_t claims = 0;
  std::size_t claimsRefused = 0;
  std::size_t portResets = 0;
  std::size_t driverDetachRequests = 0;
  std::size_t strayTransfers = 0;

  std::string SysPath() const { return "/sys" + devicesPath; }
};

struct BusState {
  std::mutex mutex;
  UMockdevTestbed* testbed = nullptr;
  std::string rootDir;
  bool closed = false;
  std::vector<std::unique_ptr<DeviceState>> devices;  // hubs included
  std::vector<std::unique_ptr<EmulatedDevice>> views;  // machines and decoys
  std::map<std::uint8_t, std::uint8_t> nextAddress;    // per bus
  std::function<void(const std::string&)> log;

  void Log(const DeviceState& device, const std::string& line) const {
    if (log) log(device.location + ": " + line);
  }
};

// Hooks the device's ioctl handler up to the usbfs emulation.
void ConnectUsbfsHandler(const std::shared_ptr<BusState>& bus, DeviceState& device);
// Drops every client's URBs and our references; the bus is going away.
void DisconnectUsbfsClients(DeviceState& device);
// Pulls the device's plug; the caller holds the bus mutex.
void UnplugLocked(DeviceState& device);

}  // namespace varnholt::emulator
