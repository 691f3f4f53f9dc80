// Decoding of command frames and encoding of replies, as a machine does them.
#include "protocol/machine_codec.h"

#include <algorithm>
#include <cstring>

#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace varnholt {

namespace {

// Plays the machine's end of the protocol: one direction checks and opens a command frame, the
// other packs a code and payload into reply bytes. Decoding shares its offsets and checksum with
// the frame builder, so both ends follow one layout. A frame failing a check yields nullopt, with
// no hint as to which check. Message replies go through the general reply encoder.
constexpr std::size_t REPLY_OFFSET_CHECKSUM_START = 2;  // the sum starts at the code

}  // namespace

std::optional<DecodedFrame> DecodeCommandFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != COMMAND_FRAME_SIZE) return std::nullopt;
  if (bytes[FRAME_OFFSET_MAGIC_0] != FRAME_MAGIC_0 || bytes[FRAME_OFFSET_MAGIC_1] != FRAME_MAGIC_1)
    return std::nullopt;
  const auto command =
      static_cast<std::uint16_t>(bytes[FRAME_OFFSET_COMMAND_LOW] | (bytes[FRAME_OFFSET_COMMAND_HIGH] << 8));
  if (command != CMD_CONNECT && command != CMD_DATA && command != CMD_END) return std::nullopt;
  // The length is high byte first, unlike the command word: 01 F0 means 496.
  const std::size_t n =
      static_cast<std::size_t>(bytes[FRAME_OFFSET_LENGTH_HIGH] << 8) | bytes[FRAME_OFFSET_LENGTH_LOW];
  // Must come before the checksum test, which reads offset 6 + n and would leave the frame for a
  // larger n.
  if (n > MAX_FRAME_PAYLOAD) return std::nullopt;
  CommandFrame frame;
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  if (frame[FRAME_OFFSET_PAYLOAD + n] != FrameChecksum(frame, n)) return std::nullopt;
  // Taken from bytes, not from the local copy, which dies on return; the caller's buffer must
  // outlive the result.
  const std::span<const std::uint8_t> payload = bytes.subspan(FRAME_OFFSET_PAYLOAD, n);
  // The length is compared first, so memcmp has eight bytes to read.
  if (command == CMD_CONNECT &&
      (n != CONNECT_TAG_LENGTH || std::memcmp(payload.data(), CONNECT_TAG, CONNECT_TAG_LENGTH) != 0))
    return std::nullopt;
  if (command == CMD_END && n != 0) return std::nullopt;
  return DecodedFrame{command, payload};
}

std::vector<std::uint8_t> EncodeReply(std::uint32_t code, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> reply;
  reply.push_back(REPLY_MAGIC_0);
  reply.push_back(REPLY_MAGIC_1);
  reply.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFFu));
  reply.push_back(static_cast<std::uint8_t>(code & 0xFFu));
  reply.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0xFFu));
  reply.push_back(static_cast<std::uint8_t>(payload.size() & 0xFFu));
  reply.insert(reply.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  // An empty reply with code 0x80 becomes 33 BB 00 80 00 00 80.
  for (std::size_t i = REPLY_OFFSET_CHECKSUM_START; i < reply.size(); ++i) sum += reply[i];
  reply.push_back(static_cast<std::uint8_t>(sum & 0xFFu));
  return reply;
}

std::vector<std::uint8_t> EncodeMessageReply(const std::string& text) {
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  return EncodeReply(REPLY_MESSAGE, payload);
}

}  // namespace varnholt
