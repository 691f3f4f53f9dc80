// Times each call on the inner link and hands the recorder one event for it.
#include "recording/recording_link.h"

#include <algorithm>

namespace varnholt::recording {

namespace {

// Reads the recorder's clock before each forwarded call, and again afterwards where the duration
// is kept, then hands over an event built from those times, the call's return value and the inner
// link's last error. The inner call comes first and its return value goes back to the caller
// unchanged. Open, reset, send and receive gather their details only while Recording() is true,
// whereas count and close pass their event on without asking.
Event Timed(EventKind kind, std::uint64_t atUs, std::uint64_t endUs, LinkErrorKind result) {
  Event event;
  event.kind = kind;
  event.atUs = atUs;
  event.tookUs = endUs - atUs;
  event.result = result;
  return event;
}

}  // namespace

std::uint8_t RecordingLink::CountDevices() {
  const std::uint64_t at = m_recorder.Now();
  const std::uint8_t count = m_inner.CountDevices();
  Event event;
  event.kind = EventKind::Count;
  event.atUs = at;
  event.count = count;
  m_recorder.Add(event);
  return count;
}

bool RecordingLink::OpenDevice(std::uint8_t n) {
  const std::uint64_t at = m_recorder.Now();
  const bool opened = m_inner.OpenDevice(n);
  const std::uint64_t end = m_recorder.Now();
  if (!m_recorder.Recording()) return opened;
  // Read before OpenMachine is called, so it still belongs to the open itself. Its kind is used
  // only when the open failed.
  const LinkError error = m_inner.LastError();
  Event event = Timed(EventKind::Open, at, end, opened ? LinkErrorKind::None : error.kind);
  // An open that failed without saying why still failed.
  if (!opened && event.result == LinkErrorKind::None) event.result = LinkErrorKind::Other;
  event.count = n;
  if (opened) {
    const MachineIdentity machine = m_inner.OpenMachine();
    event.machine = {machine.location, FormatUsbId(machine.vendorId, machine.productId), machine.name, machine.serial};
  } else {
    event.machine.location = error.location;
  }
  m_recorder.Add(event);
  return opened;
}

void RecordingLink::ResetDevice() {
  const std::uint64_t at = m_recorder.Now();
  m_inner.ResetDevice();
  // The second reading comes before Recording() and LastError(), so neither adds to the measured
  // time.
  const std::uint64_t end = m_recorder.Now();
  if (m_recorder.Recording()) m_recorder.Add(Timed(EventKind::Reset, at, end, m_inner.LastError().kind));
}

void RecordingLink::CloseDevice() {
  const std::uint64_t at = m_recorder.Now();
  m_inner.CloseDevice();
  Event event;
  event.kind = EventKind::Close;
  event.atUs = at;
  m_recorder.Add(event);
}

void RecordingLink::SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) {
  const std::uint64_t at = m_recorder.Now();
  m_inner.SendCommandFrame(frame);
  const std::uint64_t end = m_recorder.Now();
  if (m_recorder.Recording()) m_recorder.AddSend(frame, m_inner.LastError().kind, at, end - at);
}

std::size_t RecordingLink::ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) {
  const std::uint64_t at = m_recorder.Now();
  const std::size_t n = m_inner.ReceiveReplyFrame(buffer);
  const std::uint64_t end = m_recorder.Now();
  if (!m_recorder.Recording()) return n;
  Event event = Timed(EventKind::Receive, at, end, m_inner.LastError().kind);
  // Bounds the copy by the buffer even if n is larger, while the caller still gets n as reported.
  // With n at 0 the event is recorded with no bytes.
  event.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, buffer.size())));
  m_recorder.Add(event);
  return n;
}

}  // namespace varnholt::recording
