// Byte layout of the command frames, written byte by byte.
#include "protocol/command_frame.h"

#include <cassert>
#include <cstring>

namespace varnholt {

namespace {
constexpr std::size_t OFFSET_MAGIC_0 = 0;
constexpr std::size_t OFFSET_MAGIC_1 = 1;
constexpr std::size_t OFFSET_COMMAND_LOW = 2;
constexpr std::size_t OFFSET_COMMAND_HIGH = 3;
constexpr std::size_t OFFSET_LENGTH_HIGH = 4;
constexpr std::size_t OFFSET_LENGTH_LOW = 5;
constexpr std::size_t OFFSET_PAYLOAD = 6;
}  // namespace

std::uint8_t FrameChecksum(const CommandFrame& frame, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = OFFSET_COMMAND_LOW; i < OFFSET_PAYLOAD + n; ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum & 0xFFu);
}

void BuildCommandFrame(std::uint16_t code, const std::uint8_t* payload, std::size_t n,
                       CommandFrame& frame) {
  assert(n <= MAX_FRAME_PAYLOAD);
  if (n > MAX_FRAME_PAYLOAD) n = MAX_FRAME_PAYLOAD;
  frame[OFFSET_MAGIC_0] = FRAME_MAGIC_0;
  frame[OFFSET_MAGIC_1] = FRAME_MAGIC_1;
  frame[OFFSET_COMMAND_LOW] = static_cast<std::uint8_t>(code & 0xFFu);
  frame[OFFSET_COMMAND_HIGH] = static_cast<std::uint8_t>(code >> 8);
  frame[OFFSET_LENGTH_HIGH] = static_cast<std::uint8_t>(n >> 8);
  frame[OFFSET_LENGTH_LOW] = static_cast<std::uint8_t>(n & 0xFFu);
  if (n > 0) std::memcpy(frame.data() + OFFSET_PAYLOAD, payload, n);
  frame[OFFSET_PAYLOAD + n] = FrameChecksum(frame, n);
}

CommandFrame MakeConnectFrame() {
  CommandFrame frame;
  frame.fill(CONNECT_FILLER);
  BuildCommandFrame(CMD_CONNECT, reinterpret_cast<const std::uint8_t*>(CONNECT_TAG),
                    CONNECT_TAG_LENGTH, frame);
  return frame;
}

CommandFrame MakeDataFrame(const std::uint8_t* chunk, std::size_t n) {
  CommandFrame frame;
  frame.fill(DEFAULT_FILLER);
  BuildCommandFrame(CMD_DATA, chunk, n, frame);
  return frame;
}

CommandFrame MakeEndFrame() {
  CommandFrame frame;
  frame.fill(DEFAULT_FILLER);
  BuildCommandFrame(CMD_END, nullptr, 0, frame);
  return frame;
}

}  // namespace varnholt
