// Command frames byte for byte.
#include <gtest/gtest.h>

#include <ostream>

#include <numeric>
#include <vector>

#include "protocol/command_frame.h"

namespace varnholt {
namespace {

// Builds data, connect and end frames and compares them with bytes written out or summed in the
// tests themselves. The layout they hold is a two-byte mark, a two-byte command, a two-byte
// payload length with the high byte first, the payload, one checksum byte and filler up to the
// full frame size. Data frames of several lengths run through one parameterized test, and the
// single tests below pin the edges: no payload, the largest payload and the filler values.
struct DataFrameCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  std::uint8_t lengthHigh;
  std::uint8_t lengthLow;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const DataFrameCase& row, std::ostream* os) { *os << row.name; }

class DataFrameTest : public ::testing::TestWithParam<DataFrameCase> {};

TEST_P(DataFrameTest, HeaderPayloadChecksumAndFiller) {
  const auto& c = GetParam();
  const std::size_t n = c.payload.size();
  const CommandFrame f = MakeDataFrame(c.payload.data(), n);

  EXPECT_EQ(f[0], 0xCC);
  EXPECT_EQ(f[1], 0xDD);
  EXPECT_EQ(f[2], 0x00);
  EXPECT_EQ(f[3], 0x42);
  EXPECT_EQ(f[4], c.lengthHigh);
  EXPECT_EQ(f[5], c.lengthLow);
  EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), f.begin() + 6));

  // The sum is made here independently of FrameChecksum, over command, length and payload but not
  // the 0xCC 0xDD mark. For the byteFF row it is 0x42 + 0x00 + 0x01 + 0xFF = 0x142, which leaves
  // 0x42 in the frame.
  unsigned sum = 0x42u + c.lengthHigh + c.lengthLow;
  for (auto b : c.payload) sum += b;
  EXPECT_EQ(f[6 + n], static_cast<std::uint8_t>(sum & 0xFF)) << "checksum at offset " << 6 + n;
  for (std::size_t i = 7 + n; i < COMMAND_FRAME_SIZE; ++i) ASSERT_EQ(f[i], 0x00) << "filler at " << i;
}

std::vector<std::uint8_t> Ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a shifted or swapped payload byte shows
  // up in the comparison.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DataFrameTest,
    ::testing::Values(DataFrameCase{"empty", {}, 0x00, 0x00},
                      DataFrameCase{"n300", Ramp(300), 0x01, 0x2C},
                      DataFrameCase{"n496", Ramp(496), 0x01, 0xF0},
                      DataFrameCase{"byteFF", {0xFF}, 0x00, 0x01}),
    [](const auto& row) { return std::string(row.param.name); });

// A null pointer is accepted together with length 0, and the checksum then follows the header
// directly at offset 6.
TEST(CommandFrame, EmptyDataFrameIsSevenBytesThenFiller) {
  const CommandFrame f = MakeDataFrame(nullptr, 0);
  const std::uint8_t head[] = {0xCC, 0xDD, 0x00, 0x42, 0x00, 0x00, 0x42};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), f.begin()));
}

TEST(CommandFrame, SingleFFPayloadGivesChecksum42) {
  const std::uint8_t ff = 0xFF;
  EXPECT_EQ(MakeDataFrame(&ff, 1)[7], 0x42);
}

TEST(CommandFrame, FullDataFrameHasChecksumAt502AndNineFillerBytes) {
  const auto payload = Ramp(MAX_FRAME_PAYLOAD);
  CommandFrame f;
  f.fill(0xEE);  // BuildCommandFrame leaves the filler to the caller
  BuildCommandFrame(CMD_DATA, payload.data(), payload.size(), f);
  // With 496 payload bytes the checksum lands at 6 + 496 = 502. This line checks its place; its
  // value is checked independently by the n496 row above.
  EXPECT_EQ(f[502], FrameChecksum(f, 496));
  for (std::size_t i = 503; i < 512; ++i) EXPECT_EQ(f[i], 0xEE);
}

TEST(CommandFrame, ConnectFrameAllBytes) {
  const CommandFrame f = MakeConnectFrame();
  std::array<std::uint8_t, 512> expected;
  // The connect frame is filled with 0x11 where data and end frames use zeros, so the comparison
  // covers the filler too.
  expected.fill(0x11);
  const std::uint8_t head[] = {0xCC, 0xDD, 0x00, 0x40, 0x00, 0x08, 'M', 'Q', 'C', 'N', 'T', '0', '0', '1'};
  std::copy(std::begin(head), std::end(head), expected.begin());
  // The sum is 604, or 0x25C, so the byte sent is 0x5C.
  expected[14] = static_cast<std::uint8_t>((0x40 + 0x08 + 'M' + 'Q' + 'C' + 'N' + 'T' + '0' + '0' + '1') & 0xFF);
  EXPECT_EQ(f, expected);
}

TEST(CommandFrame, EndFrame) {
  const CommandFrame f = MakeEndFrame();
  const std::uint8_t head[] = {0xCC, 0xDD, 0x00, 0x44, 0x00, 0x00, 0x44};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), f.begin()));
  EXPECT_TRUE(std::all_of(f.begin() + 7, f.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace varnholt
