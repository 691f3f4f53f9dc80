// A small unmodified client for the runner tests: opens machine 0 through the
// real link, says connect and, with "update", sends a short image and waits
// for the verdict. Its exit status tells what happened.
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace {

using namespace varnholt;

constexpr int PROBE_OK = 0;
constexpr int PROBE_NO_ACK = 1;
constexpr int PROBE_NOT_OPEN = 2;
constexpr int PROBE_NO_USB = 3;
constexpr int PROBE_NO_DONE = 4;
constexpr int READ_LIMIT = 100;
// Two packs, the second short, in a pattern the runner test can rebuild.
constexpr std::size_t PROBE_IMAGE_LENGTH = 600;

ReplyRecord Await(UsbDeviceLink& link) {
  ReplyRecord reply;
  for (int i = 0; i < READ_LIMIT && !reply.IsComplete(); ++i) ReadReply(reply, link);
  return reply;
}

bool Acknowledged(UsbDeviceLink& link, const CommandFrame& frame) {
  link.SendCommandFrame(frame);
  const ReplyRecord reply = Await(link);
  std::printf("reply: %s 0x%x\n", reply.IsComplete() ? "complete" : "incomplete", reply.code);
  return reply.IsComplete() && reply.code == REPLY_ACK;
}

int Update(UsbDeviceLink& link) {
  std::vector<std::uint8_t> image(PROBE_IMAGE_LENGTH);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t offset = 0; offset < image.size(); offset += MAX_FRAME_PAYLOAD) {
    const std::size_t n = std::min(MAX_FRAME_PAYLOAD, image.size() - offset);
    if (!Acknowledged(link, MakeDataFrame(image.data() + offset, n))) return PROBE_NO_ACK;
  }
  if (!Acknowledged(link, MakeEndFrame())) return PROBE_NO_ACK;
  for (;;) {
    const ReplyRecord reply = Await(link);
    if (!reply.IsComplete()) return PROBE_NO_DONE;
    if (reply.code == REPLY_MESSAGE) std::printf("message: %s\n", reply.MessageText().c_str());
    if (reply.code == REPLY_DONE) return PROBE_OK;
  }
}

}  // namespace

int main(int argc, char** argv) {
  UsbDeviceLink link;
  if (!link.Ready()) return PROBE_NO_USB;
  std::printf("machines: %d\n", link.CountDevices());
  if (!link.IsDeviceOpen()) {
    std::printf("not open: %s\n", DescribeLinkErrorKind(link.LastError().kind));
    return PROBE_NOT_OPEN;
  }
  link.TakeEndpoints();
  if (!Acknowledged(link, MakeConnectFrame())) return PROBE_NO_ACK;
  if (argc > 1 && std::strcmp(argv[1], "update") == 0) return Update(link);
  return PROBE_OK;
}
