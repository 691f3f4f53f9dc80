// An in-memory machine for tests: replies come from a script, every call and frame is recorded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "protocol/command_frame.h"
#include "protocol/machine_codec.h"
#include "protocol/reply_parser.h"

namespace varnholt::test {

// One reply frame as the machine puts it on the wire, checksum included.
inline std::vector<std::uint8_t> ReplyFrame(std::uint32_t code,
                                            const std::vector<std::uint8_t>& payload = {}) {
  return EncodeReply(code, payload);
}

inline std::vector<std::uint8_t> AckReply() { return ReplyFrame(REPLY_ACK); }
inline std::vector<std::uint8_t> RetryReply() { return ReplyFrame(REPLY_RETRY); }
inline std::vector<std::uint8_t> DoneReply() { return ReplyFrame(REPLY_DONE); }
// A text message, sent with its terminating zero as the machine does.
inline std::vector<std::uint8_t> MessageReply(const std::string& text) { return EncodeMessageReply(text); }

// What an OpenDevice of one machine does.
enum class OpenOutcome {
  Opens,              // handle held, machine open, friendly name read
  FailsWithHandle,    // handle held but not open (bad interface); name read
  FailsWithoutHandle  // nothing held; the name stays as the last open left it
};

struct ScriptedDevice {
  std::string friendlyName;
  std::string serial;
  // Outcomes of successive opens of this machine; the last one repeats.
  std::vector<OpenOutcome> opens{OpenOutcome::Opens};
  bool emulated = false;  // a recording played back, as OpenMachine says
};

// Each receive takes the next scripted reply; an empty entry is a receive
// that got nothing in time. When the script runs out, `defaultReply` answers.
class ScriptedLink : public DeviceLink {
 public:
  // ---- script ----
  std::vector<ScriptedDevice> devices;
  std::deque<std::vector<std::uint8_t>> replies;
  std::vector<std::uint8_t> defaultReply;  // empty: silence
  bool keepFrames = true;                  // off for huge images
  std::function<void(const CommandFrame&)> onSend;  // runs after each frame is recorded
  std::function<void()> onClose;                    // runs as CloseDevice gives the handle back
  // The machine goes away as this receive (counted from 0) starts; it and
  // every later transfer end with NoDevice.
  std::optional<std::size_t> unplugAtReceive;
  std::set<std::size_t> failingSends;  // sends (counted from 0) that end with Timeout

  // ---- record ----
  std::vector<CommandFrame> frames;  // every frame sent, in order (if keepFrames)
  std::size_t sendCount = 0;
  std::size_t receiveCount = 0;
  std::vector<std::uint8_t> openCalls;  // the index of every OpenDevice
  int resetCount = 0;
  int takeEndpointsCount = 0;
  int countDevicesCalls = 0;
  // Every call in order: "count", "open 1", "reset", "is_open", "name", "product 1", "take",
  // "send 0x42", "receive 7".
  mutable std::vector<std::string> calls;

  // ---- helpers for scripts ----
  void AddDevice(std::string friendlyName = {},
                 std::vector<OpenOutcome> opens = {OpenOutcome::Opens}) {
    devices.push_back(ScriptedDevice{std::move(friendlyName), {}, std::move(opens)});
  }
  void Queue(std::vector<std::uint8_t> reply) { replies.push_back(std::move(reply)); }
  void QueueSilence(std::size_t receives) {
    for (std::size_t i = 0; i < receives; ++i) replies.emplace_back();
  }

  // ---- DeviceLink ----
  std::uint8_t CountDevices() override {
    ++countDevicesCalls;
    calls.push_back("count");
    return static_cast<std::uint8_t>(std::min<std::size_t>(devices.size(), 255));
  }

  // Machine n sits at 1-(n+1).
  static std::string LocationOf(std::size_t n) { return "1-" + std::to_string(n + 1); }

  bool OpenDevice(std::uint8_t n) override {
    calls.push_back("open " + std::to_string(n));
    openCalls.push_back(n);
    m_open = false;
    m_handle = false;
    m_current.reset();
    if (n >= devices.size()) {
      m_error = LinkError{LinkErrorKind::NotFound, 0, "open", {}, {}};
      return false;
    }
    ScriptedDevice& device = devices[n];
    const std::size_t attempt = m_opensOf[n]++;
    const OpenOutcome outcome = device.opens.empty()
                                    ? OpenOutcome::Opens
                                    : device.opens[std::min(attempt, device.opens.size() - 1)];
    const std::string where = "bus 1 port " + std::to_string(n + 1);
    if (outcome == OpenOutcome::FailsWithoutHandle) {
      m_error = LinkError{LinkErrorKind::PermissionDenied, 0, "open", where, LocationOf(n)};
      return false;
    }
    m_handle = true;
    m_current = n;
    m_name = device.friendlyName;
    if (outcome == OpenOutcome::FailsWithHandle) {
      m_error = LinkError{LinkErrorKind::BadInterface, 0, "read configuration", where, LocationOf(n)};
      return false;
    }
    m_open = true;
    m_error = LinkError{};
    return true;
  }

  void ResetDevice() override {
    m_error = LinkError{};
    calls.push_back("reset");
    ++resetCount;
  }

  bool IsDeviceOpen() const override {
    calls.push_back("is_open");
    return m_open;
  }

  void CloseDevice() override {
    calls.push_back("close");
    if (onClose) onClose();
    m_open = false;
    m_handle = false;
    m_current.reset();
  }

  std::string GetFriendlyName() const override {
    calls.push_back("name");
    return m_name;
  }

  // A scripted machine's product string is its friendly name.
  std::string ProductName(std::uint8_t n) override {
    calls.push_back("product " + std::to_string(n));
    return n < devices.size() ? devices[n].friendlyName : std::string();
  }

  void TakeEndpoints() override {
    calls.push_back("take");
    ++takeEndpointsCount;
  }

  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    CommandFrame copy;
    std::copy(frame.begin(), frame.end(), copy.begin());
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", copy[3]);
    calls.push_back(std::string("send ") + code);
    m_error = LinkError{};
    if (m_gone) {
      m_error = LinkError{LinkErrorKind::NoDevice, 0, "send", {}, {}};
    } else if (failingSends.count(sendCount) != 0) {
      m_error = LinkError{LinkErrorKind::Timeout, 0, "send", {}, {}};
    }
    ++sendCount;
    if (keepFrames) frames.push_back(copy);
    if (onSend) onSend(copy);
  }

  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    m_error = LinkError{};
    if (unplugAtReceive && receiveCount >= *unplugAtReceive) m_gone = true;
    ++receiveCount;
    if (m_gone) {
      m_error = LinkError{LinkErrorKind::NoDevice, 0, "receive", {}, {}};
      calls.push_back("receive 0");
      return 0;
    }
    std::vector<std::uint8_t> reply = defaultReply;
    if (!replies.empty()) {
      reply = std::move(replies.front());
      replies.pop_front();
    }
    const std::size_t count = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), count, buffer.begin());
    calls.push_back("receive " + std::to_string(count));
    if (count == 0) m_error = LinkError{LinkErrorKind::Timeout, 0, "receive", {}, {}};
    return count;
  }

  LinkError LastError() const override { return m_error; }

  MachineIdentity OpenMachine() const override {
    if (!m_current) return {};
    return MachineIdentity{LocationOf(*m_current), 0x1209, 0x0001, devices[*m_current].friendlyName,
                           devices[*m_current].serial, devices[*m_current].emulated};
  }

  // Whether the last open left a handle held (open or not).
  bool HasHandle() const { return m_handle; }

  // The recorded calls without those that start with any of the prefixes,
  // e.g. CallsWithout({"send", "receive"}) for the order of opens and resets.
  std::vector<std::string> CallsWithout(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> kept;
    for (const std::string& call : calls) {
      const bool drop = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
        return call.rfind(p, 0) == 0;
      });
      if (!drop) kept.push_back(call);
    }
    return kept;
  }

 private:
  bool m_open = false;
  bool m_handle = false;
  bool m_gone = false;
  std::optional<std::size_t> m_current;  // the machine of the held handle
  std::string m_name;
  std::map<std::uint8_t, std::size_t> m_opensOf;
  LinkError m_error;
};

// Decoding of recorded command frames.
inline std::uint8_t FrameCode(const CommandFrame& frame) { return frame[3]; }
inline std::size_t FramePayloadLength(const CommandFrame& frame) {
  return (std::size_t{frame[4]} << 8) | frame[5];
}
inline std::vector<std::uint8_t> FramePayload(const CommandFrame& frame) {
  const std::size_t n = std::min(FramePayloadLength(frame), MAX_FRAME_PAYLOAD);
  return {frame.begin() + 6, frame.begin() + 6 + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace varnholt::test
