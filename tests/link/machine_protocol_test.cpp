// The emulated machine's answers to scripted conversations, without USB.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <set>
#include <vector>

#include "emulator/machine/machine_protocol.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace varnholt {
namespace {

using emulator::FrameResponse;
using emulator::MachineBehaviour;
using emulator::MachineProtocol;
using Codes = std::vector<std::uint32_t>;

// The chunks differ in length and content, so a lost, repeated or swapped one changes the joined
// image: A then B gives 1 2 3 4 5, while A taken twice would give 1 2 3 1 2 3 4 5.
const std::vector<std::uint8_t> CHUNK_A{1, 2, 3};
const std::vector<std::uint8_t> CHUNK_B{4, 5};

CommandFrame Data(const std::vector<std::uint8_t>& chunk) { return MakeDataFrame(chunk.data(), chunk.size()); }

ReplyRecord Parse(const std::vector<std::uint8_t>& bytes) {
  ReplyRecord record;
  ParseReply(record, bytes.data(), bytes.size());
  return record;
}

// The codes of the replies to one frame, read back with the updater's own parser.
Codes CodesOf(const FrameResponse& response) {
  // A reply that does not parse still takes its place in the list, as 0xFFFFFFFF, so the
  // comparison fails at the right position instead of seeing a shorter list.
  Codes codes;
  for (const auto& reply : response.replies) {
    const ReplyRecord record = Parse(reply.bytes);
    codes.push_back(record.IsComplete() ? record.code : 0xFFFFFFFFu);
  }
  return codes;
}

// One scripted conversation with one machine: replies must have an entry for each frame, with an
// empty list where the machine is to stay silent, and image is what it should hold at the end.
struct ScriptCase {
  const char* name;
  MachineBehaviour behaviour;
  std::vector<CommandFrame> frames;
  std::vector<Codes> replies;  // per frame
  std::vector<std::uint8_t> image;
};

inline void PrintTo(const ScriptCase& row, std::ostream* os) { *os << row.name; }

// Starts from the default behaviour and lets the edit change what the row is about. The parameter
// is a function pointer, so the lambdas cannot capture.
MachineBehaviour With(void (*edit)(MachineBehaviour&)) {
  MachineBehaviour b;
  edit(b);
  return b;
}

// The full answer to an end frame under the default behaviour: its ACK, one message for each of
// the three default texts, then DONE.
const Codes FINISH{REPLY_ACK, REPLY_MESSAGE, REPLY_MESSAGE, REPLY_MESSAGE, REPLY_DONE};

class MachineScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MachineScriptTest, AnswersAndReassemblesAsScripted) {
  const ScriptCase& c = GetParam();
  // One machine serves the whole script, because the behaviours name frames by their index since
  // the machine began, counted from 0.
  MachineProtocol machine(c.behaviour);
  // Must be fatal: the loop below indexes replies by the frame number.
  ASSERT_EQ(c.frames.size(), c.replies.size());
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const FrameResponse response = machine.OnFrame(c.frames[i]);
    // The index moves on for unanswered and refused frames too, so a repeated chunk has a new
    // index.
    EXPECT_EQ(response.index, i);
    EXPECT_EQ(CodesOf(response), c.replies[i]) << "frame " << i;
  }
  EXPECT_EQ(machine.Image(), c.image);
  // The record holds the frames as they came in, also those answered with RETRY or not at all,
  // whereas the image holds just the acknowledged data.
  ASSERT_EQ(machine.Frames().size(), c.frames.size());
  for (std::size_t i = 0; i < c.frames.size(); ++i)
    EXPECT_EQ(machine.Frames()[i], emulator::RecordedFrame(c.frames[i].begin(), c.frames[i].end()));
}

std::vector<std::uint8_t> Join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In retry_is_not_taken the first CHUNK_A is frame 1 and gets RETRY, so its bytes stay out of the
// image; the same chunk sent again is frame 2 and is taken once. An unexpected code counts as a
// refusal in the same way: frame 2 is answered 0x82 and CHUNK_B is missing from the image. With
// silence from frame 2 on, CHUNK_B is likewise left out.
INSTANTIATE_TEST_SUITE_P(
    Scripts, MachineScriptTest,
    ::testing::Values(
        ScriptCase{"plain_update",
                   {},
                   {MakeConnectFrame(), Data(CHUNK_A), Data(CHUNK_B), MakeEndFrame()},
                   {{REPLY_ACK}, {REPLY_ACK}, {REPLY_ACK}, FINISH},
                   Join(CHUNK_A, CHUNK_B)},
        ScriptCase{"retry_is_not_taken",
                   With([](MachineBehaviour& b) { b.retryFrames = {1}; }),
                   {MakeConnectFrame(), Data(CHUNK_A), Data(CHUNK_A), Data(CHUNK_B), MakeEndFrame()},
                   {{REPLY_ACK}, {REPLY_RETRY}, {REPLY_ACK}, {REPLY_ACK}, FINISH},
                   Join(CHUNK_A, CHUNK_B)},
        ScriptCase{"unexpected_code_is_not_taken",
                   With([](MachineBehaviour& b) { b.unexpectedCodes = {{2, 0x82}}; }),
                   {MakeConnectFrame(), Data(CHUNK_A), Data(CHUNK_B)},
                   {{REPLY_ACK}, {REPLY_ACK}, {0x82}},
                   CHUNK_A},
        ScriptCase{"silence_from_a_frame_on",
                   With([](MachineBehaviour& b) { b.silentFromFrame = 2; }),
                   {MakeConnectFrame(), Data(CHUNK_A), Data(CHUNK_B), MakeEndFrame()},
                   {{REPLY_ACK}, {REPLY_ACK}, {}, {}},
                   CHUNK_A},
        ScriptCase{"garbage_does_not_hide_the_reply",
                   With([](MachineBehaviour& b) { b.garbage = {0x00, 0x33, 0x12}; }),
                   {MakeConnectFrame(), Data(CHUNK_A)},
                   {{REPLY_ACK}, {REPLY_ACK}},
                   CHUNK_A},
        ScriptCase{"messages_without_done",
                   With([](MachineBehaviour& b) {
                     // Replaces the three default texts, so two messages follow the ACK; without
                     // DONE the list ends there.
                     b.finishMessages = {"Erasing", "Writing"};
                     b.doneAfterMessages = false;
                   }),
                   {MakeConnectFrame(), MakeEndFrame()},
                   {{REPLY_ACK}, {REPLY_ACK, REPLY_MESSAGE, REPLY_MESSAGE}},
                   {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MachineProtocolTest, AStallTakesTheFrameButAnswersNothingFromThenOn) {
  MachineBehaviour behaviour;
  // Index 1 is the second frame, so the connect before it must pass without a stall.
  behaviour.stallAtFrame = 1;
  MachineProtocol machine{behaviour};
  EXPECT_FALSE(machine.OnFrame(MakeConnectFrame()).stall);
  const FrameResponse stalled = machine.OnFrame(Data(CHUNK_A));
  EXPECT_TRUE(stalled.stall);
  EXPECT_TRUE(stalled.replies.empty());
  EXPECT_TRUE(machine.Image().empty()) << "a frame that got no ACK is not taken";
}

// Drawn latencies stay in the range and do vary, so that a run covers it.
TEST(MachineProtocolTest, RandomLatenciesStayInTheirRangeAndVary) {
  // No connect is sent in this test; a data frame gets its single reply all the same.
  MachineBehaviour behaviour;
  behaviour.replyLatency = std::chrono::milliseconds(15);
  // Setting a maximum above replyLatency makes the machine draw each delay; both ends belong to
  // the range, which gives 11 whole values from 15 to 25.
  behaviour.replyLatencyMax = std::chrono::milliseconds(25);
  MachineProtocol machine{behaviour};
  std::set<long> seen;
  for (int i = 0; i < 200; ++i) {
    const FrameResponse r = machine.OnFrame(Data(CHUNK_A));
    ASSERT_EQ(r.replies.size(), 1u);
    const long ms = static_cast<long>(r.replies[0].delay.count());
    EXPECT_GE(ms, 15);
    EXPECT_LE(ms, 25);
    seen.insert(ms);
  }
  // At least six of the 11 possible values must turn up in 200 draws, which leaves ample room for
  // chance while still catching a fixed delay.
  EXPECT_GT(seen.size(), 5u);
}

TEST(MachineProtocolTest, AFrameItCannotReadGetsNoAnswerButIsRecorded) {
  MachineProtocol machine{MachineBehaviour{}};
  CommandFrame corrupt = Data(CHUNK_A);
  // The payload starts at byte 6, so for three data bytes the checksum is at index 9. Flipping all
  // its bits makes it wrong whatever value it had.
  corrupt[6 + CHUNK_A.size()] ^= 0xFF;  // the checksum
  CommandFrame badTag = MakeConnectFrame();
  badTag[6] = 'X';
  // Far shorter than a full command frame, so the length alone makes it unreadable.
  const std::vector<std::uint8_t> shortFrame(100, 0xCC);

  EXPECT_TRUE(machine.OnFrame(corrupt).replies.empty());
  EXPECT_TRUE(machine.OnFrame(badTag).replies.empty());
  EXPECT_TRUE(machine.OnFrame(shortFrame).replies.empty());
  EXPECT_EQ(machine.MalformedFrames(), 3u);
  // Unreadable frames are counted as malformed and still kept in the record, so both figures are
  // 3.
  EXPECT_EQ(machine.Frames().size(), 3u);
  EXPECT_TRUE(machine.Image().empty());
}

TEST(MachineProtocolTest, TheGarbageGoesOnlyBeforeTheChosenReplies) {
  MachineBehaviour b;
  b.garbage = {0x00, 0x12};
  // Limits the garbage to the reply to frame 1; the reply to frame 0 must begin with the magic
  // itself.
  b.garbageFrames = {1};
  MachineProtocol machine(b);
  EXPECT_EQ(machine.OnFrame(MakeConnectFrame()).replies[0].bytes[0], REPLY_MAGIC_0);
  const std::vector<std::uint8_t> second = machine.OnFrame(Data(CHUNK_A)).replies[0].bytes;
  // Fatal, since the range built below reaches four bytes into the reply.
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x12, REPLY_MAGIC_0, REPLY_MAGIC_1}));
}

TEST(MachineProtocolTest, TheMessagesCarryTheirTextsAndAreSpacedInTime) {
  MachineBehaviour b;
  // With no maximum set the latency is fixed, so the delays can be compared exactly.
  b.replyLatency = std::chrono::milliseconds(30);
  b.messageInterval = std::chrono::milliseconds(10);
  b.finishMessages = {"Erasing", "Verifying"};
  MachineProtocol machine(b);
  const FrameResponse response = machine.OnFrame(MakeEndFrame());
  ASSERT_EQ(response.replies.size(), 4u);
  EXPECT_EQ(Parse(response.replies[1].bytes).MessageText(), "Erasing");
  EXPECT_EQ(Parse(response.replies[2].bytes).MessageText(), "Verifying");
  std::vector<long> delays;
  for (const auto& r : response.replies) delays.push_back(static_cast<long>(r.delay.count()));
  // Delays count from one common start, not from the reply before: the ACK at 30, then 10 more for
  // each message and for DONE, which gives 40, 50 and 60.
  EXPECT_EQ(delays, (std::vector<long>{30, 40, 50, 60}));
}

TEST(MachineProtocolTest, TheUnplugFrameIsNotReceived) {
  MachineBehaviour b;
  b.unplugAtFrame = 1;
  MachineProtocol machine(b);
  EXPECT_FALSE(machine.OnFrame(MakeConnectFrame()).unplug);
  const FrameResponse response = machine.OnFrame(MakeEndFrame());
  EXPECT_TRUE(response.unplug);
  EXPECT_TRUE(response.replies.empty());
  // Unlike a frame met with silence, the one that triggers the unplug is not recorded; just the
  // connect remains.
  EXPECT_EQ(machine.Frames().size(), 1u);
}

// A machine that leaves once done goes with its DONE, and only then; without
// a DONE it has nothing to leave on.
TEST(MachineProtocolTest, UnplugWhenDoneRidesOnTheDoneReplyOnly) {
  MachineBehaviour b;
  b.unplugWhenDone = true;
  MachineProtocol machine(b);
  // Uses at() so that a missing reply throws instead of reading past the end.
  EXPECT_FALSE(machine.OnFrame(MakeConnectFrame()).replies.at(0).unplugAfter);
  const FrameResponse end = machine.OnFrame(MakeEndFrame());
  EXPECT_EQ(CodesOf(end), FINISH);
  std::vector<bool> unplugs;
  for (const auto& r : end.replies) unplugs.push_back(r.unplugAfter);
  EXPECT_EQ(unplugs, (std::vector<bool>{false, false, false, false, true}));
  // The two flags differ: unplug means the machine left instead of answering the frame,
  // unplugAfter that it leaves once that reply is out.
  EXPECT_FALSE(end.unplug);

  // The first machine has been built already; the changed behaviour is for the second one.
  b.doneAfterMessages = false;
  MachineProtocol noDone(b);
  for (const auto& r : noDone.OnFrame(MakeEndFrame()).replies) EXPECT_FALSE(r.unplugAfter);
}

}  // namespace
}  // namespace varnholt
