// The machine's side of the update protocol: what it makes of each command
// frame, what it answers, and what it records. Pure; no USB in here, so that
// the umockdev bus and the kernel gadget both carry the same machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emulation/frame_responder.h"

namespace varnholt::emulator {

using emulation::FrameResponder;
using emulation::FrameResponse;
using emulation::LateReply;
using emulation::PlannedReply;

// Frames are numbered from 0 in the order the machine receives them, over
// the whole life of the machine: the connect frame is usually frame 0, data
// pack k frame k + 1.
struct MachineBehaviour {
  std::chrono::milliseconds replyLatency{0};  // a reply becomes readable this long after its frame
  // When set, each frame's latency is drawn evenly from replyLatency .. this, from a fixed seed.
  std::optional<std::chrono::milliseconds> replyLatencyMax;
  std::set<std::size_t> retryFrames;          // RETRY instead of ACK; the frame is not taken
  std::optional<std::size_t> silentFromFrame;  // no reply to this frame or any later one
  std::vector<std::uint8_t> garbage;           // bytes sent in front of a reply, in the same transfer,
  std::set<std::size_t> garbageFrames;         // to the replies to these frames; empty: to every reply
  std::map<std::size_t, std::uint16_t> unexpectedCodes;  // frame -> code sent instead of ACK
  std::optional<std::size_t> unplugAtFrame;  // the machine vanishes as this frame arrives
  // The reply to each of these frames arrives only as the host gives up its read (umockdev bus only;
  // on the kernel a latency near the read deadline does it).
  std::map<std::size_t, LateReply> lateReplies;
  // Each of these frames is taken only as the host gives up its send (umockdev bus only): the send
  // completes as the cancel comes, or comes back cancelled with every byte gone out.
  std::map<std::size_t, LateReply> lateAcks;
  // From this frame on, the host's reaping of its transfers fails (EIO) this many times, as when
  // libusb's event handling breaks (umockdev bus only).
  std::optional<std::size_t> reapErrorsFromFrame;
  std::size_t reapErrorCount = SIZE_MAX;
  std::optional<std::size_t> stallAtFrame;   // the reply endpoint halts instead of answering this frame
  // The machine vanishes right after sending this many of its finishMessages.
  std::optional<std::size_t> unplugAfterMessages;
  bool outNeverAccepted = false;             // OUT transfers never complete
  bool refuseClaim = false;                  // the interface is held by another program
  bool denyOpen = false;                     // opening the device node fails with EACCES
  // After the end frame's ACK: one MESSAGE reply per text, then DONE.
  std::vector<std::string> finishMessages{"Erasing", "Programming", "Verifying"};
  bool doneAfterMessages = true;
  bool unplugWhenDone = false;  // the machine vanishes once its DONE has been read
  std::chrono::milliseconds messageInterval{0};  // between the replies after the end frame
  std::shared_ptr<FrameResponder> responder;     // when set, it answers and the rules above do not
};

using RecordedFrame = std::vector<std::uint8_t>;

class MachineProtocol {
 public:
  explicit MachineProtocol(MachineBehaviour behaviour);

  // One OUT transfer on the machine's frame endpoint.
  FrameResponse OnFrame(std::span<const std::uint8_t> bytes);

  const std::vector<RecordedFrame>& Frames() const { return m_frames; }
  const std::vector<std::uint8_t>& Image() const { return m_image; }
  std::size_t MalformedFrames() const { return m_malformed; }
  const MachineBehaviour& Behaviour() const { return m_behaviour; }
  // The number the next frame will get.
  std::size_t NextFrameIndex() const { return m_nextIndex; }

 private:
  MachineBehaviour m_behaviour;
  std::size_t m_nextIndex = 0;
  std::vector<RecordedFrame> m_frames;
  std::vector<std::uint8_t> m_image;
  std::size_t m_malformed = 0;
  std::minstd_rand m_latencyDraws;
};

}  // namespace varnholt::emulator
