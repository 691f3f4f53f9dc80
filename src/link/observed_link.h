// Passes every call through to the real link and reports each machine that
// could not be opened, with the cause, so that a front end can explain it.
#pragma once

#include <functional>

#include "link/device_link.h"

namespace varnholt {

class ObservedLink : public DeviceLink {
 public:
  using OpenFailure = std::function<void(const LinkError&)>;
  ObservedLink(DeviceLink& inner, OpenFailure onOpenFailure)
      : m_inner(inner), m_onOpenFailure(std::move(onOpenFailure)) {}

  std::uint8_t CountDevices() override { return m_inner.CountDevices(); }
  bool OpenDevice(std::uint8_t n) override {
    const bool ok = m_inner.OpenDevice(n);
    if (!ok) m_lastOpenError = m_inner.LastError();
    return ok;
  }
  void ResetDevice() override { m_inner.ResetDevice(); }
  // The sequencer asks this once per device, after its second open.
  bool IsDeviceOpen() const override {
    const bool open = m_inner.IsDeviceOpen();
    if (!open && m_onOpenFailure) m_onOpenFailure(m_lastOpenError);
    return open;
  }
  std::string GetFriendlyName() const override { return m_inner.GetFriendlyName(); }
  void TakeEndpoints() override { m_inner.TakeEndpoints(); }
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    m_inner.SendCommandFrame(frame);
  }
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    return m_inner.ReceiveReplyFrame(buffer);
  }
  LinkError LastError() const override { return m_inner.LastError(); }

 private:
  DeviceLink& m_inner;
  OpenFailure m_onOpenFailure;
  LinkError m_lastOpenError;
};

}  // namespace varnholt
