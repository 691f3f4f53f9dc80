// What a machine does about one command frame: the replies it will send and
// when, or that it halts or leaves. Shared by the recording player and every
// transport that carries a machine (in-process, umockdev, kernel gadget).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnholt::emulation {

// How a reply that comes just as the host's read times out reaches it, as the
// real kernel hands it over: on the read that is being cancelled.
enum class LateReply {
  CarriedByCancel,      // the cancelled read comes back with the reply in it
  CompletedAtDeadline,  // the read completed as the cancel was sent; the cancel finds nothing
};

struct PlannedReply {
  std::vector<std::uint8_t> bytes;  // one IN transfer's worth
  std::chrono::milliseconds delay;  // after the frame arrived
  bool unplugAfter = false;         // the machine vanishes once this one is read
  std::optional<LateReply> late;
};

struct FrameResponse {
  std::vector<PlannedReply> replies;
  std::size_t index = 0;  // the frame's number
  bool unplug = false;    // vanish as the frame arrives
  bool stall = false;     // halt the reply endpoint; no replies
  std::string summary;    // for the event log, e.g. "data, 496 bytes -> ACK"
};

// Answers every frame in place of the behaviour's rules: a recorded machine
// played back. Called on the transport's thread.
class FrameResponder {
 public:
  virtual ~FrameResponder() = default;
  virtual FrameResponse Respond(std::size_t index, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace varnholt::emulation
