// The pace a machine allows: a plain libusb stop-and-wait loop (one data
// frame out, read until its reply), the yardstick for the updater's own
// frames per second in bench/kernel_bench. It talks to the machine directly,
// as no part of the product may, so that nothing of ours is in the figure.
// With --link the same loop goes through the updater's link instead, which
// tells the link's share of the updater's pace from the rest. With --device
// BUS-PORT it talks to the machine there alone, so that several loops can
// run at once, one per machine.
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "link/machine_rule.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace {

constexpr std::uint16_t MACHINE_VENDOR_ID = 0x1209;
constexpr std::uint16_t MACHINE_PRODUCT_ID = 0x0001;
// The frame and reply endpoints are the first interface's first and third,
// as the link takes them: FunctionFS numbers them its own way.
constexpr int FRAME_ENDPOINT_POSITION = 0;
constexpr int REPLY_ENDPOINT_POSITION = 2;
constexpr unsigned SEND_TIMEOUT_MS = 200;
constexpr unsigned RECEIVE_TIMEOUT_MS = 20;
constexpr int MAX_READS = 100;

// Frames per second through UsbDeviceLink, reading as the sequencer does.
int LinkLoop(long frames, const varnholt::CommandFrame& frame, const std::string& location) {
  varnholt::UsbLinkOptions options;
  options.location = location;
  varnholt::UsbDeviceLink link(options);
  if (!link.IsDeviceOpen()) {
    std::fprintf(stderr, "stop_and_wait: the link opened no machine\n");
    return 1;
  }
  link.TakeEndpoints();
  const auto started = std::chrono::steady_clock::now();
  long acknowledged = 0;
  for (long i = 0; i < frames; ++i) {
    link.SendCommandFrame(frame);
    varnholt::ReplyRecord record;
    for (int read = 0; read < MAX_READS && !record.IsComplete(); ++read) varnholt::ReadReply(record, link);
    if (record.IsComplete() && record.code == varnholt::REPLY_ACK) ++acknowledged;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%ld frames acknowledged in %.3f s: %.1f frames/s\n", acknowledged, seconds,
              static_cast<double>(acknowledged) / seconds);
  return acknowledged == frames ? 0 : 1;
}

// The machine at `location`, "BUS-PORT" as `list` prints it; the first
// machine when it is empty.
libusb_device_handle* OpenMachine(libusb_context* context, const std::string& location) {
  if (location.empty()) return libusb_open_device_with_vid_pid(context, MACHINE_VENDOR_ID, MACHINE_PRODUCT_ID);
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(list[i], ports.data(), static_cast<int>(ports.size()));
    if (descriptor.idVendor != MACHINE_VENDOR_ID || descriptor.idProduct != MACHINE_PRODUCT_ID || depth <= 0) continue;
    const std::span<const std::uint8_t> path(ports.data(), static_cast<std::size_t>(depth));
    if (varnholt::FormatLocation(libusb_get_bus_number(list[i]), path) == location &&
        libusb_open(list[i], &handle) != 0)
      handle = nullptr;
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return handle;
}

// The endpoint at `position` of the machine's first interface; 0 when none.
unsigned char EndpointAt(libusb_device_handle* handle, int position) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return 0;
  unsigned char address = 0;
  if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0 &&
      config->interface[0].altsetting[0].bNumEndpoints > position)
    address = config->interface[0].altsetting[0].endpoint[position].bEndpointAddress;
  libusb_free_config_descriptor(config);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  bool throughLink = false;
  std::string location;
  long frames = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--link") {
      throughLink = true;
    } else if (arg == "--device" && i + 1 < argc) {
      location = argv[++i];
    } else {
      frames = std::strtol(argv[i], nullptr, 10);
    }
  }
  if (frames <= 0) {
    std::fprintf(stderr, "usage: %s [--link] [--device BUS-PORT] FRAMES\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> payload(varnholt::MAX_FRAME_PAYLOAD, 0x5A);
  const varnholt::CommandFrame frame = varnholt::MakeDataFrame(payload.data(), payload.size());
  if (throughLink) return LinkLoop(frames, frame, location);
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 1;
  libusb_device_handle* handle = OpenMachine(context, location);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
    std::fprintf(stderr, "stop_and_wait: no machine %04x:%04x%s%s to claim\n", MACHINE_VENDOR_ID, MACHINE_PRODUCT_ID,
                 location.empty() ? "" : " at ", location.c_str());
    return 1;
  }
  const unsigned char frameEndpoint = EndpointAt(handle, FRAME_ENDPOINT_POSITION);
  const unsigned char replyEndpoint = EndpointAt(handle, REPLY_ENDPOINT_POSITION);
  varnholt::CommandFrame sent = frame;
  std::vector<unsigned char> reply(varnholt::COMMAND_FRAME_SIZE);

  const auto started = std::chrono::steady_clock::now();
  long acknowledged = 0;
  for (long i = 0; i < frames; ++i) {
    int moved = 0;
    if (libusb_bulk_transfer(handle, frameEndpoint, sent.data(), static_cast<int>(sent.size()), &moved,
                             SEND_TIMEOUT_MS) != 0)
      break;
    for (int read = 0; read < MAX_READS; ++read) {
      const int r = libusb_bulk_transfer(handle, replyEndpoint, reply.data(), static_cast<int>(reply.size()),
                                         &moved, RECEIVE_TIMEOUT_MS);
      if (r == 0 && moved > 0) break;
      if (r != LIBUSB_ERROR_TIMEOUT) return 1;
    }
    varnholt::ReplyRecord record;
    varnholt::ParseReply(record, reply.data(), static_cast<std::size_t>(moved));
    if (record.IsComplete() && record.code == varnholt::REPLY_ACK) ++acknowledged;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%ld frames acknowledged in %.3f s: %.1f frames/s\n", acknowledged, seconds,
              static_cast<double>(acknowledged) / seconds);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
  return acknowledged == frames ? 0 : 1;
}
