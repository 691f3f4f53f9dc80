// A recording played back as a machine: the recorded replies after the
// recorded delays, silences, stalls and unplugs, and the first frame that
// differs named with its pack and byte.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "emulation/recording_player.h"
#include "protocol/command_frame.h"
#include "recording/gzip.h"
#include "support/scripted_link.h"
#include "recording_script.h"

namespace varnholt::emulation {
namespace {

using recording::Event;
using recording::EventKind;
using recording::Recording;
using namespace std::chrono_literals;

// A whole update: each frame acknowledged in 2 ms, the end frame after a
// 20 ms read that brought nothing, then a message and DONE.
Recording WholeUpdate(const std::vector<std::uint8_t>& image) {
  // The script's clock gives Open and each Send 1 ms, and a read the time passed to it. So the end
  // frame's replies are complete 1 + 20 + 2 = 23 ms after its send began, then 5 and 7 ms later;
  // the tests below count on these sums.
  Script s(image);
  s.Open("1-2");
  for (const auto& frame : UpdateFrames(image)) {
    s.Send(frame);
    // Only the end frame gets the empty read. It must lengthen the delay of the reply after it,
    // not turn up as a reply of its own.
    if (frame[3] == (CMD_END >> 8)) s.Receive({}, 20);
    s.Receive(test::AckReply(), 2);
  }
  s.Receive(test::MessageReply("Erasing"), 5).Receive(test::DoneReply(), 7);
  return s.recording();
}

// A refused recording is reported as a non-fatal failure and comes back as a null player, which
// ASSERT_TRUE(player) in a test turns into a stop before the first Respond.
std::shared_ptr<RecordingPlayer> Player(const Recording& recording, ReplayOptions options = {}) {
  RecordingPlayer::Loaded loaded = RecordingPlayer::Load(recording, std::move(options));
  EXPECT_EQ(loaded.error, "");
  return loaded.player;
}

TEST(RecordingPlayerTest, AnswersTheSameFramesAsRecordedAfterTheRecordedDelays) {
  const std::vector<std::uint8_t> image = Pattern(1);
  const auto player = Player(WholeUpdate(image));
  ASSERT_TRUE(player);
  EXPECT_EQ(player->Machine().serial, "A1");
  const auto frames = UpdateFrames(image);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameResponse r = player->Respond(i, frames[i]);
    ASSERT_GE(r.replies.size(), 1u) << i;
    EXPECT_EQ(r.replies[0].bytes, test::AckReply()) << i;
    // From the frame's send (1 ms) to the end of the read that brought the reply.
    EXPECT_EQ(r.replies[0].delay, i + 1 == frames.size() ? 23ms : 3ms) << i;
    EXPECT_FALSE(r.unplug || r.stall);
  }
}

TEST(RecordingPlayerTest, TheEndFrameBringsTheMachinesMessagesAndDone) {
  const std::vector<std::uint8_t> image = Pattern(1);
  const auto player = Player(WholeUpdate(image));
  const auto frames = UpdateFrames(image);
  FrameResponse last;
  // The frames before the end frame are played only to reach it. Its delays all count from its own
  // send, not from the reply before: 23 + 5 = 28 ms, then 28 + 7 = 35 ms.
  for (std::size_t i = 0; i < frames.size(); ++i) last = player->Respond(i, frames[i]);
  ASSERT_EQ(last.replies.size(), 3u);
  EXPECT_EQ(last.replies[1].bytes, test::MessageReply("Erasing"));
  EXPECT_EQ(last.replies[1].delay, 28ms);
  EXPECT_EQ(last.replies[2].bytes, test::DoneReply());
  EXPECT_EQ(last.replies[2].delay, 35ms);
  EXPECT_TRUE(player->Same());
  EXPECT_EQ(player->Verdict(), "the program talked as recorded: 5 frames");
}

TEST(RecordingPlayerTest, SpeedScalesTheDelays) {
  const std::vector<std::uint8_t> image = Pattern(1);
  // The recorded delay is divided by the speed: 1 ms of sending and 2 ms of reading make 3 ms,
  // which at 3.0 becomes 1 ms.
  const auto player = Player(WholeUpdate(image), ReplayOptions{3.0, std::nullopt});
  const FrameResponse r = player->Respond(0, UpdateFrames(image)[0]);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].delay, 1ms);
}

// One recorded fault and the answer expected to the frame that shows it. An unplug on arrival is a
// flag of the response; a later one is a flag of its last reply, so that what came before it can
// still be read.
struct FaultCase {
  const char* name;
  std::function<Recording(const std::vector<std::uint8_t>&)> recording;
  std::size_t frame;       // the frame that shows it
  std::size_t replies;     // the replies to it
  bool unplug;             // gone as it arrives
  bool unplugAfterLast;    // gone once its last reply is read
  bool stall;
};
// GoogleTest finds this through the argument's namespace and prints the row by its name instead of
// as raw bytes.
inline void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.name; }

class RecordedFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecordedFaultTest, IsPlayedAsItHappened) {
  const FaultCase& c = GetParam();
  const std::vector<std::uint8_t> image = Pattern(1);
  const auto player = Player(c.recording(image));
  ASSERT_TRUE(player);
  const auto frames = UpdateFrames(image);
  FrameResponse r;
  // The player follows the recording in order, so the frames before the faulty one are played too;
  // r ends up with the answer to frame c.frame alone.
  for (std::size_t i = 0; i <= c.frame; ++i) r = player->Respond(i, frames[i]);
  EXPECT_EQ(r.replies.size(), c.replies);
  EXPECT_EQ(r.unplug, c.unplug);
  // back() on an empty list is undefined, so emptiness is tested first; a response without replies
  // counts as no unplug after the last.
  EXPECT_EQ(!r.replies.empty() && r.replies.back().unplugAfter, c.unplugAfterLast);
  EXPECT_EQ(r.stall, c.stall);
  EXPECT_FALSE(player->FirstDivergence());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecordedFaultTest,
    ::testing::Values(
        FaultCase{"silent_from_pack_1", [](const auto& image) {
                    // f[0] is the connect frame, so f[2] carries pack 1. A hundred empty reads of
                    // 20 ms, recorded as timeouts, are two seconds of silence: no reply, but
                    // neither a stall nor an unplug.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive(test::AckReply(), 2).Send(f[2]);
                    for (int i = 0; i < 100; ++i) s.Receive({}, 20);
                    return s.recording();
                  }, 2, 0, false, false, false},
        FaultCase{"stalled_reply_endpoint", [](const auto& image) {
                    // No "no device" follows the Io error before the recording ends, so it is
                    // taken as a halted endpoint and reported as a stall.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive({}, 1, LinkErrorKind::Io);
                    return s.recording();
                  }, 1, 0, false, false, true},
        FaultCase{"unplugged_after_a_message", [](const auto& image) {
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2");
                    for (const auto& frame : f) s.Send(frame).Receive(test::AckReply(), 2);
                    s.Receive(test::MessageReply("Erasing"), 5).Receive({}, 1, LinkErrorKind::NoDevice);
                    return s.recording();
                  }, 4, 2, false, true, false},
        // As the real kernel ends the reads in flight at an unplug: protocol
        // errors first, "no device" after. Not a halted endpoint: the end
        // frame still has its ACK and message.
        FaultCase{"unplugged_during_a_read_after_a_message", [](const auto& image) {
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2");
                    for (const auto& frame : f) s.Send(frame).Receive(test::AckReply(), 2);
                    s.Receive(test::MessageReply("Erasing"), 5).Receive({}, 33, LinkErrorKind::Io);
                    s.Receive({}, 32, LinkErrorKind::Io).Receive({}, 1, LinkErrorKind::NoDevice);
                    return s.recording();
                  }, 4, 2, false, true, false},
        // The "no device" that tells an unplug from a halt may come long after the error.
        FaultCase{"unplugged_long_after_a_read_error", [](const auto& image) {
                    // Frame 1 brought no bytes, yet one reply is expected: an entry in replies has
                    // to carry the unplug, because the response's own flag means gone as the frame
                    // arrives.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive({}, 1, LinkErrorKind::Io);
                    for (int i = 0; i < 5000; ++i) s.Receive({}, 1, LinkErrorKind::Timeout);
                    s.Receive({}, 1, LinkErrorKind::NoDevice);
                    return s.recording();
                  }, 1, 1, false, true, false},
        FaultCase{"halted_when_another_machine_is_opened_before_any_unplug", [](const auto& image) {
                    // The same errors as in the row above, but 1-3 is opened before the "no
                    // device", which then says nothing about the machine at 1-2. Its Io error
                    // stays a stall.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive({}, 1, LinkErrorKind::Io);
                    for (int i = 0; i < 5000; ++i) s.Receive({}, 1, LinkErrorKind::Timeout);
                    s.Open("1-3").Receive({}, 1, LinkErrorKind::NoDevice);
                    return s.recording();
                  }, 1, 0, false, false, true},
        FaultCase{"unplugged_as_a_frame_went", [](const auto& image) {
                    // The send itself fails, so there is no read to hang the unplug on: the
                    // response's own flag is set and replies stay empty.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1], LinkErrorKind::NoDevice);
                    return s.recording();
                  }, 1, 0, true, false, false},
        FaultCase{"only_the_machine_that_took_it", [](const auto& image) {
                    // The script's header names the machine at 1-2, so the exchange with 1-1 is
                    // passed over. Frame 0 is the send after the second Open and gets the retry
                    // reply; counted from the first Open it would get silence.
                    Script s(image);
                    const auto f = UpdateFrames(image);
                    s.Open("1-1").Send(f[0]);
                    for (int i = 0; i < 100; ++i) s.Receive({}, 20);
                    s.Open("1-2").Send(f[0]).Receive(test::RetryReply(), 2);
                    return s.recording();
                  }, 0, 1, false, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// One way to depart from the recording: frame is the index of the first frame that differs, and
// says a piece of the expected message. With the image, the player can compare byte by byte the
// packs that the recording holds only by reference.
struct DivergenceCase {
  const char* name;
  std::function<std::vector<std::vector<std::uint8_t>>()> sent;  // what the new build sends
  bool withImage;
  std::size_t frame;
  const char* says;
};
inline void PrintTo(const DivergenceCase& row, std::ostream* os) { *os << row.name; }

class DivergenceTest : public ::testing::TestWithParam<DivergenceCase> {};

std::vector<std::vector<std::uint8_t>> WithImageByte500Changed() {
  // Byte 500 is byte 4 of pack 1 (500 - 496) and byte 10 of frame 2, whose payload starts at byte
  // 6. Its value is the low byte of 500 * 7 + 1 = 3501, which is ad; with the lowest bit flipped
  // it is ac.
  std::vector<std::uint8_t> image = Pattern(1);
  image[500] ^= 0x01;
  return UpdateFrames(image);
}

TEST_P(DivergenceTest, NamesTheFrameThePackAndTheByteAndFallsSilent) {
  const DivergenceCase& c = GetParam();
  const std::vector<std::uint8_t> image = Pattern(1);
  ReplayOptions options;
  if (c.withImage) options.image = image;
  const auto player = Player(WholeUpdate(image), options);
  ASSERT_TRUE(player);
  const auto sent = c.sent();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const FrameResponse r = player->Respond(i, sent[i]);
    // Once a frame has differed there are no more replies, even to later frames that match the
    // recording again.
    EXPECT_EQ(r.replies.empty(), i >= c.frame) << "frame " << i << ": silent from the first that differs";
  }
  const std::optional<Divergence> d = player->FirstDivergence();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame, c.frame);
  EXPECT_NE(d->message.find(c.says), std::string::npos) << d->message;
  EXPECT_FALSE(player->Same());
  EXPECT_NE(player->Verdict().find(c.says), std::string::npos) << player->Verdict();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, DivergenceTest,
    ::testing::Values(
        DivergenceCase{"one_image_byte_with_the_image", WithImageByte500Changed, true, 2,
                       "frame 2 (pack 1) differs at byte 10 (image offset 500): expected 91 98 9f a6 [ad] b4 bb c2 c9, "
                       "received 91 98 9f a6 [ac] b4 bb c2 c9"},
        DivergenceCase{"one_image_byte_without_it", WithImageByte500Changed, false, 2,
                       "frame 2 (pack 1) differs from the recorded one (CRC-32 "},
        DivergenceCase{"another_connect_frame", [] {
                         // The connect frame is recorded whole, not by reference, so the byte can
                         // be named; it carries no pack, and the message names none.
                         auto frames = UpdateFrames(Pattern(1));
                         frames[0][8] = 'X';
                         return frames;
                       }, true, 0, "frame 0 differs at byte 8: expected "},
        DivergenceCase{"a_frame_more", [] {
                         // The recorded frames have indexes 0 to 4, so a second end frame is frame
                         // 5, with nothing to be compared with.
                         auto frames = UpdateFrames(Pattern(1));
                         frames.push_back(Bytes(MakeEndFrame()));
                         return frames;
                       }, true, 5, "frame 5 was not in the recording, which ends after 5 frames"}),
    [](const auto& row) { return std::string(row.param.name); });

// A delay of 9.3e15 us overflowed the clock and was answered at once; it is
// waited as the longest wait instead, and the same holds for times that
// would overflow when added up.
TEST(RecordingPlayerTest, ADelayBeyondAnyMachinesIsWaitedAsTheLongestWaitNeverAsNow) {
  const std::vector<std::uint8_t> image = Pattern(1);
  // The first value is 9.3e18 ns, above the 9.22e18 or so that a signed 64-bit count holds. The
  // second wraps an unsigned 64-bit count as soon as 2 or more is added.
  for (const std::uint64_t tookUs : {std::uint64_t{9'300'000'000'000'000}, UINT64_MAX - 1}) {
    Recording r = WholeUpdate(image);
    // The first reply's read, which ends the recording's first exchange.
    for (Event& e : r.events) {
      if (e.kind == EventKind::Receive) {
        e.tookUs = tookUs;
        break;
      }
    }
    // Later lines must not go back in time.
    const std::uint64_t late = r.events[2].atUs + std::min<std::uint64_t>(tookUs, UINT64_MAX / 2);
    // late starts from events[2], the read just lengthened, which follows the Open and the first
    // Send. Its cap at half of UINT64_MAX keeps late + i from wrapping to a time before the
    // earlier events.
    for (std::size_t i = 3; i < r.events.size(); ++i) r.events[i].atUs = late + i;
    // A speed of 0.001 makes the delay a thousand times longer, so the scaling is tried for
    // overflow as well as the sum.
    const auto player = Player(r, ReplayOptions{0.001, std::nullopt});
    ASSERT_TRUE(player);
    const FrameResponse first = player->Respond(0, UpdateFrames(image)[0]);
    ASSERT_EQ(first.replies.size(), 1u);
    EXPECT_EQ(first.replies[0].delay, LONGEST_REPLY_DELAY) << tookUs;
    const auto now = std::chrono::steady_clock::now();
    // A sum that overflowed would lie in the past; the longest wait must still be ahead when added
    // to the steady clock.
    EXPECT_GT(now + first.replies[0].delay, now + std::chrono::hours(23));
  }
}

TEST(RecordingPlayerTest, RefusesAFrameWithMoreRepliesThanAnyMachineSends) {
  const std::vector<std::uint8_t> image = Pattern(1);
  Script s(image);
  s.Open("1-2").Send(UpdateFrames(image)[0]);
  // The loop includes the limit itself, so one reply too many is recorded, 4097 for a limit of
  // 4096. Load refuses it before any frame is played.
  for (std::size_t i = 0; i <= MAX_REPLIES_PER_FRAME; ++i) s.Receive(test::AckReply(), 1);
  const RecordingPlayer::Loaded loaded = RecordingPlayer::Load(s.recording(), {});
  EXPECT_FALSE(loaded.player);
  EXPECT_EQ(loaded.error, "a frame has more than 4096 replies recorded, far beyond any machine's");
}

TEST(RecordingPlayerTest, PlaysALongRecordingFrameByFrame) {
  // Many exchanges, read from the recording as the frames come.
  const std::vector<std::uint8_t> image = Pattern(1);
  const auto frames = UpdateFrames(image);
  Script s(image);
  s.Open("1-2");
  constexpr std::size_t ROUNDS = 2000;
  for (std::size_t round = 0; round < ROUNDS; ++round) {
    // Sending, the empty read and the reply's read make 1 + 20 + 2 = 23 ms. The replies alternate
    // so that a player one exchange off would give the wrong one.
    s.Send(frames[0]).Receive({}, 20).Receive(round % 2 == 0 ? test::AckReply() : test::RetryReply(), 2);
  }
  const auto player = Player(s.recording());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->RecordedFrames(), ROUNDS);
  for (std::size_t i = 0; i < ROUNDS; ++i) {
    const FrameResponse r = player->Respond(i, frames[0]);
    ASSERT_EQ(r.replies.size(), 1u) << i;
    EXPECT_EQ(r.replies[0].bytes, i % 2 == 0 ? test::AckReply() : test::RetryReply()) << i;
    EXPECT_EQ(r.replies[0].delay, 23ms) << i;
  }
  // Asked before the extra frame below, which is itself a difference and changes the verdict.
  EXPECT_TRUE(player->Same());
  EXPECT_EQ(player->Respond(ROUNDS, frames[0]).replies.size(), 0u);
  EXPECT_EQ(player->Verdict(), "the program talked differently: frame 2000 was not in the recording, which ends after 2000 frames");
}

TEST(RecordingPlayerTest, RefusesAnImageThatIsNotTheRecordedOne) {
  std::vector<std::uint8_t> other = Pattern(1);
  // Byte 999 is the last of pack 2, which starts at 992. The recording has only a CRC-32 of that
  // pack's frame, which is enough for Load to refuse the image.
  other[999] ^= 0xFF;
  const RecordingPlayer::Loaded loaded = RecordingPlayer::Load(WholeUpdate(Pattern(1)), ReplayOptions{1.0, other});
  EXPECT_FALSE(loaded.player);
  EXPECT_EQ(loaded.error, "the image given is not the recorded one: pack 2 differs");
}

}  // namespace
}  // namespace varnholt::emulation
