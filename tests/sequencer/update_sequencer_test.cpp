// The update sequencer driven tick by tick against a scripted machine and a recording view.
#include "sequencer/update_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "sequencer/operator_view.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt {
namespace {

using test::AckReply;
using test::DoneReply;
using test::MessageReply;
using test::OpenOutcome;
using test::RecordingView;
using test::ReplyFrame;
using test::RetryReply;
using test::ScriptedLink;
using test::ViewCallKind;

// Runs whole updates against fakes. Each test loads an image, adds machines to the scripted link,
// starts the sequencer, queues replies and then calls the tick by hand until the sequencer goes
// idle. What went out is read back from the link as frames, calls and counters, and what was
// reported is read back from the recording view. The parameterized tables hold one run per row,
// with exact expected frames, reads, progress positions and sentences, so a change to a wait
// limit, a rounding rule or the order of steps shows up as a failed row.
constexpr std::uint32_t REPLY_UNKNOWN = 0x99;

// Bytes that differ from chunk to chunk, so a frame's payload tells its offset.
std::vector<std::uint8_t> PatternImage(std::size_t length) {
  // The generator has a fixed seed and relies on unsigned wraparound, so equal lengths give equal
  // bytes on every run and a short image is a prefix of a longer one. Bits 16 to 23 are used
  // because the low bits of such a generator repeat after a short cycle, which would make chunks
  // look alike.
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

class SequencerTest : public ::testing::Test {
 protected:
  void LoadImage(std::size_t length) {
    // The bytes are kept here as well as loaded, because DescribeFrame searches them to find a
    // payload's offset. An ASSERT in a helper returns from the helper alone, so after a failed
    // load the test body still goes on.
    m_bytes = PatternImage(length);
    ASSERT_TRUE(image.LoadBytes(m_bytes.data(), m_bytes.size()).ok());
  }

  void AddDevices(std::size_t count) {
    // Names count from zero while the reported locations count from one: "Machine 0" is the
    // machine at 1-1.
    for (std::size_t i = 0; i < count; ++i) link.AddDevice("Machine " + std::to_string(i));
  }

  void Start() {
    // The count is taken from the link at this moment, so machines must be added before the call.
    // With none added the start is still accepted, and the first tick reports the failure.
    seq.SetDeviceCount(static_cast<std::uint32_t>(link.devices.size()));
    ASSERT_TRUE(seq.StartUpdate());
  }

  // Script tokens: A ack, R retry, D done, X an unknown code, M a message,
  // "." one silent receive, ".N" N silent receives.
  void Script(const std::string& script) {
    // Tokens are split at whitespace and queued in order, after whatever is already waiting. The
    // lone "." has to be tested before the ".N" form, because std::stoul throws on the empty text
    // that would be left after the dot.
    std::istringstream in(script);
    std::string token;
    while (in >> token) {
      if (token == "A") link.Queue(AckReply());
      else if (token == "R") link.Queue(RetryReply());
      else if (token == "D") link.Queue(DoneReply());
      else if (token == "X") link.Queue(ReplyFrame(REPLY_UNKNOWN));
      else if (token == "M") link.Queue(MessageReply("Erasing"));
      else if (token == ".") link.QueueSilence(1);
      else if (token[0] == '.') link.QueueSilence(std::stoul(token.substr(1)));
      else ADD_FAILURE() << "bad script token " << token;
    }
  }

  // For a machine that acks everything by default: the end frame's ACK, then DONE.
  void AckEndThenFinish() {
    // The hook queues both replies while the end frame is being sent, so they are there before the
    // finish phase reads. Without the DONE, a machine that acks by default would keep the result
    // phase waiting, since an ACK does not end it. Setting the hook replaces an earlier one.
    link.onSend = [this](const CommandFrame& frame) {
      if (frame == MakeEndFrame()) {
        link.Queue(AckReply());
        link.Queue(DoneReply());
      }
    };
  }

  int RunUntilIdle(int maxTicks = 100000) {
    int ticks = 0;
    // The cap turns an update that does not end into a test failure instead of a hang, which
    // matters because the result phase has no time limit of its own.
    while (seq.IsRunning() && ticks < maxTicks) {
      seq.RunUpdateTick();
      ++ticks;
    }
    EXPECT_FALSE(seq.IsRunning()) << "still running after " << maxTicks << " ticks";
    return ticks;
  }

  // "C" connect, "D<offset>+<n>" data, "D+0" an empty data frame, "E" end.
  std::string FrameSummary() const {
    std::string out;
    for (const CommandFrame& frame : link.frames) {
      if (!out.empty()) out += ' ';
      out += DescribeFrame(frame);
    }
    return out;
  }

  // Connect and end frames are recognised by comparing the whole frame, the rest by code. For
  // data, the byte at 6 + payload length must be the checksum, index 502 for a full 496-byte
  // chunk. The payload is then compared with the image at multiples of the chunk size, and the
  // first match names the offset. Bytes sent from an offset between chunks therefore come out as
  // "not from the image", or under the wrong offset if they happen to match. An empty payload
  // returns before the checksum is looked at.
  std::string DescribeFrame(const CommandFrame& frame) const {
    if (frame == MakeConnectFrame()) return "C";
    if (frame == MakeEndFrame()) return "E";
    if (test::FrameCode(frame) != (CMD_DATA >> 8)) return "?";
    const std::vector<std::uint8_t> payload = test::FramePayload(frame);
    if (payload.empty()) return "D+0";
    if (frame[6 + payload.size()] != FrameChecksum(frame, payload.size())) return "D(bad checksum)";
    for (std::size_t offset = 0; offset + payload.size() <= m_bytes.size(); offset += CHUNK_SIZE) {
      if (std::equal(payload.begin(), payload.end(), m_bytes.begin() + static_cast<long>(offset)))
        return "D" + std::to_string(offset) + "+" + std::to_string(payload.size());
    }
    return "D(not from the image)";
  }

  ScriptedLink link;
  ImageBuffer image;
  RecordingView view;
  // Members are built in declaration order and destroyed in reverse, so the sequencer has to stay
  // below the three objects it is given.
  UpdateSequencer seq{link, image, view};

 private:
  std::vector<std::uint8_t> m_bytes;
};

// ---- the transfer of whole images ----

struct ImageCase {
  const char* name;
  std::size_t length;
  const char* frames;
  // One text per data frame, giving the end of that frame in hexadecimal: 0x1F0 is 496, 0x3E0 is
  // 992 and 0x3E8 is 1000. The number of entries also decides how many data ACKs the test queues,
  // so an empty closing frame needs an entry of its own, which repeats the previous length.
  std::vector<std::string> sendLengths;
  std::vector<std::string> firstLines;
  // A data frame moves the bar to the thousandths of the image that lie before it, not after it.
  // For 992 bytes the packs start at 0, 496 and 992, giving 0, 500 and 1000. The leading 0 comes
  // from the start, the second 1000 from the end of the transfer and 2000 from the success.
  std::vector<int> progress;  // every position from the start to the end
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageTransferTest : public SequencerTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageTransferTest, SendsFramesAndReportsProgress) {
  const ImageCase& c = GetParam();
  LoadImage(c.length);
  AddDevices(1);
  Start();
  link.Queue(AckReply());  // connect
  for (std::size_t i = 0; i < c.sendLengths.size(); ++i) link.Queue(AckReply());
  link.Queue(AckReply());  // end frame
  link.Queue(DoneReply());
  RunUntilIdle();

  EXPECT_EQ(FrameSummary(), c.frames);
  EXPECT_EQ(view.Texts(ViewCallKind::SetSendLengthText), c.sendLengths);
  EXPECT_EQ(view.Texts(ViewCallKind::ReplaceFirstLogLine), c.firstLines);
  EXPECT_EQ(view.ProgressPositions(), c.progress);
  // Texts gives every call that was made, while view.log is what is left at the end. The progress
  // line replaces the first log line each time, so "START UPDATE SOFTWARE" is gone and just the
  // last percentage remains above the closing lines.
  const std::vector<std::string> log{c.firstLines.back(), "Loading Software is Ending",
                                     LOG_UPDATE_SUCCESS};
  EXPECT_EQ(view.log, log);
  EXPECT_EQ(view.successCount, 1);
  EXPECT_EQ(view.failureCount, 0);
}

// Percentages count the frame being sent and round down: 496 of 1000 bytes gives 49, 992 gives 99.
// The last argument turns the row name into part of the test name, so names must be unique within
// the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageTransferTest,
    ::testing::Values(
        ImageCase{"bytes1000", 1000, "C D0+496 D496+496 D992+8 E",
                  {"0x1F0", "0x3E0", "0x3E8"},
                  {"Programming...49% Done,Pack:0", "Programming...99% Done,Pack:1",
                   "Programming...100% Done,Pack:2"},
                  {0, 0, 496, 992, 1000, 2000}},
        // A multiple of the chunk ends with an empty frame, acknowledged before the end frame.
        ImageCase{"bytes992", 992, "C D0+496 D496+496 D+0 E",
                  {"0x1F0", "0x3E0", "0x3E0"},
                  {"Programming...50% Done,Pack:0", "Programming...100% Done,Pack:1",
                   "Programming...100% Done,Pack:2"},
                  {0, 0, 500, 1000, 1000, 2000}},
        ImageCase{"bytes100", 100, "C D0+100 E",
                  {"0x64"},
                  {"Programming...100% Done,Pack:0"},
                  {0, 0, 1000, 2000}},
        ImageCase{"bytes1", 1, "C D0+1 E", {"0x1"}, {"Programming...100% Done,Pack:0"},
                  {0, 0, 1000, 2000}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SequencerTest, WholeUpdateReportsInOrder) {
  LoadImage(100);
  AddDevices(1);
  Start();
  // The three ACKs answer the connect frame, the single data frame and the end frame; the message
  // and DONE belong to the result phase.
  Script("A A A M D");
  RunUntilIdle();
  // The order is part of the check: the bar is reset before the log is cleared, each message is
  // logged before it moves the bar, and success is reported before the bar jumps to 2000.
  const std::vector<std::string> expected{
      "progress:0", "clear", "log:START UPDATE SOFTWARE",
      "length:0x64", "first:Programming...100% Done,Pack:0", "progress:0",
      "log:Loading Software is Ending", "progress:1000",
      "log:Erasing", "progress:1020",
      "success", "progress:2000"};
  EXPECT_EQ(view.Transcript(), expected);
  EXPECT_EQ(link.CallsWithout({"receive"}),
            (std::vector<std::string>{"open 0", "is_open", "take", "send 0x40", "send 0x42",
                                      "send 0x44"}));
}

// ---- replies in each phase: RETRY, unexpected codes, silence ----

struct ScriptCase {
  const char* name;
  std::size_t length;
  std::size_t devices;
  const char* script;
  const char* frames;
  // Indices of the machines opened, in order. A single 0 shows that a RETRY resends on the open
  // device, while 0 followed by 1 shows that the sequencer moved on to the next machine.
  std::vector<std::uint8_t> opens;
  bool success;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScriptTest : public SequencerTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptTest, FollowsTheMachine) {
  const ScriptCase& c = GetParam();
  LoadImage(c.length);
  AddDevices(c.devices);
  Start();
  Script(c.script);
  // Counted before the run, while the whole script is still queued. A silent receive is one entry
  // like any reply, so the total can be compared with the link's receive count: a wait cut one
  // read short or run one read long makes them differ.
  const std::size_t scripted = link.replies.size();
  RunUntilIdle();

  EXPECT_EQ(FrameSummary(), c.frames);
  EXPECT_EQ(link.openCalls, c.opens);
  // Every scripted reply is read, and none beyond: the wait limits are exact.
  EXPECT_EQ(link.receiveCount, scripted);
  EXPECT_EQ(view.successCount, c.success ? 1 : 0);
  EXPECT_EQ(view.failureCount, c.success ? 0 : 1);
  // The closing line comes with the success or failure call itself. It is found in view.log, but
  // not among the AppendLogLine texts or as a "log:" entry in the transcript.
  EXPECT_EQ(view.log.back(), c.success ? LOG_UPDATE_SUCCESS : LOG_UPDATE_FAILED);
}

// The rows at 99 and 100 silent reads pin the limit from both sides. A RETRY resends and restarts
// the count in connect and transfer, so ".60 R .60" survives 120 silent reads. In finish it does
// neither: ".60 R .40" fails because 60 + 40 reaches 100, and the RETRY itself is not counted, or
// the last silent read would be left unread.
INSTANTIATE_TEST_SUITE_P(
    Replies, ScriptTest,
    ::testing::Values(
        // connect
        ScriptCase{"connect_retry_resends_to_same_device", 100, 2, "R A A A D", "C C D0+100 E",
                   {0}, true},
        ScriptCase{"connect_retry_restarts_the_wait", 100, 2, ".60 R .60 A A A D",
                   "C C D0+100 E", {0}, true},
        ScriptCase{"connect_other_code_tries_next_device", 100, 2, "X A A A D", "C C D0+100 E",
                   {0, 1}, true},
        ScriptCase{"connect_done_tries_next_device", 100, 2, "D A A A D", "C C D0+100 E",
                   {0, 1}, true},
        ScriptCase{"connect_99_silent_reads_keep_waiting", 100, 2, ".99 A A A D", "C D0+100 E",
                   {0}, true},
        ScriptCase{"connect_100_silent_reads_try_next_device", 100, 2, ".100 A A A D",
                   "C C D0+100 E", {0, 1}, true},
        ScriptCase{"connect_fails_when_no_device_answers", 100, 2, ".100 .100", "C C", {0, 1},
                   false},
        // transfer
        ScriptCase{"transfer_retry_resends_same_pack", 1000, 1, "A A R A A A D",
                   "C D0+496 D496+496 D496+496 D992+8 E", {0}, true},
        ScriptCase{"transfer_done_fails", 1000, 1, "A A D", "C D0+496 D496+496", {0}, false},
        ScriptCase{"transfer_message_fails", 1000, 1, "A M", "C D0+496", {0}, false},
        ScriptCase{"transfer_unknown_code_fails", 1000, 1, "A X", "C D0+496", {0}, false},
        ScriptCase{"transfer_99_silent_reads_keep_waiting", 100, 1, "A .99 A A D",
                   "C D0+100 E", {0}, true},
        ScriptCase{"transfer_100_silent_reads_fail", 100, 1, "A .100", "C D0+100", {0}, false},
        ScriptCase{"transfer_retry_restarts_the_wait", 100, 1, "A .60 R .60 A A D",
                   "C D0+100 D0+100 E", {0}, true},
        // finish
        ScriptCase{"finish_retry_waits_without_resending", 100, 1, "A A R R A D", "C D0+100 E",
                   {0}, true},
        ScriptCase{"finish_retry_keeps_the_wait_count", 100, 1, "A A .60 R .40",
                   "C D0+100 E", {0}, false},
        ScriptCase{"finish_done_fails", 100, 1, "A A D", "C D0+100 E", {0}, false},
        ScriptCase{"finish_99_silent_reads_keep_waiting", 100, 1, "A A .99 A D", "C D0+100 E",
                   {0}, true},
        ScriptCase{"finish_100_silent_reads_fail", 100, 1, "A A .100", "C D0+100 E", {0}, false},
        // result: only DONE ends it, with no time limit
        ScriptCase{"result_ignores_other_codes_and_silence", 100, 1, "A A A A R X .500 M D",
                   "C D0+100 E", {0}, true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- devices ----

TEST_F(SequencerTest, NoDeviceFailsAtOnce) {
  LoadImage(100);
  // Starting with a device count of zero succeeds; it is the first tick that finds nothing to open
  // and fails, without a single call to the link.
  Start();
  seq.RunUpdateTick();
  EXPECT_FALSE(seq.IsRunning());
  EXPECT_EQ(view.Transcript(), (std::vector<std::string>{"progress:0", "clear",
                                                         "log:START UPDATE SOFTWARE", "failure"}));
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(SequencerTest, UnopenableDevicesAreLoggedReportedAndSkipped) {
  LoadImage(100);
  // A machine with one outcome gives it for both tries, so Alpha and Bravo fail twice. Charlie
  // lists two outcomes and opens on the second.
  link.AddDevice("Alpha", {OpenOutcome::FailsWithoutHandle});
  link.AddDevice("Bravo", {OpenOutcome::FailsWithHandle});
  link.AddDevice("Charlie", {OpenOutcome::FailsWithHandle, OpenOutcome::Opens});
  Start();
  Script("A A A D");
  RunUntilIdle();

  // Each machine gets two tries with a reset between them. If it is still not open, its product
  // name is read for the log line and the next index is tried. These failures are reported on
  // their own and do not fail the update, which here succeeds on the third machine.
  EXPECT_EQ(link.CallsWithout({"send", "receive"}),
            (std::vector<std::string>{"open 0", "reset", "open 0", "is_open", "product 0",
                                      "open 1", "reset", "open 1", "is_open", "product 1",
                                      "open 2", "reset", "open 2", "is_open", "take"}));
  EXPECT_EQ(view.Texts(ViewCallKind::AppendLogLine),
            (std::vector<std::string>{"START UPDATE SOFTWARE", "Open Device Alpha Error",
                                      "Open Device Bravo Error", "Loading Software is Ending"}));
  // Each with the cause the link gave for its last open.
  ASSERT_EQ(view.openFailures.size(), 2u);
  EXPECT_EQ(view.openFailures[0].index, 0u);
  EXPECT_EQ(view.openFailures[0].error.kind, LinkErrorKind::PermissionDenied);
  EXPECT_EQ(view.openFailures[0].error.location, "1-1");
  EXPECT_EQ(view.openFailures[1].name, "Bravo");
  EXPECT_EQ(view.openFailures[1].error.kind, LinkErrorKind::BadInterface);
  EXPECT_EQ(view.successCount, 1);
}

struct OpenFailureNameCase {
  const char* name;
  std::vector<test::ScriptedDevice> devices;
  const char* script;
  // The same list is checked against the log lines and against the reported open failures, in the
  // order the machines were tried.
  std::vector<std::string> namesLogged;  // one per machine that could not be opened
};

void PrintTo(const OpenFailureNameCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureNameTest : public SequencerTest, public ::testing::WithParamInterface<OpenFailureNameCase> {};

// The line and the report name the machine that could not be opened, never
// the one an earlier open read.
TEST_P(OpenFailureNameTest, NamesTheMachineThatCouldNotBeOpened) {
  const OpenFailureNameCase& c = GetParam();
  LoadImage(100);
  // Replaces the whole device list, so it must come before Start, which takes the count from it.
  link.devices = c.devices;
  Start();
  Script(c.script);
  RunUntilIdle();

  std::vector<std::string> lines{"START UPDATE SOFTWARE"};
  for (const std::string& name : c.namesLogged) lines.push_back("Open Device " + name + " Error");
  EXPECT_EQ(view.Texts(ViewCallKind::AppendLogLine), lines);
  std::vector<std::string> reported;
  for (const OpenFailure& f : view.openFailures) reported.push_back(f.name);
  EXPECT_EQ(reported, c.namesLogged);
  // Each row runs out of machines with an open failure as the last trouble, so that is the cause
  // even where an earlier machine opened and stayed silent.
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].cause, FailureCause::OpenFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, OpenFailureNameTest,
    ::testing::Values(
        OpenFailureNameCase{"silent_alpha_then_denied_beta",
                            {{"Alpha", {}, {OpenOutcome::Opens}}, {"Beta", {}, {OpenOutcome::FailsWithoutHandle}}},
                            ".100",
                            {"Beta"}},
        OpenFailureNameCase{"one_denied_machine", {{"Gamma", {}, {OpenOutcome::FailsWithoutHandle}}}, "", {"Gamma"}},
        OpenFailureNameCase{"bad_interface_then_denied",
                            {{"Alpha", {}, {OpenOutcome::FailsWithHandle}},
                             {"Beta", {}, {OpenOutcome::FailsWithoutHandle}}},
                            "",
                            {"Alpha", "Beta"}},
        OpenFailureNameCase{"denied_without_a_product_string_after_alpha",
                            {{"Alpha", {}, {OpenOutcome::Opens}}, {"", {}, {OpenOutcome::FailsWithoutHandle}}},
                            ".100",
                            {""}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SequencerTest, AllDevicesUnopenableFailsWithOneLineEach) {
  LoadImage(100);
  const std::string longName(300, 'n');
  link.AddDevice("Bravo", {OpenOutcome::FailsWithHandle});
  link.AddDevice(longName, {OpenOutcome::FailsWithHandle});
  Start();
  RunUntilIdle();

  // The line is held in 256 bytes: 255 characters and the terminator.
  const std::string cut = ("Open Device " + longName).substr(0, 255);
  EXPECT_EQ(view.Texts(ViewCallKind::AppendLogLine),
            (std::vector<std::string>{"START UPDATE SOFTWARE", "Open Device Bravo Error", cut}));
  EXPECT_EQ(view.failureCount, 1);
  EXPECT_EQ(link.sendCount, 0u);
}

// ---- progress in the result phase ----

TEST_F(SequencerTest, MessagesMoveTheBarTowardTheEnd) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A A");
  for (int i = 0; i < 10; ++i) link.Queue(MessageReply("Step " + std::to_string(i)));
  link.Queue(DoneReply());
  RunUntilIdle();

  const std::vector<int> positions = view.ProgressPositions();
  // For this one-pack image the transfer itself reports position 0, so the first 1000 marks its
  // end. If no 1000 was reported, the vector is empty and the comparison below fails.
  const std::vector<int> afterEnd(std::find(positions.begin(), positions.end(), 1000),
                                  positions.end());
  // Each message moves the bar by a fiftieth of what is left to 2000, rounded down: from 1000 the
  // step is 1000 / 50 = 20, from 1020 it is 980 / 50 = 19, and from 1163 it is 837 / 50 = 16. DONE
  // then jumps to the end.
  EXPECT_EQ(afterEnd, (std::vector<int>{1000, 1020, 1039, 1058, 1076, 1094, 1112, 1129, 1146,
                                        1163, 1179, 2000}));
  EXPECT_EQ(view.log.at(2), "Step 0");
  EXPECT_EQ(view.log.at(11), "Step 9");
  EXPECT_EQ(seq.ProgressPos(), PROGRESS_MAX);
}

TEST_F(SequencerTest, ManyMessagesLevelOffBelowTheEnd) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A A");
  for (int i = 0; i < 300; ++i) link.Queue(MessageReply("."));
  // A fixed number of ticks, because without a DONE the update does not become idle. The count
  // leaves room for the steps before the result phase, the 300 messages and some silent reads
  // after them.
  for (int i = 0; i < 400; ++i) seq.RunUpdateTick();
  // No DONE came: still waiting, with no time limit.
  ASSERT_TRUE(seq.IsRunning());
  EXPECT_EQ(seq.Phase(), PHASE_RESULT);
  // At 1950 the step is 50 / 50 = 1, and at 1951 it is 49 / 50, which rounds down to 0. Further
  // messages are still logged but leave the bar where it is.
  EXPECT_EQ(view.progressPos, 1951);
  EXPECT_EQ(view.failureCount, 0);
}

// ---- ticks ----

TEST_F(SequencerTest, StepsPerTickAreFixedAtTheTickStart) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A A D");
  for (int i = 0; i < 4; ++i) seq.RunUpdateTick();  // check count, open, send, read ACK
  // The tick that read the ACK started in connect, so it ran one step only.
  EXPECT_EQ(seq.Phase(), PHASE_TRANSFER);
  EXPECT_EQ(link.sendCount, 1u);

  // The transfer ends mid-tick; finish and result run in the same tick.
  seq.RunUpdateTick();
  // The number of steps belongs to the phase in which the tick began. This tick began in transfer,
  // so its remaining steps carry on through the end frame, its ACK and the DONE.
  EXPECT_EQ(view.successCount, 1);
  EXPECT_EQ(FrameSummary(), "C D0+100 E");
}

TEST_F(SequencerTest, FinishCanSpendItsWholeWaitInTheLastTransferTick) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A");  // then silence
  for (int i = 0; i < 5; ++i) seq.RunUpdateTick();
  EXPECT_EQ(view.failureCount, 1);
  // Two ACKs, then the full wait of silent reads, all by the end of the fifth tick: four ticks
  // reach the transfer, and the fifth has enough steps left after the only pack to use up the
  // finish wait.
  EXPECT_EQ(link.receiveCount, 2u + REPLY_WAIT_LIMIT);
  EXPECT_EQ(FrameSummary(), "C D0+100 E");
}

TEST_F(SequencerTest, TransferTickRuns150Steps) {
  LoadImage(300 * CHUNK_SIZE);
  AddDevices(1);
  Start();
  link.defaultReply = AckReply();
  // The first four ticks connect and the fifth is the first transfer tick. Sending and reading are
  // separate steps, so 74 packs take 148 steps and the 149th sends pack index 74, whose reply is
  // still due. The next tick starts with that read and alternates through 150 steps, which makes
  // 75 more sends.
  for (int i = 0; i < 5; ++i) seq.RunUpdateTick();
  // Step 0, then 149 steps: 74 acknowledged packs and the send of the 75th.
  EXPECT_EQ(link.sendCount, 1u + 75u);
  EXPECT_EQ(seq.PackIndex(), 74u);
  seq.RunUpdateTick();
  EXPECT_EQ(link.sendCount, 1u + 75u + 75u);
}

// ---- start and stop ----

TEST_F(SequencerTest, StartIsRefusedWithoutAnImage) {
  AddDevices(1);
  seq.SetDeviceCount(1);
  EXPECT_FALSE(seq.StartUpdate());
  // A refused load must leave the image unusable for a start. Neither the refused starts nor the
  // tick that follows may touch the view or the link.
  EXPECT_FALSE(image.LoadBytes(nullptr, 0).ok());
  EXPECT_FALSE(seq.StartUpdate());
  EXPECT_FALSE(seq.IsRunning());
  seq.RunUpdateTick();
  EXPECT_TRUE(view.calls.empty());
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(SequencerTest, StartIsRefusedWhileRunning) {
  LoadImage(100);
  AddDevices(1);
  Start();
  seq.RunUpdateTick();
  const std::size_t calls = view.calls.size();
  // The refusal must not disturb the running update: no reset of the bar, no cleared log, and the
  // phase stays as it was.
  EXPECT_FALSE(seq.StartUpdate());
  EXPECT_EQ(view.calls.size(), calls);
  EXPECT_EQ(seq.Phase(), PHASE_CONNECT);
}

TEST_F(SequencerTest, StopRequestEndsAfterTheCurrentStepAsInterrupted) {
  LoadImage(1000);
  AddDevices(1);
  Start();
  link.defaultReply = AckReply();
  // Interrupted while the second data frame goes out, in the middle of a transfer tick.
  link.onSend = [&](const CommandFrame&) {
    // The count already includes the frame being sent, so 3 means connect, pack 0 and pack 1. The
    // request comes from inside a step; that step finishes, and the next one, which would read the
    // reply, is not run.
    if (link.sendCount == 3) seq.RequestStop(FailureCause::Interrupted);
  };
  RunUntilIdle();

  EXPECT_TRUE(seq.WasStopped());
  EXPECT_EQ(FrameSummary(), "C D0+496 D496+496");
  EXPECT_EQ(link.receiveCount, 2u);  // the reply to the second frame is never read
  EXPECT_EQ(view.successCount, 0);
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].cause, FailureCause::Interrupted);
  EXPECT_EQ(view.failures[0].phase, UpdatePhase::Transfer);
  EXPECT_EQ(view.failures[0].pack, 1u);
  EXPECT_EQ(view.failures[0].location, "1-1");

  // A new update after the interruption starts afresh.
  link.onSend = nullptr;
  // The link goes on recording across updates, so the frames of the interrupted run are dropped to
  // let the summary show the second run alone. The default ACK is still set, which is why the hook
  // has to supply the DONE.
  link.frames.clear();
  AckEndThenFinish();
  Start();
  EXPECT_FALSE(seq.WasStopped());
  RunUntilIdle();
  EXPECT_EQ(FrameSummary(), "C D0+496 D496+496 D992+8 E");
  EXPECT_EQ(view.successCount, 1);
}

TEST_F(SequencerTest, StopRequestsBeforeATickRunNoStepAndTheFirstOneWins) {
  LoadImage(100);
  AddDevices(1);
  Start();
  seq.RequestStop(FailureCause::TimedOut);
  seq.RequestStop(FailureCause::Interrupted);
  seq.RunUpdateTick();
  EXPECT_FALSE(seq.IsRunning());
  EXPECT_TRUE(seq.WasStopped());
  EXPECT_TRUE(link.calls.empty());
  ASSERT_EQ(view.failures.size(), 1u);
  // The later request must not overwrite the first cause. The failure is reported in the connect
  // phase because the stop took effect before any step had run.
  EXPECT_EQ(view.failures[0].cause, FailureCause::TimedOut);
  EXPECT_EQ(view.failures[0].phase, UpdatePhase::Connect);
}

TEST_F(SequencerTest, StopRequestWhileIdleDoesNotReachTheNextUpdate) {
  LoadImage(100);
  AddDevices(1);
  seq.RequestStop(FailureCause::Interrupted);
  Start();
  Script("A A A D");
  RunUntilIdle();
  EXPECT_FALSE(seq.WasStopped());
  EXPECT_EQ(view.successCount, 1);
}

// ---- why an update failed ----

struct FailureCase {
  const char* name;
  std::size_t length;
  std::vector<OpenOutcome> devices;  // one entry per machine: how its opens go
  const char* script;
  // Receives are numbered from zero over the whole run, including those that answered earlier
  // frames. After two ACKs and five silent reads, the seven receives 0 to 6 are used up, so 7 is
  // the sixth read of the finish wait.
  std::optional<std::size_t> unplugAtReceive;
  // Sends are numbered from zero as well: 0 is the connect frame and 2 is pack 1.
  std::set<std::size_t> failingSends;
  // What the view must receive.
  UpdatePhase phase;
  FailureCause cause;
  const char* location;
  // Counts from zero and names the pack in flight. Once the single pack of a 100-byte image is
  // acknowledged it has moved on to 1, which is why the finish and result rows expect 1.
  std::uint32_t pack;
  std::uint32_t replyCode;
  // Reads spent in the wait that failed, not in the whole run. It is 0 for an unexpected code and
  // in the result phase, which counts no wait. In transfer a lost machine still shows 100, while
  // in connect and finish the count stops at the read that found it gone.
  std::uint32_t reads;
  const char* sentence;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureReasonTest : public SequencerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureReasonTest, TheViewLearnsPhaseMachineAndCause) {
  const FailureCase& c = GetParam();
  LoadImage(c.length);
  for (std::size_t i = 0; i < c.devices.size(); ++i) link.AddDevice("M" + std::to_string(i), {c.devices[i]});
  link.unplugAtReceive = c.unplugAtReceive;
  link.failingSends = c.failingSends;
  Start();
  Script(c.script);
  RunUntilIdle();

  ASSERT_EQ(view.failures.size(), 1u);
  const FailureReason& r = view.failures[0];
  EXPECT_EQ(r.phase, c.phase);
  EXPECT_EQ(r.cause, c.cause);
  EXPECT_EQ(r.location, c.location);
  EXPECT_EQ(r.pack, c.pack);
  EXPECT_EQ(r.replyCode, c.replyCode);
  EXPECT_EQ(r.reads, c.reads);
  // The sentence is checked next to the fields it is built from, so a change of wording and a
  // change of cause fail on different lines.
  EXPECT_EQ(DescribeFailure(r), c.sentence);
  EXPECT_EQ(view.log.back(), LOG_UPDATE_FAILED);
}

constexpr auto OPENS = OpenOutcome::Opens;
constexpr auto DENIED = OpenOutcome::FailsWithoutHandle;

// A failed send does not end the update by itself. In transfer_send_failed the sequencer still
// waits its 100 reads for pack 1, and the refused send becomes the cause once no reply has come.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailureReasonTest,
    ::testing::Values(
        FailureCase{"no_machine", 100, {}, "", {}, {}, UpdatePhase::Connect, FailureCause::NoMachine, "", 0, 0, 0,
                    "update failed while connecting: no machine attached"},
        FailureCase{"open_failed", 100, {DENIED}, "", {}, {}, UpdatePhase::Connect, FailureCause::OpenFailed, "1-1",
                    0, 0, 0,
                    "update failed at 1-1 while connecting: no machine could be opened: permission denied "
                    "opening bus 1 port 1: run `varnholt-updater-cli udev-rule --install` as root to let the "
                    "logged-in user reach it"},
        FailureCase{"connect_silent", 100, {OPENS}, ".100", {}, {}, UpdatePhase::Connect, FailureCause::NoReply,
                    "1-1", 0, 0, 100,
                    "update failed at 1-1 while connecting: no reply to the connect frame after 100 reads"},
        FailureCase{"connect_unexpected_code", 100, {OPENS}, "X", {}, {}, UpdatePhase::Connect,
                    FailureCause::UnexpectedReply, "1-1", 0, 0x99, 0,
                    "update failed at 1-1 while connecting: unexpected reply code 0x99 to the connect frame"},
        // With every machine used up, the last one's trouble is the reason.
        FailureCase{"silent_then_unopenable", 100, {OPENS, DENIED}, ".100", {}, {}, UpdatePhase::Connect,
                    FailureCause::OpenFailed, "1-2", 0, 0, 0,
                    "update failed at 1-2 while connecting: no machine could be opened: permission denied "
                    "opening bus 1 port 2: run `varnholt-updater-cli udev-rule --install` as root to let the "
                    "logged-in user reach it"},
        FailureCase{"transfer_silent", 1000, {OPENS}, "A A .100", {}, {}, UpdatePhase::Transfer,
                    FailureCause::NoReply, "1-1", 1, 0, 100,
                    "update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads"},
        FailureCase{"transfer_unexpected_code", 1000, {OPENS}, "A A D", {}, {}, UpdatePhase::Transfer,
                    FailureCause::UnexpectedReply, "1-1", 1, 0x84, 0,
                    "update failed at 1-1 during the transfer: unexpected reply code 0x84 to pack 1"},
        // Receives 0 and 1 answer the connect frame and pack 0; the machine goes as pack 1's reply is awaited.
        FailureCase{"transfer_unplugged", 1000, {OPENS}, "A A", 2, {}, UpdatePhase::Transfer,
                    FailureCause::Disconnected, "1-1", 1, 0, 100,
                    "update failed at 1-1 during the transfer: the machine disconnected at pack 1"},
        // Sends 0 and 1 carry the connect frame and pack 0.
        FailureCase{"transfer_send_failed", 1000, {OPENS}, "A A .100", {}, {2}, UpdatePhase::Transfer,
                    FailureCause::SendFailed, "1-1", 1, 0, 100,
                    "update failed at 1-1 during the transfer: pack 1 was not taken (timed out) and no reply "
                    "came after 100 reads"},
        FailureCase{"finish_silent", 100, {OPENS}, "A A .100", {}, {}, UpdatePhase::Finish, FailureCause::NoReply,
                    "1-1", 1, 0, 100, "update failed at 1-1 while finishing: no reply to the end frame after 100 reads"},
        FailureCase{"finish_unexpected_code", 100, {OPENS}, "A A M", {}, {}, UpdatePhase::Finish,
                    FailureCause::UnexpectedReply, "1-1", 1, 0x83, 0,
                    "update failed at 1-1 while finishing: unexpected reply code 0x83 to the end frame"},
        // A machine that is gone ends the connect and finish waits at the read that
        // says so, where a silent one gets 100 (connect_silent, finish_silent).
        FailureCase{"connect_unplugged", 100, {OPENS}, ".5", 5, {}, UpdatePhase::Connect, FailureCause::Disconnected,
                    "1-1", 0, 0, 6, "update failed at 1-1 while connecting: the machine disconnected"},
        FailureCase{"finish_unplugged", 100, {OPENS}, "A A .5", 7, {}, UpdatePhase::Finish,
                    FailureCause::Disconnected, "1-1", 1, 0, 6,
                    "update failed at 1-1 while finishing: the machine disconnected"},
        FailureCase{"result_unplugged", 100, {OPENS}, "A A A M", 4, {}, UpdatePhase::Result,
                    FailureCause::Disconnected, "1-1", 1, 0, 0,
                    "update failed at 1-1 while waiting for the machine's result: the machine disconnected "
                    "before reporting done"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SequencerTest, UnpluggedInTheResultPhaseFailsAtTheFirstReadThatSaysSo) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A A M .3");  // messages, a pause, then the machine is gone
  // Receives 0 to 3 are the ACKs and the message, 4 to 6 the scripted pause. Receive 7 finds the
  // script used up and is silent too, and receive 8 finds the machine gone.
  link.unplugAtReceive = 8;
  for (int i = 0; i < 20 && seq.IsRunning(); ++i) seq.RunUpdateTick();
  EXPECT_FALSE(seq.IsRunning());
  EXPECT_EQ(link.receiveCount, 9u);  // no read after the one that found the machine gone
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].cause, FailureCause::Disconnected);
  EXPECT_EQ(view.log, (std::vector<std::string>{"Programming...100% Done,Pack:0", "Loading Software is Ending",
                                                "Erasing", LOG_UPDATE_FAILED}));
}

// A machine that is gone fails `disconnected` on the very tick a read finds
// it gone, and nothing more is read from it; one that is there but silent
// still gets its 100 reads. Images of 74 packs end the transfer with the
// last step of a tick, so the finish wait, like the connect wait, reads once
// a tick.
struct GoneRow {
  const char* name;
  std::string script;
  std::optional<std::size_t> unplugAtReceive;  // none: present and silent
  FailureCause cause;
  UpdatePhase phase;
  // Total for the run, ACKs included: 75 ACKs, 40 silent reads and the one that finds the machine
  // gone make 116, and 75 ACKs with a full wait make 175.
  std::size_t receives;
};

void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }

// The acknowledgements of the connect frame and of 74 packs: receives 0..74.
std::string AckConnectAnd74Packs() {
  std::string script;
  // The trailing space lets a row append its own tokens, such as ".40", directly.
  for (int i = 0; i < 75; ++i) script += "A ";
  return script;
}

class GoneMachineTest : public SequencerTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(GoneMachineTest, TheWaitEndsOnTheTickTheMachineIsSeenGone) {
  const GoneRow& row = GetParam();
  // 73 full chunks and one of 100 bytes make 74 packs. The short last pack means no empty closing
  // frame, which would add a pack and shift the transfer's end off the tick boundary.
  LoadImage(CHUNK_SIZE * 73 + 100);
  AddDevices(1);
  link.unplugAtReceive = row.unplugAtReceive;
  Start();
  Script(row.script);
  int ticks = 0;
  int finishTicks = 0;  // ticks that began in the finish wait
  while (seq.IsRunning() && ticks < 1000) {
    const std::size_t before = link.receiveCount;
    // The phase is read before the tick, so a tick that enters the finish phase halfway is not
    // counted.
    finishTicks += seq.Phase() == PHASE_FINISH;
    seq.RunUpdateTick();
    ++ticks;
    // True for the one tick whose reads include the fatal receive: for index 115, the count goes
    // from 115 or less to 116 or more. The update must be over when that tick returns, not one
    // tick later.
    if (row.unplugAtReceive && before <= *row.unplugAtReceive && link.receiveCount > *row.unplugAtReceive) {
      EXPECT_FALSE(seq.IsRunning()) << "still running after the tick that found the machine gone";
      break;
    }
  }
  EXPECT_FALSE(seq.IsRunning());
  EXPECT_EQ(link.receiveCount, row.receives);
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].cause, row.cause);
  EXPECT_EQ(view.failures[0].phase, row.phase);
  if (row.phase == UpdatePhase::Finish) {
    // Guards the setup of the finish rows. If the transfer ended in mid-tick, the finish wait
    // could run inside that same tick, and the check that it stops on the right tick would prove
    // nothing.
    EXPECT_GT(finishTicks, 1) << "the finish wait spread over ticks";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, GoneMachineTest,
    ::testing::Values(
        GoneRow{"connect_gone_at_once", "", 0, FailureCause::Disconnected, UpdatePhase::Connect, 1},
        GoneRow{"connect_gone_after_silence", ".40", 40, FailureCause::Disconnected, UpdatePhase::Connect, 41},
        GoneRow{"connect_present_and_silent", ".200", std::nullopt, FailureCause::NoReply, UpdatePhase::Connect, 100},
        GoneRow{"finish_gone_at_once", AckConnectAnd74Packs(), 75, FailureCause::Disconnected, UpdatePhase::Finish, 76},
        GoneRow{"finish_gone_after_silence", AckConnectAnd74Packs() + ".40", 115, FailureCause::Disconnected, UpdatePhase::Finish, 116},
        GoneRow{"finish_present_and_silent", AckConnectAnd74Packs() + ".200", std::nullopt, FailureCause::NoReply, UpdatePhase::Finish,
                175}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SequencerTest, TheMachineThatAcknowledgesIsReportedAsTheTarget) {
  LoadImage(100);
  link.AddDevice("Silent");
  link.AddDevice("Z\xc3\xa4hler", {OpenOutcome::Opens});
  link.devices[1].serial = "SN-42";
  Start();
  // The 100 silent reads use up the first machine. It was opened and sent a connect frame, yet it
  // does not appear among the targets, because a target is reported on the ACK and not on the
  // open.
  Script(".100 A A A D");
  RunUntilIdle();
  ASSERT_EQ(view.targets.size(), 1u);
  EXPECT_EQ(view.targets[0].location, "1-2");
  EXPECT_EQ(view.targets[0].name, "Z\xc3\xa4hler");
  EXPECT_EQ(view.targets[0].serial, "SN-42");
  EXPECT_EQ(DescribeMachine(view.targets[0]), "the machine at 1-2: 1209:0001 Z\xc3\xa4hler, serial SN-42");
  EXPECT_EQ(view.successCount, 1);
}

TEST_F(SequencerTest, EveryDataFrameReportsItsNumbers) {
  LoadImage(1000);
  AddDevices(1);
  Start();
  Script("A A R A A A D");
  RunUntilIdle();
  std::vector<std::string> seen;
  // There is one entry for each data frame sent, not for each pack acknowledged, so the RETRY
  // makes pack 1 appear twice with the same numbers. The sent figure is the offset plus the
  // payload: 496 + 496 = 992, or 99 percent rounded down.
  for (const TransferProgress& p : view.transfers) {
    seen.push_back(std::to_string(p.pack) + "@" + std::to_string(p.offset) + ":" + std::to_string(p.sent) + "/" +
                   std::to_string(p.length) + "=" + std::to_string(p.percent));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0@0:496/1000=49", "1@496:992/1000=99", "1@496:992/1000=99",
                                            "2@992:1000/1000=100"}));
}

TEST_F(SequencerTest, MachineTextIsDecodedOnceForEveryFrontEnd) {
  LoadImage(100);
  AddDevices(1);
  Start();
  Script("A A A");
  link.Queue(MessageReply("Z\xc3\xa4hlwerk"));  // UTF-8 stays as it is
  // A lone 0xE4 followed by "h" is not valid UTF-8, since that lead byte needs continuation bytes
  // after it. The text is therefore taken as Latin-1, where 0xE4 becomes the two bytes C3 A4.
  link.Queue(MessageReply("Z\xe4hlwerk"));       // Latin-1 becomes UTF-8
  link.Queue(DoneReply());
  RunUntilIdle();
  EXPECT_EQ(view.log.at(2), "Z\xc3\xa4hlwerk");
  EXPECT_EQ(view.log.at(3), "Z\xc3\xa4hlwerk");
}

// ---- images above 42 MB ----

int PercentOf(const std::string& line) {
  int percent = -1;
  int pack = -1;
  // EXPECT is used because ASSERT cannot return from a function that yields a value. A line that
  // does not parse gives -1, which also fails the caller's rising check.
  EXPECT_EQ(std::sscanf(line.c_str(), "Programming...%d%% Done,Pack:%d", &percent, &pack), 2)
      << line;
  return percent;
}

TEST_F(SequencerTest, PercentStaysRightForImagesAbove42MB) {
  // (offset + n) * 100 passes 2^32 from 42,949,673 bytes on.
  constexpr std::size_t length = 43'000'000;
  LoadImage(length);
  AddDevices(1);
  Start();
  // Over 86,000 data frames go out, so the link is told not to keep them; this test reads the view
  // alone.
  link.keepFrames = false;
  link.defaultReply = AckReply();
  AckEndThenFinish();
  RunUntilIdle();
  ASSERT_EQ(view.successCount, 1);

  const std::vector<std::string> lines = view.Texts(ViewCallKind::ReplaceFirstLogLine);
  ASSERT_EQ(lines.size(), 86694u);  // packs 0 .. 86693, the last of 272 bytes
  EXPECT_EQ(lines.back(), "Programming...100% Done,Pack:86693");
  EXPECT_EQ(view.Texts(ViewCallKind::SetSendLengthText).back(), "0x29020C0");
  int previous = 0;
  for (const std::string& line : lines) {
    const int percent = PercentOf(line);
    // Equal values are allowed, since several hundred packs share each percentage. A wrapped
    // product would show up as a drop.
    ASSERT_GE(percent, previous) << line;
    previous = percent;
  }
}

}  // namespace
}  // namespace varnholt
