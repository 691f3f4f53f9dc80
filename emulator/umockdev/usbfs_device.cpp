// The usbfs ioctls of an emulated device, answered on umockdev's worker thread.
// Every URB a client submits ends up reapable sooner or later (completed,
// discarded with -ENOENT, or cut off with -ESHUTDOWN by an unplug): libusb
// polls the emulated node in a loop and would wait forever for one that is not.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

#include "emulator/umockdev/bus_state.h"

namespace varnholt::emulator {

namespace {

// Answers ioctls on an emulated USB device node by keeping two queues of URBs per client: flying
// for those still waiting and reapable for finished ones. OnHandleIoctl takes the bus mutex, looks
// up the client that OnClientConnected registered, and hands over to Dispatch. Submit fills the
// queues, Discard, a halt or an unplug moves URBs from flying to reapable, and Reap delivers them,
// pairing a due reply with a waiting read on the way. The queues hold references to umockdev's
// copies of client memory, which ReleaseUrb drops after delivery or when the client goes.
constexpr std::size_t SETUP_PACKET_SIZE = 8;
constexpr std::uint8_t REQUEST_TYPE_STANDARD_DEVICE_IN = 0x80;
constexpr std::uint8_t REQUEST_GET_STATUS = 0x00;
constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr int USB_SPEED_HIGH_CODE = 3;  // enum usb_device_speed
// USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises what Dispatch does: reaping still works once the
// device is unplugged, so cut-off URBs can be collected.
constexpr unsigned USBFS_CAPABILITIES = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// User data of one signal connection. The shared pointer keeps the bus state, and with it the
// mutex, alive as long as the connection exists.
struct HandlerContext {
  std::shared_ptr<BusState> bus;
  DeviceState* device;
};

// GLib calls this when the signal's closure is finalised, which ties the context's lifetime to the
// connection.
void FreeHandlerContext(gpointer data, GClosure*) { delete static_cast<HandlerContext*>(data); }

// result becomes the return value of the client's ioctl and error its errno. The client blocks in
// the ioctl until this is called, so a path through the handlers has to end in one such answer.
void Complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

void Fail(UMockdevIoctlClient* client, int error) { Complete(client, -1, error); }

// Resolves the memory the ioctl's argument points to; nullptr when it cannot.
UMockdevIoctlData* ResolveArg(UMockdevIoctlClient* client, std::size_t size) {
  // The argument object is borrowed, while the resolved data is a reference the caller has to
  // drop, through DataRef or ReleaseUrb.
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  return umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
}

struct DataUnref {
  void operator()(UMockdevIoctlData* d) const {
    if (d != nullptr) g_object_unref(d);
  }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// Answers a control request from its 8 setup bytes; nullopt makes Submit stall it. Value and
// length are little-endian: 80 06 00 01 00 00 12 00 gives value 0x0100, so type 1 (device) and
// index 0, with length 18.
std::optional<std::vector<std::uint8_t>> AnswerControl(const DeviceState& d, const std::uint8_t* setup) {
  const std::uint8_t requestType = setup[0];
  const std::uint8_t request = setup[1];
  const auto value = static_cast<unsigned>(setup[2] | (setup[3] << 8));
  const auto length = static_cast<std::size_t>(setup[6] | (setup[7] << 8));
  if (requestType != REQUEST_TYPE_STANDARD_DEVICE_IN) return std::nullopt;

  std::vector<std::uint8_t> answer;
  if (request == REQUEST_GET_STATUS) {
    // Two status bytes with no bit set: bus-powered, and remote wakeup off.
    answer = {0, 0};
  } else if (request == REQUEST_GET_DESCRIPTOR) {
    const unsigned type = value >> 8;
    const unsigned index = value & 0xFFu;
    const DescriptorSpec& s = d.descriptor;
    if (type == DESCRIPTOR_TYPE_DEVICE) {
      answer = d.deviceDescriptor;
    } else if (type == DESCRIPTOR_TYPE_CONFIG && index == 0) {
      answer = d.configDescriptor;
    } else if (type == DESCRIPTOR_TYPE_STRING && index == 0) {
      answer = BuildLanguageDescriptor();
    } else if (type == DESCRIPTOR_TYPE_STRING && index == STRING_INDEX_MANUFACTURER && !s.manufacturer.empty()) {
      // A string the device was configured without falls through to the stall below instead of
      // giving an empty descriptor.
      answer = BuildStringDescriptor(s.manufacturer);
    } else if (type == DESCRIPTOR_TYPE_STRING && index == STRING_INDEX_PRODUCT && !s.product.empty()) {
      answer = BuildStringDescriptor(s.product);
    } else if (type == DESCRIPTOR_TYPE_STRING && index == STRING_INDEX_SERIAL && !s.serial.empty()) {
      answer = BuildStringDescriptor(s.serial);
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The host gets no more than it asked for. Reading the first 9 bytes of a 32-byte configuration
  // returns 9; a shorter answer is not padded.
  if (answer.size() > length) answer.resize(length);
  return answer;
}

// Writes the outcome into umockdev's copy of the URB and its buffer, then answers the reap ioctl.
// The caller keeps the references and releases them afterwards.
void Deliver(UMockdevIoctlClient* client, Urb& urb) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
  u->status = urb.status;
  u->actual_length = urb.actualLength;
  if (!urb.payload.empty() && urb.buffer != nullptr) {
    const std::size_t room = static_cast<std::size_t>(std::max(urb.buffer->data_len, 0));
    // Subtracting min(room, offset) keeps the unsigned difference from wrapping. A 26-byte control
    // buffer with offset 8 has room for 18 bytes; a 4-byte one gives 4 - 4 = 0 and nothing is
    // copied.
    const std::size_t n = std::min(urb.payload.size(), room - std::min(room, urb.payloadOffset));
    std::memcpy(urb.buffer->data + urb.payloadOffset, urb.payload.data(), n);
  }
  // The reap argument points to a pointer variable in the client, which is to receive the address
  // of the finished URB.
  DataRef pointer(ResolveArg(client, sizeof(gpointer)));
  if (!pointer) {
    Fail(client, EFAULT);
    return;
  }
  // Pointing the client's urb pointer at our copy syncs the URB back on completion.
  umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.data);
  Complete(client, 0, 0);
}

// A halted endpoint ends the reads waiting on it with a stall, and every later one.
void HaltReplyEndpoint(DeviceState& d) {
  // The flag makes Submit stall later reads, and the loop ends those already waiting, whichever
  // client they belong to. It holds until USBDEVFS_CLEAR_HALT.
  d.replyHalted = true;
  for (auto& [client, c] : d.clients) {
    for (auto it = c.flying.begin(); it != c.flying.end();) {
      if (it->endpoint != d.replyEndpoint) {
        ++it;
        continue;
      }
      it->status = -EPIPE;
      c.reapable.push_back(std::move(*it));
      it = c.flying.erase(it);
    }
  }
}

// The machine takes a frame: its replies are queued, or its reply endpoint
// halts. False when the machine was unplugged as the frame arrived.
bool TakeFrame(DeviceState& d, std::span<const std::uint8_t> bytes) {
  const FrameResponse response = d.protocol->OnFrame(bytes);
  d.bus->Log(d, "frame " + std::to_string(response.index) + ": " + response.summary);
  // Returns before replies are queued; the callers then finish the URB and call UnplugLocked
  // themselves.
  if (response.unplug) return false;
  const MachineBehaviour& b = d.behaviour;
  if (b.reapErrorsFromFrame && response.index == *b.reapErrorsFromFrame) d.reapErrorsLeft = b.reapErrorCount;
  const Clock::time_point now = Clock::now();
  // Delays count from the same moment, not from one another: delays of 5 and 20 ms are ready at
  // now+5 and now+20. Reap looks at the front alone, so a reply waits for those queued before it.
  for (const PlannedReply& r : response.replies) d.replies.push_back({r.bytes, now + r.delay, r.unplugAfter, r.late});
  if (response.stall) HaltReplyEndpoint(d);
  return true;
}

std::span<const std::uint8_t> UrbBytes(const Urb& urb) {
  if (urb.buffer == nullptr) return {};
  return {urb.buffer->data, static_cast<std::size_t>(std::max(urb.buffer->data_len, 0))};
}

void Submit(DeviceState& d, ClientState& c, UMockdevIoctlClient* client) {
  if (!d.plugged && d.shutdownSubmitsLeft == 0) {
    Fail(client, ENODEV);
    return;
  }
  Urb urb;
  urb.data = ResolveArg(client, sizeof(usbdevfs_urb));
  if (urb.data == nullptr) {
    Fail(client, EFAULT);
    return;
  }
  const auto* u = reinterpret_cast<const usbdevfs_urb*>(urb.data->data);
  // The URB's address in the client's memory is its identity: Discard finds it again by this
  // value.
  urb.clientAddress = urb.data->client_addr;
  urb.type = u->type;
  urb.endpoint = u->endpoint;
  const int length = u->buffer_length;
  if (length > 0) {
    urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                             static_cast<std::size_t>(length), nullptr);
  }
  const std::uint8_t* bytes = urb.buffer != nullptr ? urb.buffer->data : nullptr;
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  // Bit 7 of the endpoint address is the direction: 0x81 is a read, 0x01 a send.
  const bool in = (urb.endpoint & 0x80u) != 0;

  // UnplugLocked allows one submit after the unplug. That one is accepted and comes back as
  // -ESHUTDOWN; the next finds the counter at 0 and fails with ENODEV.
  if (!d.plugged) {
    --d.shutdownSubmitsLeft;
    urb.status = -ESHUTDOWN;
    c.reapable.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    const std::optional<std::vector<std::uint8_t>> answer =
        size >= SETUP_PACKET_SIZE ? AnswerControl(d, bytes) : std::nullopt;
    if (answer) {
      urb.payload = *answer;
      // A control buffer starts with the setup packet and the data follows it, while actual_length
      // counts the data alone. An 18-byte device descriptor lands at offset 8 with actualLength
      // 18.
      urb.payloadOffset = SETUP_PACKET_SIZE;
      urb.actualLength = static_cast<int>(answer->size());
    } else {
      urb.status = -EPIPE;  // stall
    }
    c.reapable.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }

  // An endpoint number of 0 in the device state matches nothing, so such a machine has no frame or
  // reply endpoint.
  const bool frameEndpoint = d.isMachine && d.frameEndpoint != 0 && urb.endpoint == d.frameEndpoint;
  const bool replyEndpoint = d.isMachine && d.replyEndpoint != 0 && urb.endpoint == d.replyEndpoint;
  // Control transfers have returned above and are not counted. On a decoy both flags are false, so
  // its other transfers count as stray.
  if (!frameEndpoint && !replyEndpoint) ++d.strayTransfers;

  if (in && replyEndpoint && d.replyHalted) {
    urb.status = -EPIPE;
    c.reapable.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }
  if (in) {
    // Completes when a reply is due (reply endpoint) or never (others).
    c.flying.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }
  // The send stays in flying until the client discards it or the device is unplugged, and the
  // protocol does not see the frame.
  if (frameEndpoint && d.behaviour.outNeverAccepted) {
    c.flying.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }
  if (frameEndpoint) {
    // The frame's index is asked for before the protocol takes it. A held-back frame is not passed
    // to OnFrame until Discard picks up its URB.
    const auto late = d.behaviour.lateAcks.find(d.protocol->NextFrameIndex());
    if (late != d.behaviour.lateAcks.end()) {
      // Taken only as the host cancels the send.
      urb.lateAck = late->second;
      c.flying.push_back(std::move(urb));
      Complete(client, 0, 0);
      return;
    }
    if (!TakeFrame(d, std::span<const std::uint8_t>(bytes, size))) {
      // The frame was on its way when the plug came out.
      c.flying.push_back(std::move(urb));
      Complete(client, 0, 0);
      // Must follow the push into flying: UnplugLocked ends what it finds there with -EPROTO and
      // length 0, and this send has to be among them.
      UnplugLocked(d);
      return;
    }
  }
  // Sends that get here count as taken in full, including those to a stray endpoint.
  urb.actualLength = length;
  c.reapable.push_back(std::move(urb));
  Complete(client, 0, 0);
}

// Tries in turn the injected errors, the finished URBs and a reply that has come due. Both reap
// requests end here and are answered at once, without waiting.
void Reap(DeviceState& d, ClientState& c, UMockdevIoctlClient* client) {
  // The counter belongs to the device, not the client. With 3 left, the next three reaps fail with
  // EIO while the queues stay as they are.
  if (d.reapErrorsLeft > 0) {
    --d.reapErrorsLeft;
    ++d.failedReaps;
    Fail(client, EIO);
    return;
  }
  if (!c.reapable.empty()) {
    Urb urb = std::move(c.reapable.front());
    c.reapable.pop_front();
    Deliver(client, urb);
    ReleaseUrb(urb);
    return;
  }
  // No timer completes reads; a due reply is matched here, when the client polls. A reply marked
  // late is left for Discard, and it holds back those behind it.
  if (d.plugged && !d.replies.empty() && d.replies.front().readyAt <= Clock::now() && !d.replies.front().late) {
    // Reads are in flying in the order they were submitted, so the client's oldest waiting read
    // gets the reply.
    const auto waiting = std::find_if(c.flying.begin(), c.flying.end(), [&](const Urb& u) {
      return u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == d.replyEndpoint;
    });
    if (waiting != c.flying.end()) {
      Urb urb = std::move(*waiting);
      c.flying.erase(waiting);
      std::vector<std::uint8_t> bytes = std::move(d.replies.front().bytes);
      // Copied out before pop_front destroys the reply it belongs to.
      const bool unplugAfter = d.replies.front().unplugAfter;
      d.replies.pop_front();
      const auto room = static_cast<std::size_t>(urb.buffer != nullptr ? urb.buffer->data_len : 0);
      // A reply longer than the transfer overflows it, as on a real bus.
      urb.status = bytes.size() > room ? -EOVERFLOW : 0;
      // A 64-byte reply to a 16-byte read hands over 16 bytes with -EOVERFLOW; the other 48 are
      // gone.
      if (bytes.size() > room) bytes.resize(room);
      urb.actualLength = static_cast<int>(bytes.size());
      urb.payload = std::move(bytes);
      ++d.repliesSent;
      Deliver(client, urb);
      ReleaseUrb(urb);
      // After the delivery, so that this reply reaches the client before the device disappears.
      if (unplugAfter) UnplugLocked(d);
      return;
    }
  }
  // EAGAIN tells the client to poll again later. ENODEV comes once the device is gone and this
  // client's finished URBs have been collected.
  Fail(client, d.plugged ? EAGAIN : ENODEV);
}

// A held-back frame arrives as the host cancels its send: the send either
// completed just before (the cancel finds nothing) or comes back cancelled
// with the whole frame gone out.
void DiscardLateFrame(DeviceState& d, ClientState& c, UMockdevIoctlClient* client, Urb urb) {
  const LateReply how = *urb.lateAck;
  // The caller has already taken the URB out of flying, so UnplugLocked would not find it; its
  // unplug status is set here instead.
  if (!TakeFrame(d, UrbBytes(urb))) {
    urb.status = -EPROTO;
    c.reapable.push_back(std::move(urb));
    Complete(client, 0, 0);
    UnplugLocked(d);
    return;
  }
  urb.actualLength = static_cast<int>(UrbBytes(urb).size());
  d.bus->Log(d, how == LateReply::CarriedByCancel ? "frame taken as its send was cancelled"
                                                  : "frame taken, its send completed as it was cancelled");
  // For a completed send the cancel itself fails while the URB is reaped with status 0. Otherwise
  // the cancel succeeds and the URB comes back as -ENOENT, yet with its full length as sent.
  if (how == LateReply::CompletedAtDeadline) {
    urb.status = 0;
    c.reapable.push_back(std::move(urb));
    Fail(client, EINVAL);  // too late to cancel
    return;
  }
  urb.status = -ENOENT;
  c.reapable.push_back(std::move(urb));
  Complete(client, 0, 0);
}

void Discard(DeviceState& d, ClientState& c, UMockdevIoctlClient* client) {
  // USBDEVFS_DISCARDURB passes the URB's address as the argument itself, so the value is read
  // directly and nothing is resolved behind it.
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  const auto it = std::find_if(c.flying.begin(), c.flying.end(),
                               [&](const Urb& u) { return u.clientAddress == address; });
  // A URB that has already finished is in reapable, not here. The cancel then fails with EINVAL
  // and the URB can still be reaped with its real outcome.
  if (it == c.flying.end()) {
    Fail(client, d.plugged ? EINVAL : ENODEV);
    return;
  }
  Urb urb = std::move(*it);
  c.flying.erase(it);
  if (urb.lateAck) {
    DiscardLateFrame(d, c, client, std::move(urb));
    return;
  }
  urb.status = -ENOENT;
  urb.actualLength = 0;
  // Three things must hold: the cancelled URB is on the reply endpoint, the front reply is marked
  // late, and its time has come. A late reply due in 10 ms stays queued, and the read ends with
  // -ENOENT and no bytes.
  const bool lateReplyDue = urb.endpoint == d.replyEndpoint && !d.replies.empty() && d.replies.front().late &&
                            d.replies.front().readyAt <= Clock::now();
  if (!lateReplyDue) {
    c.reapable.push_back(std::move(urb));
    Complete(client, 0, 0);
    return;
  }
  // The reply was on its way as the host gave up: it comes back in this read.
  const LateReply how = *d.replies.front().late;
  urb.payload = std::move(d.replies.front().bytes);
  d.replies.pop_front();
  urb.actualLength = static_cast<int>(urb.payload.size());
  ++d.repliesSent;
  d.bus->Log(d, how == LateReply::CarriedByCancel ? "reply handed over in a cancelled read"
                                                  : "reply completed a read as it was cancelled");
  if (how == LateReply::CompletedAtDeadline) {
    urb.status = 0;
    c.reapable.push_back(std::move(urb));
    Fail(client, EINVAL);  // too late to cancel: the kernel's answer for a finished URB
    return;
  }
  // The status is still -ENOENT from above, but with a payload and a non-zero length: a client
  // that ignores the length of a cancelled read loses this reply.
  c.reapable.push_back(std::move(urb));
  Complete(client, 0, 0);
}

// The interface number that claim and release point to.
std::optional<unsigned> InterfaceArg(UMockdevIoctlClient* client) {
  DataRef number(ResolveArg(client, sizeof(unsigned)));
  if (!number) return std::nullopt;
  unsigned interface = 0;
  std::memcpy(&interface, number->data, sizeof interface);
  return interface;
}

void Claim(DeviceState& d, UMockdevIoctlClient* client) {
  const std::optional<unsigned> number = InterfaceArg(client);
  if (!number) {
    Fail(client, EFAULT);
    return;
  }
  const unsigned interface = *number;
  const auto holder = d.claimedBy.find(interface);
  // The holder may claim its interface again; that succeeds and counts as one more claim.
  const bool heldElsewhere = holder != d.claimedBy.end() && holder->second != client;
  if (d.behaviour.refuseClaim || heldElsewhere) {
    ++d.claimsRefused;
    d.bus->Log(d, "claim of interface " + std::to_string(interface) + " refused");
    Fail(client, EBUSY);
    return;
  }
  d.claimedBy[interface] = client;
  ++d.claims;
  // A new owner starts a new conversation; nothing from an earlier one is left to read.
  d.replies.clear();
  Complete(client, 0, 0);
}

// Succeeds for the client that holds the interface. An unreadable number, an unclaimed interface
// and one held by another client get the same EINVAL.
void Release(DeviceState& d, UMockdevIoctlClient* client) {
  const std::optional<unsigned> number = InterfaceArg(client);
  const auto holder = number ? d.claimedBy.find(*number) : d.claimedBy.end();
  if (holder == d.claimedBy.end() || holder->second != client) {
    Fail(client, EINVAL);
    return;
  }
  d.claimedBy.erase(holder);
  d.bus->Log(d, "released interface " + std::to_string(*number));
  Complete(client, 0, 0);
}

// Handles an ioctl wrapped for the interface's driver. A detach request is counted for the report,
// and ENODATA is what libusb takes to mean that no driver was attached.
void DriverIoctl(DeviceState& d, UMockdevIoctlClient* client) {
  DataRef request(ResolveArg(client, sizeof(usbdevfs_ioctl)));
  if (!request) {
    Fail(client, EFAULT);
    return;
  }
  usbdevfs_ioctl command{};
  std::memcpy(&command, request->data, sizeof command);
  if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_DISCONNECT) {
    ++d.driverDetachRequests;
    d.bus->Log(d, "asked to detach a kernel driver");
  }
  Fail(client, ENODATA);  // no kernel driver is bound to an emulated interface
}

void Dispatch(DeviceState& d, ClientState& c, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  // Reaping goes on after an unplug, as in the kernel; everything else fails.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    Reap(d, c, client);
    return;
  }
  // The exception lets through the one submit that Submit accepts after an unplug.
  if (!d.plugged && !(request == USBDEVFS_SUBMITURB && d.shutdownSubmitsLeft > 0)) {
    Fail(client, ENODEV);
    return;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps(ResolveArg(client, sizeof(std::uint32_t)));
      if (!caps) {
        Fail(client, EFAULT);
        return;
      }
      // The value goes into umockdev's copy, which is written back to the client when the ioctl
      // completes.
      const std::uint32_t value = USBFS_CAPABILITIES;
      std::memcpy(caps->data, &value, sizeof value);
      Complete(client, 0, 0);
      return;
    }
    case USBDEVFS_CONNECTINFO: {
      DataRef info(ResolveArg(client, sizeof(usbdevfs_connectinfo)));
      if (!info) {
        Fail(client, EFAULT);
        return;
      }
      usbdevfs_connectinfo value{};
      value.devnum = d.address;
      value.slow = 0;
      std::memcpy(info->data, &value, sizeof value);
      Complete(client, 0, 0);
      return;
    }
    // The speed is the ioctl's return value; no client memory is written.
    case USBDEVFS_GET_SPEED: Complete(client, USB_SPEED_HIGH_CODE, 0); return;
    case USBDEVFS_SUBMITURB: Submit(d, c, client); return;
    case USBDEVFS_DISCARDURB: Discard(d, c, client); return;
    case USBDEVFS_CLAIMINTERFACE: Claim(d, client); return;
    case USBDEVFS_RELEASEINTERFACE: Release(d, client); return;
    case USBDEVFS_RESET:
      // Counted for the report. Queued replies are dropped, so answers from before the reset are
      // not read after it.
      ++d.portResets;
      d.replies.clear();
      d.bus->Log(d, "port reset");
      Complete(client, 0, 0);
      return;
    case USBDEVFS_CLEAR_HALT:
      d.replyHalted = false;
      Complete(client, 0, 0);
      return;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP: Complete(client, 0, 0); return;
    case USBDEVFS_IOCTL: DriverIoctl(d, client); return;
    // Counted as a detach request and refused; claimedBy is left unchanged.
    case USBDEVFS_DISCONNECT_CLAIM:
      ++d.driverDetachRequests;
      d.bus->Log(d, "asked to detach a kernel driver and claim");
      Fail(client, EBUSY);
      return;
    case USBDEVFS_GETDRIVER: Fail(client, ENODATA); return;
    default: Fail(client, ENOTTY); return;
  }
}

// The lock is held for the whole request, so handlers, connects and disconnects do not see each
// other's half-made changes. TRUE tells umockdev that the request is dealt with, which includes
// the failed ones.
gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* context = static_cast<HandlerContext*>(data);
  std::lock_guard lock(context->bus->mutex);
  DeviceState& d = *context->device;
  const auto it = d.clients.find(client);
  if (context->bus->closed || it == d.clients.end()) {
    Fail(client, ENODEV);
    return TRUE;
  }
  Dispatch(d, it->second, client);
  return TRUE;
}

// Forgets a client and releases its URBs undelivered, since nobody is left to reap them. Its
// claims go too, so another client can take the interfaces. The reference from OnClientConnected
// is dropped last, after the pointer's final use. An unknown client is ignored.
void DropClient(DeviceState& d, UMockdevIoctlClient* client) {
  const auto it = d.clients.find(client);
  if (it == d.clients.end()) return;
  for (Urb& u : it->second.flying) ReleaseUrb(u);
  for (Urb& u : it->second.reapable) ReleaseUrb(u);
  g_signal_handler_disconnect(client, it->second.notifyHandler);
  d.clients.erase(it);
  std::erase_if(d.claimedBy, [&](const auto& entry) { return entry.second == client; });
  g_object_unref(client);
}

// umockdev 0.17 never emits "client-vanished"; a closed client shows in its "connected" property.
void OnClientConnectedChanged(GObject* object, GParamSpec*, gpointer data) {
  auto* context = static_cast<HandlerContext*>(data);
  auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
  // The signal reports a change in either direction; the loss of the connection is what matters
  // here.
  if (umockdev_ioctl_client_get_connected(client)) return;
  std::lock_guard lock(context->bus->mutex);
  if (context->bus->closed) return;
  DeviceState& d = *context->device;
  if (d.clients.count(client) != 0) d.bus->Log(d, "closed");
  DropClient(d, client);
}

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* context = static_cast<HandlerContext*>(data);
  std::lock_guard lock(context->bus->mutex);
  if (context->bus->closed) return;
  DeviceState& d = *context->device;
  // Creates the client's empty queues. Without this entry OnHandleIoctl answers the client's
  // requests with ENODEV.
  ClientState& c = d.clients[client];
  // Keeps the client object alive while its pointer serves as a key in clients and a value in
  // claimedBy; DropClient gives the reference back.
  g_object_ref(client);
  c.notifyHandler = g_signal_connect_data(client, "notify::connected", G_CALLBACK(OnClientConnectedChanged),
                                          new HandlerContext{context->bus, &d}, FreeHandlerContext, GConnectFlags{});
  ++d.opens;
  d.bus->Log(d, "opened");
}

}  // namespace

// The pointers are cleared after the unref, so a second call on the same URB does nothing.
void ReleaseUrb(Urb& urb) {
  if (urb.buffer != nullptr) g_object_unref(urb.buffer);
  if (urb.data != nullptr) g_object_unref(urb.data);
  urb.buffer = nullptr;
  urb.data = nullptr;
}

// Creates the handler and keeps the signal ids in the device so that they can be disconnected
// later. Both signals are needed: "client-connected" registers the clients that "handle-ioctl"
// looks up.
void ConnectUsbfsHandler(const std::shared_ptr<BusState>& bus, DeviceState& device) {
  device.handler = umockdev_ioctl_base_new();
  device.handlerSignals.push_back(g_signal_connect_data(device.handler, "handle-ioctl", G_CALLBACK(OnHandleIoctl),
                                                        new HandlerContext{bus, &device}, FreeHandlerContext,
                                                        GConnectFlags{}));
  device.handlerSignals.push_back(g_signal_connect_data(device.handler, "client-connected",
                                                        G_CALLBACK(OnClientConnected),
                                                        new HandlerContext{bus, &device}, FreeHandlerContext,
                                                        GConnectFlags{}));
}

// DropClient erases the entry it is given, so taking the first one repeatedly empties the map
// without holding an iterator across the erase.
void DisconnectUsbfsClients(DeviceState& device) {
  while (!device.clients.empty()) DropClient(device, device.clients.begin()->first);
}

// The calls in the ioctl path run with the bus mutex held, and nothing here takes it. A second
// call returns at once, so an unplug is announced one time.
void UnplugLocked(DeviceState& d) {
  if (!d.plugged) return;
  d.plugged = false;
  d.shutdownSubmitsLeft = 1;
  // Waiting URBs are moved to reapable, not released, because the client still expects to reap
  // them. The clients stay registered for that purpose.
  for (auto& [client, c] : d.clients) {
    for (Urb& u : c.flying) {
      u.status = -EPROTO;  // what the host controller reports as the port goes
      u.actualLength = 0;
      c.reapable.push_back(std::move(u));
    }
    c.flying.clear();
  }
  d.replies.clear();
  d.claimedBy.clear();
  // The event goes out first, while the device's sysfs entry is still there to be looked up.
  umockdev_testbed_uevent(d.bus->testbed, d.SysPath().c_str(), "remove");
  umockdev_testbed_remove_device(d.bus->testbed, d.SysPath().c_str());
  d.bus->Log(d, "unplugged");
}

}  // namespace varnholt::emulator
