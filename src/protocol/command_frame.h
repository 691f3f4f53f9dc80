// Command frames: the 512-byte blocks the updater sends to the machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnholt {

inline constexpr std::size_t COMMAND_FRAME_SIZE = 512;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 496;

// Byte offsets in a command frame.
inline constexpr std::size_t FRAME_OFFSET_MAGIC_0 = 0;
inline constexpr std::size_t FRAME_OFFSET_MAGIC_1 = 1;
inline constexpr std::size_t FRAME_OFFSET_COMMAND_LOW = 2;
inline constexpr std::size_t FRAME_OFFSET_COMMAND_HIGH = 3;
inline constexpr std::size_t FRAME_OFFSET_LENGTH_HIGH = 4;
inline constexpr std::size_t FRAME_OFFSET_LENGTH_LOW = 5;
inline constexpr std::size_t FRAME_OFFSET_PAYLOAD = 6;

inline constexpr std::uint8_t FRAME_MAGIC_0 = 0xCC;
inline constexpr std::uint8_t FRAME_MAGIC_1 = 0xDD;

// Command words. The word goes on the wire least significant byte first,
// so the frame's byte 2 is always 0x00 and byte 3 carries the code.
inline constexpr std::uint16_t CMD_CONNECT = 0x4000;
inline constexpr std::uint16_t CMD_DATA = 0x4200;
inline constexpr std::uint16_t CMD_END = 0x4400;

inline constexpr char CONNECT_TAG[] = "MQCNT001";
inline constexpr std::size_t CONNECT_TAG_LENGTH = 8;
inline constexpr std::uint8_t CONNECT_FILLER = 0x11;
inline constexpr std::uint8_t DEFAULT_FILLER = 0x00;

using CommandFrame = std::array<std::uint8_t, COMMAND_FRAME_SIZE>;

// Writes offsets 0 .. 6+n of frame: magic, command word (little-endian),
// payload length (big-endian), payload and checksum. The filler after the
// checksum is the caller's. n must not exceed MAX_FRAME_PAYLOAD.
void BuildCommandFrame(std::uint16_t code, const std::uint8_t* payload, std::size_t n,
                       CommandFrame& frame);

// Low byte of the sum of offsets 2 .. 5+n.
std::uint8_t FrameChecksum(const CommandFrame& frame, std::size_t n);

// The three frames the updater sends, whole and ready for the wire.
CommandFrame MakeConnectFrame();
CommandFrame MakeDataFrame(const std::uint8_t* chunk, std::size_t n);
CommandFrame MakeEndFrame();

}  // namespace varnholt
