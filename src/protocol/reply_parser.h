// Reply parser: finds one complete reply frame in what one receive delivered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnholt {

class DeviceLink;

inline constexpr std::uint8_t REPLY_MAGIC_0 = 0x33;
inline constexpr std::uint8_t REPLY_MAGIC_1 = 0xBB;

inline constexpr std::uint32_t REPLY_ACK = 0x80;
inline constexpr std::uint32_t REPLY_RETRY = 0x81;
inline constexpr std::uint32_t REPLY_MESSAGE = 0x83;
inline constexpr std::uint32_t REPLY_DONE = 0x84;

inline constexpr std::size_t REPLY_BUFFER_SIZE = 600;
inline constexpr std::size_t REPLY_PAYLOAD_AREA = 128;

// Parser states; PARSE_COMPLETE means a whole reply is in the record.
inline constexpr std::uint8_t PARSE_SEEK_MAGIC = 0;
inline constexpr std::uint8_t PARSE_MAGIC_1 = 1;
inline constexpr std::uint8_t PARSE_CODE = 2;
inline constexpr std::uint8_t PARSE_LENGTH = 3;
inline constexpr std::uint8_t PARSE_PAYLOAD = 4;
inline constexpr std::uint8_t PARSE_COMPLETE = 5;

struct ReplyRecord {
  std::array<std::uint8_t, REPLY_BUFFER_SIZE> buffer{};
  std::uint8_t state = PARSE_SEEK_MAGIC;
  std::uint32_t code = 0;     // meaningful only while state is PARSE_COMPLETE
  std::uint32_t length = 0;   // payload length L as sent, may exceed the area
  std::array<std::uint8_t, REPLY_PAYLOAD_AREA> payload{};  // not cleared between replies
  bool highByteTaken = false;
  std::uint32_t payloadIndex = 0;

  bool IsComplete() const { return state == PARSE_COMPLETE; }
  // Text of a MESSAGE reply: the stored payload bytes up to the first NUL.
  std::string MessageText() const;
};

// Runs the byte-wise parser over count bytes, from state 0.
void ParseReply(ReplyRecord& record, const std::uint8_t* bytes, std::size_t count);

// Clears the receive buffer, does one receive on the link and parses it.
void ReadReply(ReplyRecord& record, DeviceLink& link);

}  // namespace varnholt
