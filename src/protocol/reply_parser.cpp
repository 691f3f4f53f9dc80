// The reply parser's state machine. It never reads past its input and never
// stores past the payload area, whatever the bytes are.
#include "protocol/reply_parser.h"

#include <algorithm>
#include <span>

#include "link/device_link.h"

namespace varnholt {

std::string ReplyRecord::MessageText() const {
  // Only the bytes actually stored count: a longer payload was cut at the area.
  const std::size_t stored = std::min<std::size_t>(length, REPLY_PAYLOAD_AREA);
  const auto begin = payload.begin();
  const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(stored), std::uint8_t{0});
  return std::string(begin, end);
}

void ParseReply(ReplyRecord& r, const std::uint8_t* bytes, std::size_t count) {
  r.state = PARSE_SEEK_MAGIC;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    switch (r.state) {
      case PARSE_SEEK_MAGIC:
        if (b == REPLY_MAGIC_0) r.state = PARSE_MAGIC_1;
        break;
      case PARSE_MAGIC_1:
        r.highByteTaken = false;
        if (b == REPLY_MAGIC_1) {
          r.state = PARSE_CODE;
        } else {
          r.state = (b == REPLY_MAGIC_0) ? PARSE_MAGIC_1 : PARSE_SEEK_MAGIC;
        }
        break;
      case PARSE_CODE:
        if (!r.highByteTaken) {
          r.code = static_cast<std::uint32_t>(b) << 8;
          r.highByteTaken = true;
        } else {
          r.code += b;
          r.highByteTaken = false;
          r.state = PARSE_LENGTH;
        }
        break;
      case PARSE_LENGTH:
        if (!r.highByteTaken) {
          r.length = static_cast<std::uint32_t>(b) << 8;
          r.highByteTaken = true;
        } else {
          r.length += b;
          r.highByteTaken = false;
          r.payloadIndex = 0;
          r.state = PARSE_PAYLOAD;
        }
        break;
      case PARSE_PAYLOAD:
        if (r.payloadIndex < r.length) {
          // Bytes beyond the area still count towards completion, but are dropped.
          if (r.payloadIndex < REPLY_PAYLOAD_AREA) r.payload[r.payloadIndex] = b;
          ++r.payloadIndex;
        } else {
          r.state = PARSE_COMPLETE;
          return;  // the rest of the transfer is discarded
        }
        break;
      default:
        return;
    }
  }
}

void ReadReply(ReplyRecord& record, DeviceLink& link) {
  record.buffer.fill(0);
  const std::size_t count =
      link.ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE>(record.buffer.data(), LINK_FRAME_SIZE));
  ParseReply(record, record.buffer.data(), std::min(count, LINK_FRAME_SIZE));
}

}  // namespace varnholt
