// The machine side's replies byte for byte, and what the updater's parser makes of them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/machine_codec.h"
#include "protocol/reply_parser.h"

namespace varnholt {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<std::uint8_t> encoded;
  std::vector<std::uint8_t> wire;  // as the machine sends it
  std::uint32_t code;
  std::string text;
};

inline void PrintTo(const ReplyCase& row, std::ostream* os) { *os << row.name; }

class MachineReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(MachineReplyTest, IsWrittenWithItsChecksumAndParsesBack) {
  const ReplyCase& c = GetParam();
  EXPECT_EQ(c.encoded, c.wire);

  ReplyRecord record;
  ParseReply(record, c.encoded.data(), c.encoded.size());
  ASSERT_TRUE(record.IsComplete());
  EXPECT_EQ(record.code, c.code);
  EXPECT_EQ(record.MessageText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MachineReplyTest,
    ::testing::Values(
        ReplyCase{"ack", EncodeReply(REPLY_ACK), {0x33, 0xBB, 0x00, 0x80, 0x00, 0x00, 0x80}, REPLY_ACK, ""},
        ReplyCase{"done", EncodeReply(REPLY_DONE), {0x33, 0xBB, 0x00, 0x84, 0x00, 0x00, 0x84}, REPLY_DONE, ""},
        // 0x83 + 0x03 + 'H' + 'i' + 0 = 0x137: only the low byte goes out.
        ReplyCase{"message_with_its_nul",
                  EncodeMessageReply("Hi"),
                  {0x33, 0xBB, 0x00, 0x83, 0x00, 0x03, 'H', 'i', 0x00, 0x37},
                  REPLY_MESSAGE,
                  "Hi"},
        // A code above 0xFF keeps both bytes, most significant first.
        ReplyCase{"two_byte_code", EncodeReply(0x0182), {0x33, 0xBB, 0x01, 0x82, 0x00, 0x00, 0x83}, 0x0182, ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt
