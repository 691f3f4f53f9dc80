// The pace a machine allows: a plain libusb stop-and-wait loop (one data
// frame out, read until its reply), the yardstick for the updater's own
// frames per second in bench/kernel_bench. It talks to the machine directly,
// as no part of the product may, so that nothing of ours is in the figure.
// With --link the same loop goes through the updater's link instead, which
// tells the link's share of the updater's pace from the rest.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace {

constexpr std::uint16_t MACHINE_VENDOR_ID = 0x1209;
constexpr std::uint16_t MACHINE_PRODUCT_ID = 0x0001;
constexpr unsigned char FRAME_ENDPOINT = 0x01;
constexpr unsigned char REPLY_ENDPOINT = 0x83;
constexpr unsigned SEND_TIMEOUT_MS = 200;
constexpr unsigned RECEIVE_TIMEOUT_MS = 20;
constexpr int MAX_READS = 100;

// Frames per second through UsbDeviceLink, reading as the sequencer does.
int LinkLoop(long frames, const varnholt::CommandFrame& frame) {
  varnholt::UsbDeviceLink link;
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

}  // namespace

int main(int argc, char** argv) {
  const bool throughLink = argc > 2 && std::string(argv[1]) == "--link";
  const long frames = argc > 1 ? std::strtol(argv[argc - 1], nullptr, 10) : 0;
  if (frames <= 0) {
    std::fprintf(stderr, "usage: %s [--link] FRAMES\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> payload(varnholt::MAX_FRAME_PAYLOAD, 0x5A);
  const varnholt::CommandFrame frame = varnholt::MakeDataFrame(payload.data(), payload.size());
  if (throughLink) return LinkLoop(frames, frame);
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 1;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, MACHINE_VENDOR_ID, MACHINE_PRODUCT_ID);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
    std::fprintf(stderr, "stop_and_wait: no machine %04x:%04x to claim\n", MACHINE_VENDOR_ID, MACHINE_PRODUCT_ID);
    return 1;
  }
  varnholt::CommandFrame sent = frame;
  std::vector<unsigned char> reply(varnholt::COMMAND_FRAME_SIZE);

  const auto started = std::chrono::steady_clock::now();
  long acknowledged = 0;
  for (long i = 0; i < frames; ++i) {
    int moved = 0;
    if (libusb_bulk_transfer(handle, FRAME_ENDPOINT, sent.data(), static_cast<int>(sent.size()), &moved,
                             SEND_TIMEOUT_MS) != 0)
      break;
    for (int read = 0; read < MAX_READS; ++read) {
      const int r = libusb_bulk_transfer(handle, REPLY_ENDPOINT, reply.data(), static_cast<int>(reply.size()),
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
