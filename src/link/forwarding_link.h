// A device link that passes every call on to another one: the base of the
// decorators (the trace behind -v, the recording), which override only the
// calls they watch.
#pragma once

#include "link/device_link.h"

namespace varnholt {

class ForwardingLink : public DeviceLink {
 public:
  explicit ForwardingLink(DeviceLink& inner) : m_inner(inner) {}

  std::uint8_t CountDevices() override { return m_inner.CountDevices(); }
  bool OpenDevice(std::uint8_t n) override { return m_inner.OpenDevice(n); }
  void ResetDevice() override { m_inner.ResetDevice(); }
  bool IsDeviceOpen() const override { return m_inner.IsDeviceOpen(); }
  void CloseDevice() override { m_inner.CloseDevice(); }
  std::string GetFriendlyName() const override { return m_inner.GetFriendlyName(); }
  std::string ProductName(std::uint8_t n) override { return m_inner.ProductName(n); }
  void TakeEndpoints() override { m_inner.TakeEndpoints(); }
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    m_inner.SendCommandFrame(frame);
  }
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    return m_inner.ReceiveReplyFrame(buffer);
  }
  MachineIdentity OpenMachine() const override { return m_inner.OpenMachine(); }
  LinkError LastError() const override { return m_inner.LastError(); }

 protected:
  DeviceLink& m_inner;
};

}  // namespace varnholt
