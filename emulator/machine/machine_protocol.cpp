// How the emulated machine answers command frames.
#include "emulator/machine/machine_protocol.h"

#include <algorithm>
#include <cstdio>

#include "protocol/command_frame.h"
#include "protocol/machine_codec.h"
#include "protocol/reply_parser.h"

namespace varnholt::emulator {

namespace {

// Turns one received command frame into a plan of replies, following the rules in the machine's
// behaviour. Each frame takes the next number, and OnFrame then goes through the rules in a fixed
// order: unplug, responder, unreadable frame, silence, halted endpoint, and last the ordinary
// reply. Delays and unplugs are only written into the returned plan; nothing waits or is sent
// here. Acknowledged data frames build up the image, and an acknowledged end frame adds the
// closing messages.
const char* CommandName(std::uint16_t command) {
  switch (command) {
    case CMD_CONNECT: return "connect";
    case CMD_DATA: return "data";
    case CMD_END: return "end";
    default: return "?";
  }
}

std::string CodeName(std::uint16_t code) {
  switch (code) {
    case REPLY_ACK: return "ACK";
    case REPLY_RETRY: return "RETRY";
    case REPLY_MESSAGE: return "MESSAGE";
    case REPLY_DONE: return "DONE";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04x", code);
      return text;
    }
  }
}

}  // namespace

MachineProtocol::MachineProtocol(MachineBehaviour behaviour) : m_behaviour(std::move(behaviour)) {}

FrameResponse MachineProtocol::OnFrame(std::span<const std::uint8_t> bytes) {
  // Counted before any early return, so a frame lost to an unplug or one that is malformed still
  // uses up a number.
  const std::size_t index = m_nextIndex++;
  FrameResponse response;
  response.index = index;
  if (m_behaviour.unplugAtFrame && index == *m_behaviour.unplugAtFrame) {
    response.unplug = true;
    response.summary = "unplugged as it arrived";
    return response;
  }
  // A frame that triggers the unplug has already returned, so with unplugAtFrame 3 only frames 0
  // to 2 are recorded.
  m_frames.emplace_back(bytes.begin(), bytes.end());
  if (m_behaviour.responder) {
    response = m_behaviour.responder->Respond(index, bytes);
    // The responder's answer replaced the whole response, so the number must be put back. Neither
    // the image nor the malformed count changes on this path.
    response.index = index;
    return response;
  }

  const std::optional<DecodedFrame> frame = DecodeCommandFrame(bytes);
  // A frame the machine cannot read gets no answer, as on the real wire.
  if (!frame) {
    ++m_malformed;
    response.summary = std::to_string(bytes.size()) + " bytes, malformed -> no reply";
    return response;
  }
  response.summary = std::string(CommandName(frame->command)) + ", " + std::to_string(frame->payload.size()) +
                     " payload bytes -> ";
  // Tested before the stall, so silence wins when both rules match a frame.
  if (m_behaviour.silentFromFrame && index >= *m_behaviour.silentFromFrame) {
    response.summary += "silence";
    return response;
  }
  if (m_behaviour.stallAtFrame && index == *m_behaviour.stallAtFrame) {
    response.stall = true;
    response.summary += "reply endpoint halted";
    return response;
  }
  std::chrono::milliseconds latency = m_behaviour.replyLatency;
  // The distribution includes both ends and needs low <= high, which this test ensures: 10 and 30
  // ms can draw 10, 30 or anything between. Frames that returned earlier use up no draw.
  if (m_behaviour.replyLatencyMax && *m_behaviour.replyLatencyMax > latency) {
    std::uniform_int_distribution<long> draw(latency.count(), m_behaviour.replyLatencyMax->count());
    latency = std::chrono::milliseconds(draw(m_latencyDraws));
  }

  std::uint16_t code = static_cast<std::uint16_t>(REPLY_ACK);
  if (m_behaviour.retryFrames.count(index) != 0) code = static_cast<std::uint16_t>(REPLY_RETRY);
  // Looked up last, so a code given here overrides RETRY for the same frame.
  if (const auto it = m_behaviour.unexpectedCodes.find(index); it != m_behaviour.unexpectedCodes.end())
    code = it->second;

  std::vector<std::uint8_t> first;
  if (!m_behaviour.garbage.empty() &&
      (m_behaviour.garbageFrames.empty() || m_behaviour.garbageFrames.count(index) != 0))
    first = m_behaviour.garbage;
  const std::vector<std::uint8_t> reply = EncodeReply(code);
  first.insert(first.end(), reply.begin(), reply.end());
  std::optional<LateReply> late;
  if (const auto it = m_behaviour.lateReplies.find(index); it != m_behaviour.lateReplies.end()) late = it->second;
  response.replies.push_back({std::move(first), latency, false, late});
  response.summary += CodeName(code);

  // Without an ACK the frame is not taken: no payload joins the image, and an end frame starts no
  // messages.
  if (code != REPLY_ACK) return response;
  if (frame->command == CMD_DATA) m_image.insert(m_image.end(), frame->payload.begin(), frame->payload.end());
  if (frame->command == CMD_END) {
    // Delays add up from the frame's arrival: latency 5 and interval 10 put three messages at 15,
    // 25 and 35 ms and DONE at 45.
    std::chrono::milliseconds delay = latency;
    for (const std::string& text : m_behaviour.finishMessages) {
      delay += m_behaviour.messageInterval;
      response.replies.push_back({EncodeMessageReply(text), delay, false, std::nullopt});
      // The ACK is the first reply, hence the minus one: with unplugAfterMessages 2 the loop stops
      // at three replies.
      if (m_behaviour.unplugAfterMessages && response.replies.size() - 1 == *m_behaviour.unplugAfterMessages) break;
    }
    response.summary += ", " + std::to_string(response.replies.size() - 1) + " messages";
    if (m_behaviour.unplugAfterMessages) {
      response.replies.back().unplugAfter = true;
      response.summary += ", then unplugged";
    } else if (m_behaviour.doneAfterMessages) {
      response.summary += m_behaviour.unplugWhenDone ? ", DONE, then unplugged" : ", DONE";
      delay += m_behaviour.messageInterval;
      response.replies.push_back({EncodeReply(REPLY_DONE), delay, m_behaviour.unplugWhenDone, std::nullopt});
    }
  }
  return response;
}

}  // namespace varnholt::emulator
