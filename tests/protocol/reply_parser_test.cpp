// The reply parser over the byte sequences that matter.
#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <span>
#include <vector>

#include "link/device_link.h"
#include "protocol/reply_parser.h"

namespace varnholt {
namespace {

// Runs fixed byte sequences through ParseReply and looks at whether the record came out complete,
// with which code and which text. A frame is found by its 0x33 0xBB mark, carries code and length
// with the high byte first, and counts as complete once one more byte follows the payload. The
// parameterized cases use a fresh record each; the tests after them reuse one record to show what
// carries over between calls. The last test goes through ReadReply and a fake link, to watch the
// receive buffer itself.
struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool complete;
  std::uint32_t code;
  std::optional<std::string> text;  // checked for complete MESSAGE replies
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

// Builds a message frame around a repeating alphabet. The length goes out high byte first, so 300
// becomes 0x01 0x2C. The byte added at the end is needed for completeness, but it is not the sum
// of the frame, as these cases do not expect the parser to verify it.
std::vector<std::uint8_t> LongMessage(std::size_t payload) {
  std::vector<std::uint8_t> v = {0x33, 0xBB, 0x00, 0x83, static_cast<std::uint8_t>(payload >> 8),
                                 static_cast<std::uint8_t>(payload & 0xFF)};
  for (std::size_t i = 0; i < payload; ++i) v.push_back(static_cast<std::uint8_t>('a' + i % 26));
  v.push_back(0x5A);  // trailing byte
  return v;
}

// Produces the same letters as LongMessage. Asking for 128 of them gives the expected text of the
// 300-byte case as well, because the parser keeps just the first 128 payload bytes and still
// completes the reply.
std::string Alphabet(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class ParseReplyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseReplyTest, Outcome) {
  const auto& c = GetParam();
  ReplyRecord r;
  ParseReply(r, c.bytes.data(), c.bytes.size());
  ASSERT_EQ(r.IsComplete(), c.complete);
  // An incomplete record has no meaningful code or text, so the zeros in those rows are
  // placeholders and are not compared.
  if (!c.complete) return;
  EXPECT_EQ(r.code, c.code);
  if (c.text) {
    EXPECT_EQ(r.MessageText(), *c.text);
  }
}

// In runOf33BeforeBB a repeated 0x33 must still count as a possible start, or the mark would be
// missed. In messageWithNul the length is 5 but the fifth byte is zero, so the text stops at
// "Eras". The ack row ends in 0x99 although its bytes sum to 0x80, and is complete all the same.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseReplyTest,
    ::testing::Values(
        ParseCase{"ack", {0x33, 0xBB, 0x00, 0x80, 0x00, 0x00, 0x99}, true, REPLY_ACK, {}},
        ParseCase{"ackWithoutTrailingByte", {0x33, 0xBB, 0x00, 0x80, 0x00, 0x00}, false, 0, {}},
        ParseCase{"runOf33BeforeBB", {0x33, 0x33, 0x33, 0xBB, 0x00, 0x81, 0x00, 0x00, 0x01}, true, REPLY_RETRY, {}},
        ParseCase{"noiseBefore", {0x00, 0x00, 0x33, 0xBB, 0x00, 0x84, 0x00, 0x00, 0x00}, true, REPLY_DONE, {}},
        ParseCase{"falseStart", {0x33, 0x12, 0x33, 0xBB, 0x00, 0x80, 0x00, 0x00, 0x00}, true, REPLY_ACK, {}},
        ParseCase{"messageWithNul",
                  {0x33, 0xBB, 0x00, 0x83, 0x00, 0x05, 0x45, 0x72, 0x61, 0x73, 0x00, 0x77}, true, REPLY_MESSAGE,
                  std::string("Eras")},
        ParseCase{"messageCutOff", {0x33, 0xBB, 0x00, 0x83, 0x00, 0x05, 0x45, 0x72}, false, 0, {}},
        ParseCase{"wideCode", {0x33, 0xBB, 0x12, 0x34, 0x00, 0x00, 0x00}, true, 0x1234, {}},
        ParseCase{"nothing", {}, false, 0, {}},
        ParseCase{"noise", {0x01, 0x02, 0xBB, 0x33}, false, 0, {}},
        ParseCase{"payloadOf128", LongMessage(128), true, REPLY_MESSAGE, Alphabet(128)},
        ParseCase{"payloadBeyondArea", LongMessage(300), true, REPLY_MESSAGE, Alphabet(128)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ParseReply, OnlyTheFirstOfTwoFramesIsTaken) {
  // The eighth byte is the first frame's trailing byte; the second mark starts right after it and
  // must not replace the code or text already taken.
  const std::vector<std::uint8_t> two = {0x33, 0xBB, 0x00, 0x83, 0x00, 0x01, 'A', 0x00,
                                         0x33, 0xBB, 0x00, 0x84, 0x00, 0x00, 0x00};
  ReplyRecord r;
  ParseReply(r, two.data(), two.size());
  ASSERT_TRUE(r.IsComplete());
  EXPECT_EQ(r.code, REPLY_MESSAGE);
  EXPECT_EQ(r.MessageText(), "A");
}

TEST(ParseReply, ShortMessageIgnoresLeftoversOfALongerOne) {
  ReplyRecord r;
  const std::vector<std::uint8_t> first = {0x33, 0xBB, 0x00, 0x83, 0x00, 0x05, 'V', 'e', 'r', 'i', 'f', 0x00};
  ParseReply(r, first.data(), first.size());
  ASSERT_EQ(r.MessageText(), "Verif");
  // The record still holds "Verif" from the first call. The new length of 2 has to bound the text,
  // otherwise the old letters would show behind "AB".
  const std::vector<std::uint8_t> second = {0x33, 0xBB, 0x00, 0x83, 0x00, 0x02, 0x41, 0x42, 0x00};
  ParseReply(r, second.data(), second.size());
  ASSERT_TRUE(r.IsComplete());
  EXPECT_EQ(r.MessageText(), "AB");
}

// A parse does not resume where the previous one stopped. The tail holds no mark of its own, so
// the two calls together do not make a reply even though their bytes would if joined.
TEST(ParseReply, SplitFrameNeverCompletes) {
  const std::vector<std::uint8_t> head = {0x33, 0xBB, 0x00, 0x80};
  const std::vector<std::uint8_t> tail = {0x00, 0x00, 0x00};
  ReplyRecord r;
  ParseReply(r, head.data(), head.size());
  EXPECT_FALSE(r.IsComplete());
  ParseReply(r, tail.data(), tail.size());
  EXPECT_FALSE(r.IsComplete());
}

// A link that delivers one fixed receive, to show what ReadReply does to the buffer.
class OneShotLink : public DeviceLink {
 public:
  explicit OneShotLink(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  std::uint8_t CountDevices() override { return 1; }
  bool OpenDevice(std::uint8_t) override { return true; }
  void ResetDevice() override {}
  bool IsDeviceOpen() const override { return true; }
  void CloseDevice() override {}
  std::string GetFriendlyName() const override { return {}; }
  std::string ProductName(std::uint8_t) override { return {}; }
  void TakeEndpoints() override {}
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE>) override {}
  // Copies just the scripted bytes and leaves the rest of the buffer as it was, which is what lets
  // the test see whether someone cleared it. The script must not be longer than LINK_FRAME_SIZE,
  // since the copy does not check.
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    std::copy(m_bytes.begin(), m_bytes.end(), buffer.begin());
    return m_bytes.size();
  }
  LinkError LastError() const override { return {}; }
  MachineIdentity OpenMachine() const override { return {}; }

 private:
  std::vector<std::uint8_t> m_bytes;
};

TEST(ReadReply, ClearsTheBufferBeforeEachReceive) {
  ReplyRecord r;
  // A non-zero pattern stands in for an old reply. The link writes seven bytes, so the zeros
  // expected from offset 7 on can come only from the clearing done in ReadReply.
  r.buffer.fill(0xAA);
  OneShotLink link({0x33, 0xBB, 0x00, 0x80, 0x00, 0x00, 0x00});
  ReadReply(r, link);
  ASSERT_TRUE(r.IsComplete());
  EXPECT_EQ(r.code, REPLY_ACK);
  EXPECT_TRUE(std::all_of(r.buffer.begin() + 7, r.buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace varnholt
