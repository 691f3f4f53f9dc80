// The machine's side of the wire: decoding the command frames it receives
// and encoding the replies it sends. Used by everything that plays a machine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnholt {

// A command frame the machine accepts; payload points into the decoded bytes.
struct DecodedFrame {
  std::uint16_t command = 0;
  std::span<const std::uint8_t> payload;
};

// A frame the machine accepts: 512 bytes, magic, a known command, a payload
// that fits, the right checksum, the tag on connect and no payload on end.
std::optional<DecodedFrame> DecodeCommandFrame(std::span<const std::uint8_t> bytes);

// A reply: 33 BB, code and length most significant byte first, payload, and
// the low byte of the sum of code, length and payload.
std::vector<std::uint8_t> EncodeReply(std::uint32_t code, std::span<const std::uint8_t> payload = {});
// A MESSAGE reply; the text goes out with its terminating NUL.
std::vector<std::uint8_t> EncodeMessageReply(const std::string& text);

}  // namespace varnholt
