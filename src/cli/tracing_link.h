// A device link that passes every call on and, for --verbose, writes one
// summary line per frame sent and per reply received on stderr.
#pragma once

#include "cli/output_stream.h"

#include "link/forwarding_link.h"

namespace varnholt::cli {

class TracingLink final : public ForwardingLink {
 public:
  TracingLink(DeviceLink& inner, OutputStream* out) : ForwardingLink(inner), m_out(out) {}
  ~TracingLink() override { FlushSilence(); }

  std::uint8_t CountDevices() override;
  bool OpenDevice(std::uint8_t n) override;
  void ResetDevice() override;
  void CloseDevice() override;
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override;
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override;

 private:
  void Line(const std::string& text);
  // Empty receives are counted, not listed: a wait is a hundred of them.
  void FlushSilence();
  std::string Where() const;

  OutputStream* m_out;
  unsigned m_silentReads = 0;
  unsigned m_dataFrames = 0;
  bool m_awaitingDataAck = false;
};

// "data frame, pack 3, 496 bytes"; what --verbose shows for a frame.
std::string SummariseFrame(std::span<const std::uint8_t> frame, unsigned pack);
// "ACK (0x80)", "MESSAGE (0x83) \"Erasing\""; for the bytes one receive brought.
std::string SummariseReply(std::span<const std::uint8_t> bytes);

}  // namespace varnholt::cli
