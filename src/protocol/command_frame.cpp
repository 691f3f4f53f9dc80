// Byte layout of the command frames, written byte by byte.
#include "protocol/command_frame.h"

#include <cassert>
#include <cstring>

namespace varnholt {

// Builds fixed-size frames in two layers: each Make function first fills the whole block, then
// BuildCommandFrame lays header, payload and checksum over the filler. The checksum is summed from
// the frame itself, leaving out the magic, so header and payload must be in place before it is
// taken.
std::uint8_t FrameChecksum(const CommandFrame& frame, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = FRAME_OFFSET_COMMAND_LOW; i < FRAME_OFFSET_PAYLOAD + n; ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum & 0xFFu);
}

void BuildCommandFrame(std::uint16_t code, const std::uint8_t* payload, std::size_t n,
                       CommandFrame& frame) {
  assert(n <= MAX_FRAME_PAYLOAD);
  // Where NDEBUG removes the assert, this still keeps the copy inside the frame: at 496 the
  // checksum lands on offset 502 of 512.
  if (n > MAX_FRAME_PAYLOAD) n = MAX_FRAME_PAYLOAD;
  frame[FRAME_OFFSET_MAGIC_0] = FRAME_MAGIC_0;
  frame[FRAME_OFFSET_MAGIC_1] = FRAME_MAGIC_1;
  frame[FRAME_OFFSET_COMMAND_LOW] = static_cast<std::uint8_t>(code & 0xFFu);
  frame[FRAME_OFFSET_COMMAND_HIGH] = static_cast<std::uint8_t>(code >> 8);
  frame[FRAME_OFFSET_LENGTH_HIGH] = static_cast<std::uint8_t>(n >> 8);
  frame[FRAME_OFFSET_LENGTH_LOW] = static_cast<std::uint8_t>(n & 0xFFu);
  // The end frame passes a null payload with n = 0, which must not reach memcpy.
  if (n > 0) std::memcpy(frame.data() + FRAME_OFFSET_PAYLOAD, payload, n);
  frame[FRAME_OFFSET_PAYLOAD + n] = FrameChecksum(frame, n);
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
