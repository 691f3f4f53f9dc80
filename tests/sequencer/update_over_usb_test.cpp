// Whole updates through the libusb link against emulated machines: what the
// machine received, and how faults on the wire end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "sequencer/operator_view.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"

namespace varnholt {
namespace {

using emulator::EmulatedBus;
using emulator::EmulatedDevice;
using emulator::MachineBehaviour;
using emulator::MachineConfig;
using emulator::RecordedFrame;
using test::RecordingView;
using test::ViewCallKind;

// A whole mebibyte takes about 40 ticks and a silent first machine about 110;
// a run still going after this many has hung.
constexpr int MAX_TICKS = 1000;

// What the emulated machine says after the end frame by default.
const std::vector<std::string> MACHINE_MESSAGES{"Erasing", "Programming", "Verifying"};

std::vector<std::uint8_t> RandomBytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(generator));
  return bytes;
}

RecordedFrame Recorded(const CommandFrame& frame) { return {frame.begin(), frame.end()}; }

// The frames a machine should see, written out: "C" connect, "E" end,
// "OFFSET+N" a data frame with N image bytes from OFFSET.
std::vector<RecordedFrame> ExpectedFrames(const std::vector<std::uint8_t>& image, const std::string& plan) {
  std::vector<RecordedFrame> frames;
  std::istringstream in(plan);
  std::string token;
  while (in >> token) {
    if (token == "C") {
      frames.push_back(Recorded(MakeConnectFrame()));
    } else if (token == "E") {
      frames.push_back(Recorded(MakeEndFrame()));
    } else {
      const std::size_t plus = token.find('+');
      const std::size_t offset = std::stoul(token.substr(0, plus));
      const std::size_t n = std::stoul(token.substr(plus + 1));
      if (offset + n > image.size()) ADD_FAILURE() << "plan reads past the image: " << token;
      else frames.push_back(Recorded(MakeDataFrame(image.data() + offset, n)));
    }
  }
  return frames;
}

// The log pane after a good update: the last progress line in place of
// "START UPDATE SOFTWARE", the lines logged while connecting, then the end.
std::vector<std::string> SuccessLog(const std::string& lastProgrammingLine,
                                    const std::vector<std::string>& connectLines = {}) {
  std::vector<std::string> log{lastProgrammingLine};
  log.insert(log.end(), connectLines.begin(), connectLines.end());
  log.emplace_back("Loading Software is Ending");
  log.insert(log.end(), MACHINE_MESSAGES.begin(), MACHINE_MESSAGES.end());
  log.emplace_back(LOG_UPDATE_SUCCESS);
  return log;
}

MachineConfig Machine(const std::string& product, MachineBehaviour behaviour = {}) {
  MachineConfig config;
  config.product = product;
  config.behaviour = std::move(behaviour);
  return config;
}

// The bus comes first so that it outlives the link's libusb context; the
// sequencer, holding the link, goes before it.
class UpdateOverUsbTest : public ::testing::Test {
 protected:
  // Call with the machines already on the bus: the link opens machine 0 as
  // it starts and counts once, as the window does.
  void Start() {
    m_link = std::make_unique<UsbDeviceLink>();
    ASSERT_TRUE(m_link->Ready());
    m_sequencer = std::make_unique<UpdateSequencer>(*m_link, m_image, m_view);
    m_sequencer->SetDeviceCount(m_link->CountDevices());
    ASSERT_TRUE(m_sequencer->StartUpdate());
  }

  void StartWith(const std::vector<std::uint8_t>& bytes) {
    m_bytes = bytes;
    ASSERT_TRUE(m_image.LoadBytes(m_bytes.data(), m_bytes.size()).ok());
    Start();
  }

  // Ticks back to back: the sequencer's limits are counted in reads, so the
  // timer's 100 ms between them changes nothing but the wall time.
  void RunToEnd() {
    for (int tick = 0; tick < MAX_TICKS && m_sequencer->IsRunning(); ++tick) m_sequencer->RunUpdateTick();
    ASSERT_FALSE(m_sequencer->IsRunning()) << "still running after " << MAX_TICKS << " ticks";
  }

  void ExpectSucceeded() const {
    EXPECT_EQ(m_view.successCount, 1);
    EXPECT_EQ(m_view.failureCount, 0);
    EXPECT_EQ(m_view.progressPos, PROGRESS_MAX);
  }

  EmulatedBus m_bus;
  ImageBuffer m_image;
  std::vector<std::uint8_t> m_bytes;
  RecordingView m_view;
  std::unique_ptr<UsbDeviceLink> m_link;
  std::unique_ptr<UpdateSequencer> m_sequencer;
};

TEST_F(UpdateOverUsbTest, AMebibyteRandomImageArrivesByteForByte) {
  constexpr std::size_t MEBIBYTE = 1024 * 1024;
  const std::vector<std::uint8_t> bytes = RandomBytes(MEBIBYTE, 0x7341);
  const std::string path = ::testing::TempDir() + "update_over_usb_mebibyte.bin";
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }
  const LoadResult loaded = m_image.LoadFile(path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded.ok()) << loaded.message;
  EmulatedDevice& machine = m_bus.AddMachine();
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  ExpectSucceeded();
  const emulator::DeviceReport report = machine.Report();
  EXPECT_TRUE(report.image == bytes) << "machine got " << report.image.size() << " of " << bytes.size()
                                     << " bytes, or other bytes";
  // 2114 whole chunks and one of 32 bytes, between the connect and end frames.
  ASSERT_EQ(report.frames.size(), 1 + 2115 + 1u);
  EXPECT_EQ(report.frames.front(), Recorded(MakeConnectFrame()));
  EXPECT_EQ(report.frames.back(), Recorded(MakeEndFrame()));
  EXPECT_EQ(report.malformedFrames, 0u);
  EXPECT_EQ(report.pendingTransfers, 0u);
  EXPECT_EQ(m_view.log, SuccessLog("Programming...100% Done,Pack:2114"));
  EXPECT_EQ(m_view.sendLengthText, "0x100000");
}

struct FramesCase {
  const char* name;
  std::size_t length;
  std::set<std::size_t> retryFrames;  // machine frame numbers answered with RETRY
  const char* frames;                 // as ExpectedFrames reads it
  std::vector<std::string> firstLines;
};

void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

class FramesTest : public UpdateOverUsbTest, public ::testing::WithParamInterface<FramesCase> {};

// A retried frame is not taken, so the machine's image is whole only when
// the very same frame comes again.
TEST_P(FramesTest, TheMachineReceivesExactlyTheseFrames) {
  const FramesCase& c = GetParam();
  MachineBehaviour behaviour;
  behaviour.retryFrames = c.retryFrames;
  EmulatedDevice& machine = m_bus.AddMachine(Machine("Counter", behaviour));
  ASSERT_NO_FATAL_FAILURE(StartWith(RandomBytes(c.length, static_cast<std::uint32_t>(c.length))));

  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  ExpectSucceeded();
  EXPECT_EQ(machine.Frames(), ExpectedFrames(m_bytes, c.frames));
  EXPECT_EQ(machine.ReassembledImage(), m_bytes);
  EXPECT_EQ(m_view.Texts(ViewCallKind::ReplaceFirstLogLine), c.firstLines);
  EXPECT_EQ(m_view.log, SuccessLog(c.firstLines.back()));
  // The bar after the end frame's ACK, one step per message, then DONE.
  const std::vector<int> positions = m_view.ProgressPositions();
  const std::vector<int> tail{1000, 1020, 1039, 1058, PROGRESS_MAX};
  ASSERT_GE(positions.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), positions.end() - static_cast<long>(tail.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Images, FramesTest,
    ::testing::Values(
        FramesCase{"bytes_1000", 1000, {}, "C 0+496 496+496 992+8 E",
                   {"Programming...49% Done,Pack:0", "Programming...99% Done,Pack:1",
                    "Programming...100% Done,Pack:2"}},
        FramesCase{"bytes_992_end_with_an_empty_frame", 992, {}, "C 0+496 496+496 992+0 E",
                   {"Programming...50% Done,Pack:0", "Programming...100% Done,Pack:1",
                    "Programming...100% Done,Pack:2"}},
        FramesCase{"bytes_100", 100, {}, "C 0+100 E", {"Programming...100% Done,Pack:0"}},
        FramesCase{"retry_to_connect_resends_it", 1000, {0}, "C C 0+496 496+496 992+8 E",
                   {"Programming...49% Done,Pack:0", "Programming...99% Done,Pack:1",
                    "Programming...100% Done,Pack:2"}},
        FramesCase{"retry_to_pack_1_resends_pack_1", 1000, {2}, "C 0+496 496+496 496+496 992+8 E",
                   {"Programming...49% Done,Pack:0", "Programming...99% Done,Pack:1",
                    "Programming...99% Done,Pack:1", "Programming...100% Done,Pack:2"}},
        FramesCase{"retry_to_pack_1_twice", 1000, {2, 3}, "C 0+496 496+496 496+496 496+496 992+8 E",
                   {"Programming...49% Done,Pack:0", "Programming...99% Done,Pack:1",
                    "Programming...99% Done,Pack:1", "Programming...99% Done,Pack:1",
                    "Programming...100% Done,Pack:2"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct SkippedMachineCase {
  const char* name;
  MachineBehaviour behaviour;
  const char* framesSeen;  // by the first machine
  std::vector<std::string> connectLines;
};

MachineBehaviour Silent() {
  MachineBehaviour b;
  b.silentFromFrame = 0;
  return b;
}

MachineBehaviour HeldElsewhere() {
  MachineBehaviour b;
  b.refuseClaim = true;
  return b;
}

void PrintTo(const SkippedMachineCase& c, std::ostream* os) { *os << c.name; }

class SkippedMachineTest : public UpdateOverUsbTest, public ::testing::WithParamInterface<SkippedMachineCase> {};

// Someone else's machine, or one that does not answer, is left as it was:
// never reset, never sent an image.
TEST_P(SkippedMachineTest, TheSecondMachineIsUpdated) {
  const SkippedMachineCase& c = GetParam();
  EmulatedDevice& first = m_bus.AddMachine(Machine("First Counter", c.behaviour));
  EmulatedDevice& second = m_bus.AddMachine(Machine("Second Counter"));
  ASSERT_NO_FATAL_FAILURE(StartWith(RandomBytes(1000, 1)));
  ASSERT_EQ(m_sequencer->DeviceCount(), 2u);

  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  ExpectSucceeded();
  EXPECT_EQ(m_view.log, SuccessLog("Programming...100% Done,Pack:2", c.connectLines));
  EXPECT_EQ(second.Frames(), ExpectedFrames(m_bytes, "C 0+496 496+496 992+8 E"));
  EXPECT_EQ(second.ReassembledImage(), m_bytes);
  const emulator::DeviceReport skipped = first.Report();
  EXPECT_EQ(skipped.frames, ExpectedFrames(m_bytes, c.framesSeen));
  EXPECT_TRUE(skipped.image.empty());
  EXPECT_EQ(skipped.portResets, 0u);
  EXPECT_EQ(skipped.driverDetachRequests, 0u);
  EXPECT_EQ(skipped.pendingTransfers, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstMachine, SkippedMachineTest,
    ::testing::Values(SkippedMachineCase{"silent", Silent(), "C", {}},
                      SkippedMachineCase{"interface_held_by_another_program", HeldElsewhere(), "",
                                         {"Open Device First Counter Error"}}),
    [](const auto& row) { return std::string(row.param.name); });

MachineBehaviour DeniedOpen() {
  MachineBehaviour b;
  b.denyOpen = true;
  return b;
}

struct OpenFailureNameCase {
  const char* name;
  std::vector<MachineConfig> machines;
  std::vector<std::string> namesLogged;  // one per machine that could not be opened
  const char* failedAt;                  // the location the failure names
};

void PrintTo(const OpenFailureNameCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureNameOverUsbTest : public UpdateOverUsbTest,
                                   public ::testing::WithParamInterface<OpenFailureNameCase> {};

// The name comes from the machine that could not be opened, as `list` reads
// it, not from whichever machine opened last.
TEST_P(OpenFailureNameOverUsbTest, TheLineNamesTheMachineThatCouldNotBeOpened) {
  const OpenFailureNameCase& c = GetParam();
  for (const MachineConfig& machine : c.machines) m_bus.AddMachine(machine);
  ASSERT_NO_FATAL_FAILURE(StartWith(RandomBytes(100, 3)));

  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  std::vector<std::string> log{LOG_START_UPDATE};
  for (const std::string& name : c.namesLogged) log.push_back("Open Device " + name + " Error");
  log.emplace_back(LOG_UPDATE_FAILED);
  EXPECT_EQ(m_view.log, log);
  std::vector<std::string> reported;
  for (const OpenFailure& f : m_view.openFailures) reported.push_back(f.name);
  EXPECT_EQ(reported, c.namesLogged);
  ASSERT_EQ(m_view.failures.size(), 1u);
  EXPECT_EQ(m_view.failures[0].cause, FailureCause::OpenFailed);
  EXPECT_EQ(m_view.failures[0].location, c.failedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, OpenFailureNameOverUsbTest,
    ::testing::Values(OpenFailureNameCase{"silent_alpha_then_denied_beta",
                                          {Machine("Alpha", Silent()), Machine("Beta", DeniedOpen())},
                                          {"Beta"},
                                          "1-2"},
                      OpenFailureNameCase{"one_denied_machine", {Machine("Gamma", DeniedOpen())}, {"Gamma"}, "1-1"}),
    [](const auto& row) { return std::string(row.param.name); });

// The machine took pack 0 only as its send was given up, then fell silent:
// the frame was taken, so the failure is silence, not a frame not taken.
TEST_F(UpdateOverUsbTest, APackTakenJustAfterTheSendDeadlineIsNotASendFailure) {
  MachineBehaviour behaviour;
  behaviour.lateAcks[1] = emulator::LateReply::CompletedAtDeadline;
  behaviour.silentFromFrame = 1;
  EmulatedDevice& machine = m_bus.AddMachine(Machine("Counter", behaviour));
  ASSERT_NO_FATAL_FAILURE(StartWith(RandomBytes(1000, 4)));

  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  ASSERT_EQ(m_view.failures.size(), 1u);
  const FailureReason& failure = m_view.failures[0];
  EXPECT_EQ(failure.phase, UpdatePhase::Transfer);
  EXPECT_EQ(failure.cause, FailureCause::NoReply) << DescribeFailure(failure);
  EXPECT_EQ(failure.pack, 0u);
  EXPECT_EQ(machine.Frames(), ExpectedFrames(m_bytes, "C 0+496"));
  EXPECT_EQ(machine.PendingTransfers(), 0u);
}

struct UnplugCase {
  const char* name;
  std::optional<std::size_t> unplugAtFrame;  // the plug comes out as this frame arrives
  bool pullAfterFirstTransferTick;           // or the test pulls it between two ticks
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnpluggedMidTransferTest : public UpdateOverUsbTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnpluggedMidTransferTest, FailsTheUpdateWithoutHanging) {
  const UnplugCase& c = GetParam();
  MachineBehaviour behaviour;
  behaviour.unplugAtFrame = c.unplugAtFrame;
  EmulatedDevice& machine = m_bus.AddMachine(Machine("Counter", behaviour));
  // 200 packs: more than one tick's worth, so there is a tick boundary mid-transfer.
  ASSERT_NO_FATAL_FAILURE(StartWith(RandomBytes(200 * CHUNK_SIZE, 2)));

  if (c.pullAfterFirstTransferTick) {
    for (int tick = 0; tick < MAX_TICKS && m_sequencer->Phase() != PHASE_TRANSFER; ++tick)
      m_sequencer->RunUpdateTick();
    m_sequencer->RunUpdateTick();
    ASSERT_EQ(m_sequencer->Phase(), PHASE_TRANSFER);
    ASSERT_GT(m_sequencer->PackIndex(), 0u);
    machine.Unplug();
  }
  ASSERT_NO_FATAL_FAILURE(RunToEnd());

  EXPECT_EQ(m_view.successCount, 0);
  EXPECT_EQ(m_view.failureCount, 1);
  ASSERT_FALSE(m_view.log.empty());
  EXPECT_EQ(m_view.log.back(), LOG_UPDATE_FAILED);
  EXPECT_EQ(std::count(m_view.log.begin(), m_view.log.end(), "Loading Software is Ending"), 0);
  const emulator::DeviceReport report = machine.Report();
  EXPECT_FALSE(report.plugged);
  EXPECT_EQ(report.pendingTransfers, 0u);
  // What arrived before the plug came out is the image's beginning, unharmed.
  ASSERT_GT(report.image.size(), 0u);
  ASSERT_LT(report.image.size(), m_bytes.size());
  EXPECT_TRUE(std::equal(report.image.begin(), report.image.end(), m_bytes.begin()));
  if (c.unplugAtFrame) {
    EXPECT_EQ(report.image.size(), (*c.unplugAtFrame - 1) * CHUNK_SIZE);
  }
}

INSTANTIATE_TEST_SUITE_P(When, UnpluggedMidTransferTest,
                         ::testing::Values(UnplugCase{"as_pack_2_arrives", 3, false},
                                           UnplugCase{"between_two_transfer_ticks", std::nullopt, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt
