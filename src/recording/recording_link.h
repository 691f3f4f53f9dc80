// A device link that passes every call on and tells the recorder what each
// one did and how long it took; it adds nothing to a frame or a wait.
#pragma once

#include "link/device_link.h"
#include "recording/recorder.h"

namespace varnholt::recording {

class RecordingLink final : public DeviceLink {
 public:
  RecordingLink(DeviceLink& inner, Recorder& recorder) : m_inner(inner), m_recorder(recorder) {}

  std::uint8_t CountDevices() override;
  bool OpenDevice(std::uint8_t n) override;
  void ResetDevice() override;
  bool IsDeviceOpen() const override { return m_inner.IsDeviceOpen(); }
  // After the update has ended, the release is the recording's last event,
  // and the recording is written.
  void CloseDevice() override;
  std::string GetFriendlyName() const override { return m_inner.GetFriendlyName(); }
  std::string ProductName(std::uint8_t n) override { return m_inner.ProductName(n); }
  void TakeEndpoints() override { m_inner.TakeEndpoints(); }
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override;
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override;
  MachineIdentity OpenMachine() const override { return m_inner.OpenMachine(); }
  LinkError LastError() const override { return m_inner.LastError(); }

 private:
  DeviceLink& m_inner;
  Recorder& m_recorder;
};

}  // namespace varnholt::recording
