// A device link that passes every call on and tells the recorder what each
// one did and how long it took; it adds nothing to a frame or a wait.
#pragma once

#include "link/forwarding_link.h"
#include "recording/recorder.h"

namespace varnholt::recording {

class RecordingLink final : public ForwardingLink {
 public:
  RecordingLink(DeviceLink& inner, Recorder& recorder) : ForwardingLink(inner), m_recorder(recorder) {}

  std::uint8_t CountDevices() override;
  bool OpenDevice(std::uint8_t n) override;
  void ResetDevice() override;
  // After the update has ended, the release is the recording's last event.
  void CloseDevice() override;
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override;
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override;

 private:
  Recorder& m_recorder;
};

}  // namespace varnholt::recording
