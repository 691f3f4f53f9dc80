// How the emulated machine answers command frames.
#include "emulator/machine_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace varnholt::emulator {

namespace {

// Works out what the emulated machine sends back for a command frame. OnFrame numbers the frame,
// has ParseFrame check it, picks a reply code from the configured behaviour and packs it with
// BuildReply; the replies and their delays go back to the caller, who does the sending. The frame
// counter, stored frames, malformed count and image live in MachineProtocol and carry over between
// calls, so frames must be passed in arrival order. A ParsedFrame's payload is a view into the
// caller's bytes and lasts only as long as they do.
struct ParsedFrame {
  std::uint16_t command = 0;
  std::span<const std::uint8_t> payload;
};

// A frame the machine accepts: 512 bytes, magic, a known command, a payload
// that fits, the right checksum, and for connect the right tag.
std::optional<ParsedFrame> ParseFrame(std::span<const std::uint8_t> bytes) {
  // Checked first, so that the fixed offsets read below are in range.
  if (bytes.size() != COMMAND_FRAME_SIZE) return std::nullopt;
  if (bytes[0] != FRAME_MAGIC_0 || bytes[1] != FRAME_MAGIC_1) return std::nullopt;
  const auto command =
      static_cast<std::uint16_t>(bytes[FRAME_OFFSET_COMMAND_LOW] | (bytes[FRAME_OFFSET_COMMAND_HIGH] << 8));
  if (command != CMD_CONNECT && command != CMD_DATA && command != CMD_END) return std::nullopt;
  // The length is stored high byte first, unlike the command: length bytes 0x01, 0x02 mean 258.
  const std::size_t n =
      static_cast<std::size_t>(bytes[FRAME_OFFSET_LENGTH_HIGH] << 8) | bytes[FRAME_OFFSET_LENGTH_LOW];
  // Must precede the checksum test, which uses n as an index.
  if (n > MAX_FRAME_PAYLOAD) return std::nullopt;
  CommandFrame frame;
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  if (frame[FRAME_OFFSET_PAYLOAD + n] != FrameChecksum(frame, n)) return std::nullopt;
  // Taken from the caller's bytes, not from the local copy, which is gone after the return.
  const std::span<const std::uint8_t> payload = bytes.subspan(FRAME_OFFSET_PAYLOAD, n);
  if (command == CMD_CONNECT &&
      (n != CONNECT_TAG_LENGTH || std::memcmp(payload.data(), CONNECT_TAG, CONNECT_TAG_LENGTH) != 0))
    return std::nullopt;
  if (command == CMD_END && n != 0) return std::nullopt;
  return ParsedFrame{command, payload};
}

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

// Code and length go out high byte first in two bytes each, so the payload may have at most 65535
// bytes.
std::vector<std::uint8_t> BuildReply(std::uint16_t code, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> reply;
  reply.push_back(REPLY_MAGIC_0);
  reply.push_back(REPLY_MAGIC_1);
  reply.push_back(static_cast<std::uint8_t>(code >> 8));
  reply.push_back(static_cast<std::uint8_t>(code & 0xFFu));
  reply.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  reply.push_back(static_cast<std::uint8_t>(payload.size() & 0xFFu));
  reply.insert(reply.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  // Starts behind the two magic bytes: code 0x0102 with no payload sums to 0x03.
  for (std::size_t i = 2; i < reply.size(); ++i) sum += reply[i];
  reply.push_back(static_cast<std::uint8_t>(sum & 0xFFu));
  return reply;
}

std::vector<std::uint8_t> BuildMessageReply(const std::string& text) {
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  // The closing zero counts towards the length, so "abc" makes a 4-byte payload.
  payload.push_back(0);
  return BuildReply(static_cast<std::uint16_t>(REPLY_MESSAGE), payload);
}

MachineProtocol::MachineProtocol(MachineBehaviour behaviour) : m_behaviour(std::move(behaviour)) {}

FrameResponse MachineProtocol::OnFrame(std::span<const std::uint8_t> bytes) {
  // Counted from 0 and raised for malformed frames too; the frame numbers in the behaviour refer
  // to this count.
  const std::size_t index = m_nextIndex++;
  FrameResponse response;
  response.index = index;
  if (m_behaviour.unplugAtFrame && index == *m_behaviour.unplugAtFrame) {
    response.unplug = true;
    response.summary = "unplugged as it arrived";
    return response;
  }
  // Stored before parsing, so malformed frames are recorded as well; the one that triggers the
  // unplug is not.
  m_frames.emplace_back(bytes.begin(), bytes.end());

  const std::optional<ParsedFrame> frame = ParseFrame(bytes);
  // A frame the machine cannot read gets no answer, as on the real wire.
  if (!frame) {
    ++m_malformed;
    response.summary = std::to_string(bytes.size()) + " bytes, malformed -> no reply";
    return response;
  }
  response.summary = std::string(CommandName(frame->command)) + ", " + std::to_string(frame->payload.size()) +
                     " payload bytes -> ";
  if (m_behaviour.silentFromFrame && index >= *m_behaviour.silentFromFrame) {
    response.summary += "silence";
    return response;
  }

  std::uint16_t code = static_cast<std::uint16_t>(REPLY_ACK);
  if (m_behaviour.retryFrames.count(index) != 0) code = static_cast<std::uint16_t>(REPLY_RETRY);
  // Looked up after the retry, so an unexpected code wins when both name the same frame.
  if (const auto it = m_behaviour.unexpectedCodes.find(index); it != m_behaviour.unexpectedCodes.end())
    code = it->second;

  std::vector<std::uint8_t> first;
  // Garbage is put in front of the reply within the same transfer; an empty garbageFrames applies
  // it to each answered frame.
  if (!m_behaviour.garbage.empty() &&
      (m_behaviour.garbageFrames.empty() || m_behaviour.garbageFrames.count(index) != 0))
    first = m_behaviour.garbage;
  const std::vector<std::uint8_t> reply = BuildReply(code);
  first.insert(first.end(), reply.begin(), reply.end());
  response.replies.push_back({std::move(first), m_behaviour.replyLatency});
  response.summary += CodeName(code);

  // Only an acknowledged frame takes effect, so data answered with RETRY does not enter the image
  // twice when it is sent again.
  if (code != REPLY_ACK) return response;
  if (frame->command == CMD_DATA) m_image.insert(m_image.end(), frame->payload.begin(), frame->payload.end());
  if (frame->command == CMD_END) {
    // Delays add up from the end frame: with a latency of 10 ms and an interval of 100 ms, two
    // messages come at 110 and 210 ms and DONE at 310 ms.
    std::chrono::milliseconds delay = m_behaviour.replyLatency;
    for (const std::string& text : m_behaviour.finishMessages) {
      delay += m_behaviour.messageInterval;
      response.replies.push_back({BuildMessageReply(text), delay});
      // The first reply is the ACK, hence the 1 taken off to count messages.
      if (m_behaviour.unplugAfterMessages && response.replies.size() - 1 == *m_behaviour.unplugAfterMessages) break;
    }
    response.summary += ", " + std::to_string(response.replies.size() - 1) + " messages";
    if (m_behaviour.unplugAfterMessages) {
      // Falls on the last message queued, or on the ACK if there are no messages.
      response.replies.back().unplugAfter = true;
      response.summary += ", then unplugged";
    } else if (m_behaviour.doneAfterMessages) {
      response.summary += ", DONE";
      delay += m_behaviour.messageInterval;
      response.replies.push_back({BuildReply(static_cast<std::uint16_t>(REPLY_DONE)), delay});
    }
  }
  return response;
}

}  // namespace varnholt::emulator
