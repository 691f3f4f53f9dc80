// The libusb link against emulated machines: counting, opening, transfers,
// and the devices it must leave alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ostream>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace varnholt {
namespace {

using emulator::DeviceConfig;
using emulator::EmulatedBus;
using emulator::EmulatedDevice;
using emulator::MachineConfig;

// Fill byte for receive buffers: a position that still holds it after a read was not written. The
// check misses a write of this same value, so it tells most when a whole tail is compared.
constexpr std::uint8_t UNTOUCHED = 0xA5;
using Buffer = std::array<std::uint8_t, LINK_FRAME_SIZE>;

MachineConfig MachineAt(const std::string& location) {
  MachineConfig config;
  config.location = location;
  return config;
}

// Takes the behaviour by value and moves it in, so a test can pass a named behaviour and keep its
// own copy, or hand over a temporary.
MachineConfig MachineWith(emulator::MachineBehaviour behaviour) {
  MachineConfig config;
  config.behaviour = std::move(behaviour);
  return config;
}

bool IsUntouched(std::uint8_t b) { return b == UNTOUCHED; }

// The array starts uninitialised, so the fill has to cover all LINK_FRAME_SIZE bytes before a test
// may compare any of them.
Buffer FilledBuffer() {
  Buffer buffer;
  buffer.fill(UNTOUCHED);
  return buffer;
}

// The bus is declared first so that it outlives every libusb context.
class LinkTest : public ::testing::Test {
 protected:
  // Add the machines that the link should find at its start before calling this. A second call in
  // one test builds the new link while the old one still exists and may hold its machine, then
  // destroys the old one, which leaves earlier references dangling.
  UsbDeviceLink& StartLink(UsbLinkOptions options = {}) {
    m_link = std::make_unique<UsbDeviceLink>(std::move(options));
    EXPECT_TRUE(m_link->Ready());
    return *m_link;
  }

  // One machine that behaves so, and the link with it open and its endpoints taken.
  EmulatedDevice& StartWithMachine(emulator::MachineBehaviour behaviour) {
    // The machine has to be on the bus before the link starts, because the link opens its first
    // machine as it is constructed and TakeEndpoints works on what is open. Tests that need a bare
    // link afterwards read it from m_link.
    EmulatedDevice& machine = m_bus.AddMachine(MachineWith(std::move(behaviour)));
    StartLink().TakeEndpoints();
    return machine;
  }

  // One full round: the send comes first, then the reply is read into a fresh record, so nothing
  // from an earlier exchange can show through. The outcome of the send is not looked at here;
  // callers judge the reply, or ask LastError themselves.
  ReplyRecord Exchange(UsbDeviceLink& link, const CommandFrame& frame) {
    link.SendCommandFrame(frame);
    ReplyRecord reply;
    ReadReply(reply, link);
    return reply;
  }

  EmulatedBus m_bus;
  // Null until StartLink runs. Members are destroyed in reverse order, so this link goes before
  // the bus; links that a test makes as locals are gone even earlier, when the test body ends.
  std::unique_ptr<UsbDeviceLink> m_link;
};

// One bus layout: how many real machines there are, and which of the two kinds of decoy stand
// beside them.
struct CountCase {
  const char* name;
  int machines;
  bool massStorage;
  bool twoEndpoint;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as a dump of the struct's raw bytes. The other case structs below
// have one for the same reason.
inline void PrintTo(const CountCase& row, std::ostream* os) { *os << row.name; }

class CountTest : public LinkTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountTest, CountsMachinesOnlyAndOpensTheFirstAtOnce) {
  const CountCase& c = GetParam();
  std::vector<EmulatedDevice*> decoys;
  // One decoy goes in ahead of the machines and the other after them, so a count that stopped at
  // the first mismatch, or took whatever came first, would be wrong. In the row two_among_decoys
  // the bus has four devices and the count must be 2.
  if (c.massStorage) decoys.push_back(&m_bus.AddDevice(emulator::MassStorageDecoy()));
  for (int i = 0; i < c.machines; ++i) m_bus.AddMachine();
  if (c.twoEndpoint) decoys.push_back(&m_bus.AddDevice(emulator::TwoEndpointVendorDecoy()));

  UsbDeviceLink& link = StartLink();
  // Count, open state and location have to agree: with no machine nothing is open and the location
  // is empty, otherwise the link is open without any call to OpenDevice. Zero opens on the decoys
  // shows that they were judged without being opened.
  EXPECT_EQ(link.CountDevices(), c.machines);
  EXPECT_EQ(link.IsDeviceOpen(), c.machines > 0);
  EXPECT_EQ(link.OpenLocation().empty(), c.machines == 0);
  for (const EmulatedDevice* d : decoys) EXPECT_EQ(d->Opens(), 0u) << d->Location();
}

// The lambda turns each row's name into the test's suffix. GoogleTest accepts letters, digits and
// underscores there and wants every suffix in a suite to be unique, which limits how new rows may
// be named.
INSTANTIATE_TEST_SUITE_P(Machines, CountTest,
                         ::testing::Values(CountCase{"none", 0, false, false},
                                           CountCase{"only_decoys", 0, true, true},
                                           CountCase{"one", 1, false, false},
                                           CountCase{"one_among_decoys", 1, true, true},
                                           CountCase{"two_among_decoys", 2, true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LinkTest, MachinesAreNumberedByBusThenPortPath) {
  // Added out of order: libusb hands them over newest first.
  m_bus.AddMachine(MachineAt("1-3"));
  m_bus.AddMachine(MachineAt("1-1.2"));
  // The decoy's location sorts ahead of every machine. If it took a number, 1-1.2 would become 1
  // instead of 0 and all the expected indexes below would shift by one.
  DeviceConfig decoy = emulator::MassStorageDecoy();
  decoy.location = "1-1.1";
  m_bus.AddDevice(decoy);
  m_bus.AddMachine(MachineAt("1-2"));

  UsbDeviceLink& link = StartLink();
  ASSERT_EQ(link.CountDevices(), 3);
  const std::vector<std::string> expected{"1-1.2", "1-2", "1-3"};
  // The link is not closed between rounds: each open replaces the one before it. The loop expects
  // index 0 at 1-1.2, 1 at 1-2 and 2 at 1-3.
  for (std::uint8_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(link.OpenDevice(n));
    EXPECT_EQ(link.OpenLocation(), expected[n]);
  }

  std::vector<std::string> listed;
  for (const UsbDeviceInfo& d : link.ListDevices()) {
    // Devices that are not machines appear in the listing without an index. For the rest, the
    // index must equal the number of machines already seen, so the listing has to run in the same
    // order as OpenDevice counts: 0, 1, 2.
    if (!d.linkIndex) continue;
    EXPECT_EQ(*d.linkIndex, listed.size());
    listed.push_back(d.location);
  }
  EXPECT_EQ(listed, expected);
}

TEST_F(LinkTest, ALocationFilterShowsOnlyThatMachine) {
  m_bus.AddMachine(MachineAt("1-1"));
  EmulatedDevice& wanted = m_bus.AddMachine(MachineAt("1-4.2"));

  // Filtering comes before numbering, so the wanted machine is index 0 and index 1 does not exist,
  // although two machines are plugged in. The location is checked before OpenDevice(1), because a
  // failed open lets go of the machine that was held.
  UsbDeviceLink& link = StartLink(UsbLinkOptions{.location = "1-4.2", .serial = "", .openAtStart = true});
  EXPECT_EQ(link.CountDevices(), 1);
  EXPECT_EQ(link.OpenLocation(), wanted.Location());
  EXPECT_FALSE(link.OpenDevice(1));
}

TEST_F(LinkTest, ASerialFilterShowsOnlyTheMachineWithThatSerial) {
  // Three machines cover the three outcomes of the filter: another serial, the right serial, and
  // none at all, which must count as no match.
  MachineConfig first = MachineAt("1-1");
  first.serial = "SN-A";
  MachineConfig second = MachineAt("1-3");
  second.serial = "SN-B";
  m_bus.AddMachine(first);
  EmulatedDevice& wanted = m_bus.AddMachine(second);
  m_bus.AddMachine(MachineAt("1-5"));  // no serial at all

  UsbDeviceLink& link = StartLink(UsbLinkOptions{.location = "", .serial = "SN-B", .openAtStart = true});
  EXPECT_EQ(link.CountDevices(), 1);
  EXPECT_EQ(link.OpenLocation(), wanted.Location());
  EXPECT_EQ(link.OpenMachine().serial, "SN-B");

  // A prefix is not the serial, and location and serial must both match.
  EXPECT_EQ(UsbDeviceLink(UsbLinkOptions{.location = "", .serial = "SN-", .openAtStart = false}).CountDevices(), 0);
  // The machine at 1-1 carries SN-A, so each half of this filter matches some machine but no
  // machine matches both. These temporary links do not open at start, so they can count while
  // m_link still holds its machine.
  EXPECT_EQ(UsbDeviceLink(UsbLinkOptions{.location = "1-1", .serial = "SN-B", .openAtStart = false}).CountDevices(), 0);
}

// sysfs ends a value with one newline; whatever comes before it is the value.
TEST_F(LinkTest, SerialAndProductAreReadWholeFromSysfs) {
  MachineConfig twoLines = MachineAt("1-1");
  twoLines.serial = "SN-A\nSN-B";
  twoLines.product = "Counter\nSeven";
  MachineConfig plain = MachineAt("1-2");
  plain.serial = "SN-A";
  m_bus.AddMachine(twoLines);
  m_bus.AddMachine(plain);

  // A reader that stopped at the first newline would see SN-A on both machines and count 2. The
  // full value of the first machine is different, so just the plain one matches.
  EXPECT_EQ(UsbDeviceLink(UsbLinkOptions{.location = "", .serial = "SN-A", .openAtStart = false}).CountDevices(), 1);
  UsbDeviceLink& link = StartLink(UsbLinkOptions{.location = "", .serial = "SN-A\nSN-B", .openAtStart = true});
  EXPECT_EQ(link.CountDevices(), 1);
  EXPECT_EQ(link.OpenLocation(), "1-1");
  EXPECT_EQ(link.ProductName(0), "Counter\nSeven");

  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  // Looked up by location rather than by position, and asserted before use, since dereferencing
  // the end iterator would crash the whole test program instead of failing one test.
  const auto first = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.location == "1-1"; });
  ASSERT_NE(first, devices.end());
  EXPECT_EQ(first->serial, "SN-A\nSN-B");
  EXPECT_EQ(first->product, "Counter\nSeven");
}

// The strings are std::string rather than literals so that a row can build its value, as the one
// with 300 characters does.
struct SerialCase {
  const char* name;
  std::string serial;    // as the machine has it
  std::string expected;  // as every path must read it
};

inline void PrintTo(const SerialCase& row, std::ostream* os) { *os << row.name; }

class SerialReadingTest : public LinkTest, public ::testing::WithParamInterface<SerialCase> {};

// Listing, the --serial filter and the open machine's identity read one
// serial: the station matches the listing's against what the history kept
// from the identity.
TEST_P(SerialReadingTest, ListingFilterAndOpenAgree) {
  MachineConfig config = MachineAt("1-3");
  config.serial = GetParam().serial;
  m_bus.AddMachine(config);

  UsbDeviceLink& link = StartLink();
  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  const auto listed = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.location == "1-3"; });
  ASSERT_NE(listed, devices.end());
  ASSERT_TRUE(link.IsDeviceOpen());
  EXPECT_EQ(listed->serial, GetParam().expected);
  EXPECT_EQ(link.OpenMachine().serial, listed->serial);
  // A serial that reads as empty gives nothing to filter by, so that row ends with the comparison
  // above.
  if (!listed->serial.empty()) {
    link.CloseDevice();  // one link at a time holds the machine
    // The filter is given the serial as the listing returned it, not the one from the row. This
    // proves the round trip: what a user copies from the listing selects that same machine and
    // opens it.
    UsbDeviceLink filtered(UsbLinkOptions{.location = "", .serial = listed->serial, .openAtStart = true});
    EXPECT_EQ(filtered.CountDevices(), 1);
    EXPECT_EQ(filtered.OpenMachine().serial, listed->serial);
  }
}

// The UTF-8 literal is split before the 7 because a hex escape takes in every hex digit that
// follows: \x967 would be a single escape too large for a char. The control characters must come
// through unescaped and unstripped. The long row would expose a path that cuts the serial at the
// length of one descriptor while another path keeps it whole.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialReadingTest,
    ::testing::Values(SerialCase{"Ascii", "SN-0042", "SN-0042"},
                      SerialCase{"Utf8", "Z\xC3\xA4hler-\xE2\x84\x96" "7", "Z\xC3\xA4hler-\xE2\x84\x96" "7"},
                      // Longer than one string descriptor holds (126 units).
                      SerialCase{"ThreeHundredCharacters", std::string(300, 'S'), std::string(300, 'S')},
                      SerialCase{"Empty", "", ""},
                      SerialCase{"ControlCharacters", "SN\x01\tA\x1B[2J", "SN\x01\tA\x1B[2J"}),
    [](const auto& row) { return std::string(row.param.name); });

// The name of a machine that will not open comes from sysfs, as `list` shows it.
TEST_F(LinkTest, TheProductNameOfAMachineIsReadWithoutOpeningIt) {
  // Opening is denied and the link is told not to open at start, so a name for index 0 can come
  // from nowhere but outside the device. Index 2 lies past the two machines and gives an empty
  // name, the same answer as for a machine without one, so callers cannot tell the two apart by
  // the name.
  emulator::MachineBehaviour denied;
  denied.denyOpen = true;
  MachineConfig first = MachineWith(denied);
  first.product = "Denied Counter";
  EmulatedDevice& machine = m_bus.AddMachine(first);
  MachineConfig nameless;
  nameless.product = "";
  m_bus.AddMachine(nameless);
  UsbDeviceLink& link = StartLink(UsbLinkOptions{.location = "", .serial = "", .openAtStart = false});

  EXPECT_EQ(link.ProductName(0), "Denied Counter");
  EXPECT_EQ(link.ProductName(1), "");
  EXPECT_EQ(link.ProductName(2), "");
  EXPECT_EQ(machine.Opens(), 0u);
}

// The threads of this process, by id.
std::set<std::string> TaskIds() {
  std::set<std::string> ids;
  // Linux keeps one directory per thread here, named by its kernel thread id. The listing is a
  // snapshot: threads may start or end while it is read.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// A thread's blocked signals as the kernel shows them: bit n-1 for signal n.
std::uint64_t BlockedSignals(const std::string& taskId) {
  std::ifstream status("/proc/self/task/" + taskId + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 can match just at the start of the line, so this is a
    // prefix test. The label is 7 characters long; stoull skips the tab after it and reads the
    // rest as hex. With SIGUSR2 as signal 12, as on x86, a thread that blocks just that one shows
    // 0000000000000800.
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  // Reached when the thread has no such line, for instance because it has already ended. A fatal
  // assertion cannot be used in a function that returns a value, so the failure is recorded and an
  // empty mask returned.
  ADD_FAILURE() << "no SigBlk for thread " << taskId;
  return 0;
}

// Signals count from 1 and bits from 0, so signal 12 gives 1 << 11 = 0x800. The 64-bit operand
// matters because Linux signal numbers go up to 64. Signal 0 must not be passed: it would shift by
// -1.
std::uint64_t SignalBit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A signal handler must never run on libusb's own thread while the caller
// tears the update down; the caller's mask stays as it was.
TEST_F(LinkTest, ThreadsLibusbStartsHaveTheOutsideSignalsBlocked) {
  // The caller's mask is set to SIGUSR2 alone, a value that is neither empty nor part of the set
  // checked below. A link that cleared the mask or left its own in place would therefore be
  // noticed. New threads inherit the mask of the thread that creates them, so libusb's thread
  // would block just SIGUSR2 unless the link widens the mask around the start.
  m_bus.AddMachine();
  sigset_t callers;
  sigset_t original;
  sigemptyset(&callers);
  sigaddset(&callers, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &callers, &original), 0);
  // The kernel's thread id is needed here because the directories under /proc are named by it; the
  // value from pthread_self would not match.
  const std::string self = std::to_string(gettid());
  const std::uint64_t maskBefore = BlockedSignals(self);
  const std::set<std::string> before = TaskIds();

  StartLink();

  // The mask and the new threads are read while the link is alive. The threads that were not there
  // before are taken to be the ones its start created.
  const std::uint64_t maskAfter = BlockedSignals(self);
  std::vector<std::string> started;
  for (const std::string& id : TaskIds())
    if (before.count(id) == 0) started.push_back(id);
  // The original mask goes back before any of the checks, because a failing ASSERT returns from
  // the test at once and would leave the altered mask to the tests that follow.
  pthread_sigmask(SIG_SETMASK, &original, nullptr);

  EXPECT_EQ(maskAfter, maskBefore);
  EXPECT_EQ(maskBefore, SignalBit(SIGUSR2));
  ASSERT_FALSE(started.empty()) << "libusb started no thread to check";
  // The test is for a superset: all nine signals must be blocked in each new thread, and further
  // blocked ones do no harm.
  std::uint64_t outside = 0;
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGQUIT, SIGUSR1, SIGCHLD, SIGWINCH})
    outside |= SignalBit(s);
  for (const std::string& id : started) EXPECT_EQ(BlockedSignals(id) & outside, outside) << "thread " << id;
}

TEST_F(LinkTest, OpeningTheSecondMachineClosesTheFirst) {
  m_bus.AddMachine();
  m_bus.AddMachine();
  UsbDeviceLink& link = StartLink();
  ASSERT_TRUE(link.IsDeviceOpen());

  // A second link serves as the probe. It does not open at start, since the first link already
  // holds machine 0. Its failed open proves the hold, and the same call succeeding later proves
  // the release.
  UsbDeviceLink other(UsbLinkOptions{.location = "", .serial = "", .openAtStart = false});
  EXPECT_FALSE(other.OpenDevice(0)) << "machine 0 should still be held by the first link";
  EXPECT_EQ(other.LastError().kind, LinkErrorKind::Busy);

  ASSERT_TRUE(link.OpenDevice(1));
  EXPECT_EQ(link.OpenLocation(), "1-2");
  EXPECT_TRUE(other.OpenDevice(0)) << "machine 0 should have been let go";
}

// With two machines the valid indexes are 0 and 1, and machine 0 is open from the start. Asking
// for 2 fails and also lets machine 0 go: a failed open does not fall back to what was open
// before.
TEST_F(LinkTest, AnIndexOutOfRangeFailsWithNoHandleHeld) {
  EmulatedDevice& first = m_bus.AddMachine();
  EmulatedDevice& second = m_bus.AddMachine();
  UsbDeviceLink& link = StartLink();

  EXPECT_FALSE(link.OpenDevice(2));
  EXPECT_FALSE(link.IsDeviceOpen());
  EXPECT_EQ(link.OpenLocation(), "");
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::NotFound);
  link.ResetDevice();  // nothing to reset without a handle
  // The resets of both machines are summed, so a reset that reached either one fails the test.
  // References from earlier AddMachine calls have to stay valid while more machines are added.
  EXPECT_EQ(first.PortResets() + second.PortResets(), 0u);
}

// One endpoint layout per row; everything else about the machine keeps its default.
struct ExchangeCase {
  const char* name;
  emulator::InterfaceSpec usbInterface;
};

inline void PrintTo(const ExchangeCase& row, std::ostream* os) { *os << row.name; }

class ConnectExchangeTest : public LinkTest, public ::testing::WithParamInterface<ExchangeCase> {};

// The endpoints are taken by position (1 and 3), whatever their addresses.
TEST_P(ConnectExchangeTest, TheMachineAcknowledgesTheConnectFrameItReceived) {
  MachineConfig config;
  config.usbInterface = GetParam().usbInterface;
  EmulatedDevice& machine = m_bus.AddMachine(config);
  UsbDeviceLink& link = StartLink();
  ASSERT_TRUE(link.IsDeviceOpen());
  link.TakeEndpoints();

  // The frame is kept in a variable so that the bytes the machine recorded can be compared with
  // those sent, over the whole length. An acknowledgement alone would not show that the frame
  // arrived once and unchanged.
  const CommandFrame connect = MakeConnectFrame();
  const ReplyRecord reply = Exchange(link, connect);
  ASSERT_TRUE(reply.IsComplete());
  EXPECT_EQ(reply.code, REPLY_ACK);
  const std::vector<emulator::RecordedFrame> frames = machine.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], emulator::RecordedFrame(connect.begin(), connect.end()));
  EXPECT_EQ(machine.Report().strayTransfers, 0u);
}

// Bit 0x80 of an endpoint address marks the IN direction. In the second row position 1 is 0x01 and
// position 3 is 0x81, with an OUT endpoint unused between them. Code that assumed fixed addresses,
// or took the last endpoint, would pick the wrong one here.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, ConnectExchangeTest,
    ::testing::Values(ExchangeCase{"unused_in_endpoint_second", emulator::MachineInterface()},
                      ExchangeCase{"unused_out_endpoint_second",
                                   {emulator::USB_CLASS_VENDOR, 0, 0, {{0x01}, {0x03}, {0x81}, {0x82}}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Six bytes are compared by value; the seventh is covered by the returned length alone. From
// offset 7 on the fill must survive, so the link may neither clear the caller's buffer nor copy a
// full frame into it.
TEST_F(LinkTest, ASevenByteReplyLandsAtTheStartOfTheBufferAndNothingElseChanges) {
  m_bus.AddMachine();
  UsbDeviceLink& link = StartLink();
  link.TakeEndpoints();
  link.SendCommandFrame(MakeConnectFrame());

  Buffer buffer = FilledBuffer();
  ASSERT_EQ(link.ReceiveReplyFrame(buffer), 7u);
  const std::array<std::uint8_t, 6> head{0x33, 0xBB, 0x00, 0x80, 0x00, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 7, buffer.end(), IsUntouched));
}

// Frames count from 0, so the machine answers nothing from the first one on. It still records the
// connect frame, which places the timeout in the read and not in the send. A read left pending
// could swallow the reply to a later frame, hence the check for none.
TEST_F(LinkTest, ASilentMachineGivesZeroAndLeavesNothingPending) {
  emulator::MachineBehaviour silent;
  silent.silentFromFrame = 0;
  EmulatedDevice& machine = StartWithMachine(silent);
  UsbDeviceLink& link = *m_link;
  link.SendCommandFrame(MakeConnectFrame());

  Buffer buffer = FilledBuffer();
  EXPECT_EQ(link.ReceiveReplyFrame(buffer), 0u);
  EXPECT_EQ(machine.PendingTransfers(), 0u);
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::Timeout);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), IsUntouched));
  EXPECT_EQ(machine.Frames().size(), 1u);
}

// The error is examined before the receive, because a receive reports its own outcome through the
// same LastError. The operation text is what tells a send that timed out from a read that did.
TEST_F(LinkTest, AFrameTheMachineNeverTakesIsDroppedAndNothingStaysPending) {
  emulator::MachineBehaviour refusing;
  refusing.outNeverAccepted = true;
  EmulatedDevice& machine = StartWithMachine(refusing);
  UsbDeviceLink& link = *m_link;

  link.SendCommandFrame(MakeConnectFrame());
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::Timeout);
  EXPECT_EQ(link.LastError().operation, "send");
  EXPECT_EQ(machine.PendingTransfers(), 0u);
  Buffer buffer = FilledBuffer();
  EXPECT_EQ(link.ReceiveReplyFrame(buffer), 0u);
  EXPECT_TRUE(machine.Frames().empty());
}

// StartLink is used instead of StartWithMachine because the latter takes the endpoints. An open
// machine is not enough for a transfer: the send reaches nobody and the receive returns 0.
TEST_F(LinkTest, NoTransferIsMadeBeforeTheEndpointsAreTaken) {
  EmulatedDevice& machine = m_bus.AddMachine();
  UsbDeviceLink& link = StartLink();
  ASSERT_TRUE(link.IsDeviceOpen());

  link.SendCommandFrame(MakeConnectFrame());
  Buffer buffer = FilledBuffer();
  EXPECT_EQ(link.ReceiveReplyFrame(buffer), 0u);
  EXPECT_TRUE(machine.Frames().empty());
}

struct UnplugCase {
  const char* name;
  bool duringTransfer;  // the plug comes out as a frame arrives, with the transfer under way
  LinkErrorKind first;  // as the kernel reports it: a protocol error for a transfer under way
};

inline void PrintTo(const UnplugCase& row, std::ostream* os) { *os << row.name; }

class UnplugTest : public LinkTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnplugTest, AnUnpluggedMachineFailsEveryTransferUntilTheNextOpen) {
  emulator::MachineBehaviour behaviour;
  // The connect frame is frame 0 and the end frame is frame 1, so the machine acknowledges the
  // first exchange and vanishes during the second.
  if (GetParam().duringTransfer) behaviour.unplugAtFrame = 1;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  UsbDeviceLink& link = *m_link;
  ASSERT_EQ(Exchange(link, MakeConnectFrame()).code, REPLY_ACK);

  if (!GetParam().duringTransfer) machine.Unplug();
  link.SendCommandFrame(MakeEndFrame());
  EXPECT_FALSE(machine.IsPlugged());
  // Just the first failure depends on the moment of the unplugging: Io with a transfer under way,
  // NoDevice otherwise. Each later transfer gives NoDevice in both rows, so code that looks for an
  // unplugged machine must not rely on the first error alone.
  EXPECT_EQ(link.LastError().kind, GetParam().first);

  Buffer buffer = FilledBuffer();
  EXPECT_EQ(link.ReceiveReplyFrame(buffer), 0u);
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::NoDevice);
  link.SendCommandFrame(MakeEndFrame());
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::NoDevice);
  EXPECT_TRUE(link.IsDeviceOpen()) << "nothing else changes until the next open";
  // Just the connect frame was recorded; the end frame interrupted by the unplugging does not
  // count as taken.
  EXPECT_EQ(machine.Frames().size(), 1u);

  // A new count no longer finds the machine. The open that then fails is what finally drops the
  // stale handle.
  EXPECT_EQ(link.CountDevices(), 0);
  EXPECT_FALSE(link.OpenDevice(0));
  EXPECT_FALSE(link.IsDeviceOpen());
}

INSTANTIATE_TEST_SUITE_P(When, UnplugTest,
                         ::testing::Values(UnplugCase{"between_transfers", false, LinkErrorKind::NoDevice},
                                           UnplugCase{"during_a_transfer", true, LinkErrorKind::Io}),
                         [](const auto& row) { return std::string(row.param.name); });

// Shared by the two suites below: one applies the timing to a reply, the other to the
// acknowledgement of a send.
struct LateReplyCase {
  const char* name;
  emulator::LateReply how;
};

inline void PrintTo(const LateReplyCase& row, std::ostream* os) { *os << row.name; }

class LateReplyTest : public LinkTest, public ::testing::WithParamInterface<LateReplyCase> {};

// The kernel hands over a reply that arrives as the read deadline passes in
// the read being cancelled; the machine never sends it again, so those bytes
// are the reply.
TEST_P(LateReplyTest, AReplyThatCameWithTheCancelIsDelivered) {
  emulator::MachineBehaviour behaviour;
  behaviour.replyLatency = std::chrono::milliseconds(RECEIVE_TIMEOUT_MS / 2);
  // Just the first reply is marked as late, so the data frame at the end of the test is answered
  // normally.
  behaviour.lateReplies[0] = GetParam().how;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  UsbDeviceLink& link = *m_link;
  link.SendCommandFrame(MakeConnectFrame());

  Buffer buffer = FilledBuffer();
  // Asserted rather than expected, because the parser is then handed exactly 7 bytes of this
  // buffer.
  ASSERT_EQ(link.ReceiveReplyFrame(buffer), 7u);
  ReplyRecord reply;
  ParseReply(reply, buffer.data(), 7);
  EXPECT_TRUE(reply.IsComplete());
  EXPECT_EQ(reply.code, REPLY_ACK);
  EXPECT_TRUE(std::all_of(buffer.begin() + 7, buffer.end(), IsUntouched));
  // One reply sent in total means the bytes came from the cancelled read itself and not from a
  // repeat.
  EXPECT_EQ(machine.Report().repliesSent, 1u);
  EXPECT_EQ(machine.PendingTransfers(), 0u);

  // The conversation goes on as usual.
  const std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
  EXPECT_EQ(Exchange(link, MakeDataFrame(payload.data(), payload.size())).code, REPLY_ACK);
}

INSTANTIATE_TEST_SUITE_P(How, LateReplyTest,
                         ::testing::Values(LateReplyCase{"carried_by_the_cancel", emulator::LateReply::CarriedByCancel},
                                           LateReplyCase{"completed_at_the_deadline",
                                                         emulator::LateReply::CompletedAtDeadline}),
                         [](const auto& row) { return std::string(row.param.name); });

// Reuses the rows' type for the sending side, where the late event is the acceptance of the frame.
class LateAckTest : public LinkTest, public ::testing::WithParamInterface<LateReplyCase> {};

// A frame the machine took just as its send was given up is a frame sent:
// calling it a timeout would word a failure "not taken" for a frame it has.
TEST_P(LateAckTest, AFrameTakenAsItsSendIsCancelledCountsAsSent) {
  emulator::MachineBehaviour behaviour;
  behaviour.lateAcks[0] = GetParam().how;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  UsbDeviceLink& link = *m_link;

  link.SendCommandFrame(MakeConnectFrame());
  // No error may be left behind even though the send was being cancelled. The reply read below
  // confirms it from the other side: the machine has the frame and answers it.
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::None) << link.LastError().operation;
  EXPECT_EQ(machine.Frames().size(), 1u);
  EXPECT_EQ(machine.PendingTransfers(), 0u);
  ReplyRecord reply;
  ReadReply(reply, link);
  EXPECT_EQ(reply.code, REPLY_ACK);
}

INSTANTIATE_TEST_SUITE_P(How, LateAckTest,
                         ::testing::Values(LateReplyCase{"carried_by_the_cancel", emulator::LateReply::CarriedByCancel},
                                           LateReplyCase{"completed_at_the_deadline",
                                                         emulator::LateReply::CompletedAtDeadline}),
                         [](const auto& row) { return std::string(row.param.name); });

// Handling events again after it failed fails again at once: the wait stops
// instead of spinning to its deadline (two failed reaps per transfer: the
// wait and the wait for its cancel, not thousands).
TEST_F(LinkTest, AnEventHandlingErrorEndsTheWaitAtOnce) {
  // No error count is set here, unlike in the next test, so the failures have to last through both
  // transfers.
  emulator::MachineBehaviour behaviour;
  behaviour.reapErrorsFromFrame = 0;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  Buffer buffer = FilledBuffer();
  std::vector<std::string> ends;
  // LastError tells of the latest operation, so each outcome is noted before the next call
  // replaces it. Joining operation and kind in one string lets a single comparison check both ends
  // in order.
  const auto note = [&] {
    const LinkError error = m_link->LastError();
    ends.push_back(error.operation + ": " + DescribeLinkErrorKind(error.kind));
  };

  m_link->SendCommandFrame(MakeConnectFrame());
  note();
  const std::size_t received = m_link->ReceiveReplyFrame(buffer);
  note();

  EXPECT_EQ(ends, (std::vector<std::string>{"send: input/output error", "receive: input/output error"}));
  // The limit is two transfers with two failed reaps each. A wait that retried until its deadline
  // would go far past 4.
  EXPECT_LE(machine.Report().failedReaps, 4u);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), IsUntouched));
}

// A transfer libusb still holds after an event-handling error is kept, not
// freed (under ASan a free here shows as a use after free when it comes
// back), and is collected once events flow again.
TEST_F(LinkTest, ATransferHeldThroughAnEventErrorIsCollectedWhenEventsFlowAgain) {
  emulator::MachineBehaviour behaviour;
  behaviour.reapErrorsFromFrame = 0;
  // Two errors are just enough for the send: one for its wait and one for the wait for its cancel.
  // Event handling then works again, so the following read can collect the held send as well as
  // its own reply.
  behaviour.reapErrorCount = 2;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  UsbDeviceLink& link = *m_link;

  link.SendCommandFrame(MakeConnectFrame());
  EXPECT_EQ(link.LastError().kind, LinkErrorKind::Io);
  EXPECT_EQ(machine.PendingTransfers(), 1u) << "the send is still the kernel's to give back";

  ReplyRecord reply;
  ReadReply(reply, link);
  EXPECT_TRUE(reply.IsComplete());
  EXPECT_EQ(reply.code, REPLY_ACK);
  EXPECT_EQ(machine.PendingTransfers(), 0u);
  EXPECT_EQ(Exchange(link, MakeEndFrame()).code, REPLY_ACK);
  // Exactly two shows that both errors fell on the first send and that none reached the later
  // exchanges.
  EXPECT_EQ(machine.Report().failedReaps, 2u);
}

// A halted endpoint stays halted until the host clears it, so the three reads must fail alike; a
// link that cleared the halt by itself would break this. The kind is Io, the same as for an
// event-handling error, so Io by itself does not mean the machine is gone.
TEST_F(LinkTest, AStalledReplyEndpointFailsEveryReadUntilTheHaltIsCleared) {
  emulator::MachineBehaviour behaviour;
  behaviour.stallAtFrame = 0;
  EmulatedDevice& machine = StartWithMachine(behaviour);
  UsbDeviceLink& link = *m_link;
  link.SendCommandFrame(MakeConnectFrame());

  Buffer buffer = FilledBuffer();
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(link.ReceiveReplyFrame(buffer), 0u);
    EXPECT_EQ(link.LastError().kind, LinkErrorKind::Io);
  }
  EXPECT_EQ(machine.PendingTransfers(), 0u);
  EXPECT_TRUE(link.IsDeviceOpen()) << "a stall is no unplug";
}

// The reason is compared as exact text, so rewording a message in the link means changing these
// rows too.
struct NotAMachineCase {
  const char* name;
  DeviceConfig device;
  const char* reason;
};

inline void PrintTo(const NotAMachineCase& row, std::ostream* os) { *os << row.name; }

// Vendor class and ids stay the same from row to row; the endpoints alone vary, so they alone can
// be the cause of the refusal. The class is given per interface, which obliges the link to look at
// the interface and not just at the device.
DeviceConfig VendorDevice(std::vector<emulator::EndpointSpec> endpoints) {
  return {"", 0x1209, 0x0009, "Look-alike", emulator::USB_CLASS_PER_INTERFACE,
          {emulator::USB_CLASS_VENDOR, 0, 0, std::move(endpoints)}};
}

class NotAMachineTest : public LinkTest, public ::testing::WithParamInterface<NotAMachineCase> {};

TEST_P(NotAMachineTest, IsNeverCountedOpenedOrReset) {
  EmulatedDevice& device = m_bus.AddDevice(GetParam().device);
  UsbDeviceLink& link = StartLink();
  EXPECT_EQ(link.CountDevices(), 0);

  // What the connect phase does with a device that will not open.
  EXPECT_FALSE(link.OpenDevice(0));
  // The open before it failed, so no handle is held and the reset has to do nothing. The second
  // open shows that a retry after the reset gets no further.
  link.ResetDevice();
  EXPECT_FALSE(link.OpenDevice(0));
  EXPECT_FALSE(link.IsDeviceOpen());

  const emulator::DeviceReport report = device.Report();
  EXPECT_EQ(report.opens, 0u);
  EXPECT_EQ(report.portResets, 0u);
  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  const auto listed = std::find_if(devices.begin(), devices.end(),
                                   [&](const UsbDeviceInfo& d) { return d.location == device.Location(); });
  // A refused device is still listed, with its reason and without an index, so a user can see why
  // it was passed over.
  ASSERT_NE(listed, devices.end());
  EXPECT_FALSE(listed->isMachine);
  EXPECT_FALSE(listed->linkIndex.has_value());
  EXPECT_EQ(listed->reason, GetParam().reason);
}

// Positions in the reasons count from 1. In first_endpoint_in, 0x81 has the IN bit where an OUT
// endpoint is needed, while 0x83 in third place would have passed. In the last row 0x83 has the
// right direction but is an interrupt endpoint, so checking the direction alone would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Devices, NotAMachineTest,
    ::testing::Values(
        NotAMachineCase{"mass_storage", emulator::MassStorageDecoy(), "interface class 0x08, not vendor-specific"},
        NotAMachineCase{"two_endpoints", emulator::TwoEndpointVendorDecoy(), "2 endpoints, needs 3"},
        NotAMachineCase{"first_endpoint_in", VendorDevice({{0x81}, {0x02}, {0x83}}), "endpoint 1 is not bulk OUT"},
        NotAMachineCase{"third_endpoint_interrupt",
                        VendorDevice({{0x01}, {0x82}, {0x83, emulator::ENDPOINT_INTERRUPT, 64, 1}}),
                        "endpoint 3 is not bulk IN"}),
    [](const auto& row) { return std::string(row.param.name); });

// Two stages at which an open can fail. Denied permission stops it at the device itself; a refused
// claim comes later, when a handle already exists and has to be given back.
struct RefusedOpenCase {
  const char* name;
  bool refuseClaim;
  bool denyOpen;
  LinkErrorKind kind;
  const char* operation;
};

inline void PrintTo(const RefusedOpenCase& row, std::ostream* os) { *os << row.name; }

class RefusedOpenTest : public LinkTest, public ::testing::WithParamInterface<RefusedOpenCase> {};

// Someone else's machine is neither taken over nor reset.
TEST_P(RefusedOpenTest, FailsWithNoHandleAndIsNeverReset) {
  const RefusedOpenCase& c = GetParam();
  emulator::MachineBehaviour behaviour;
  behaviour.refuseClaim = c.refuseClaim;
  behaviour.denyOpen = c.denyOpen;
  EmulatedDevice& machine = m_bus.AddMachine(MachineWith(behaviour));
  UsbDeviceLink& link = StartLink();
  EXPECT_FALSE(link.IsDeviceOpen());

  EXPECT_FALSE(link.OpenDevice(0));
  // Copied at once, because the reset and the second open that follow may put another error in its
  // place.
  const LinkError error = link.LastError();
  link.ResetDevice();
  EXPECT_FALSE(link.OpenDevice(0));
  EXPECT_FALSE(link.IsDeviceOpen());
  EXPECT_EQ(link.OpenLocation(), "");

  EXPECT_EQ(error.kind, c.kind);
  EXPECT_EQ(error.operation, c.operation);
  // Messages spell the location out: the machine at 1-1 is named as bus 1 port 1.
  EXPECT_EQ(error.device, "bus 1 port 1");
  const emulator::DeviceReport report = machine.Report();
  EXPECT_EQ(report.portResets, 0u);
  EXPECT_EQ(report.driverDetachRequests, 0u);
  EXPECT_EQ(report.claims, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedOpenTest,
    ::testing::Values(
        RefusedOpenCase{"interface_held_elsewhere", true, false, LinkErrorKind::Busy, "claim interface"},
        RefusedOpenCase{"permission_denied", false, true, LinkErrorKind::PermissionDenied, "open"}),
    [](const auto& row) { return std::string(row.param.name); });

// The endpoints are taken once, before the reset, and the exchange after it works without taking
// them again. The reset therefore has to leave both the open handle and the link's choice of
// endpoints usable.
TEST_F(LinkTest, AResetKeepsAnOpenMachineOpenWithoutDetachingAnything) {
  EmulatedDevice& machine = m_bus.AddMachine();
  UsbDeviceLink& link = StartLink();
  link.TakeEndpoints();

  link.ResetDevice();
  EXPECT_EQ(machine.PortResets(), 1u);
  EXPECT_TRUE(link.IsDeviceOpen());
  EXPECT_EQ(Exchange(link, MakeConnectFrame()).code, REPLY_ACK);
  EXPECT_EQ(machine.Report().driverDetachRequests, 0u);
}

struct NameCase {
  const char* name;
  std::string product;
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::string expected;
};

inline void PrintTo(const NameCase& row, std::ostream* os) { *os << row.name; }

class FriendlyNameTest : public LinkTest, public ::testing::WithParamInterface<NameCase> {};

// The name is checked through the open machine and through the listing, which must agree.
TEST_P(FriendlyNameTest, IsTheProductStringOrTheIds) {
  const NameCase& c = GetParam();
  MachineConfig config;
  config.product = c.product;
  config.vendorId = c.vendorId;
  config.productId = c.productId;
  m_bus.AddMachine(config);

  UsbDeviceLink& link = StartLink();
  ASSERT_TRUE(link.IsDeviceOpen());
  EXPECT_EQ(link.GetFriendlyName(), c.expected);
  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  const auto machine = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.isMachine; });
  ASSERT_NE(machine, devices.end());
  EXPECT_EQ(machine->friendlyName, c.expected);
}

// The fallback is vendor id, colon, product id, in lower-case hex padded to four digits: 0xABCD
// and 0x0042 give abcd:0042, not ABCD:42.
INSTANTIATE_TEST_SUITE_P(Names, FriendlyNameTest,
                         ::testing::Values(NameCase{"product_string", "Counter 7", 0x1209, 0x0001, "Counter 7"},
                                           NameCase{"no_product_string", "", 0xABCD, 0x0042, "abcd:0042"}),
                         [](const auto& row) { return std::string(row.param.name); });

// With one machine, index 5 is out of range and the open fails, yet the name stays. A name from
// GetFriendlyName is thus no sign that a machine is open; IsDeviceOpen answers that.
TEST_F(LinkTest, TheFriendlyNameOfAFailedOpenIsTheLastOneRead) {
  MachineConfig named;
  named.product = "First";
  m_bus.AddMachine(named);
  UsbDeviceLink& link = StartLink();
  ASSERT_EQ(link.GetFriendlyName(), "First");

  EXPECT_FALSE(link.OpenDevice(5));
  EXPECT_EQ(link.GetFriendlyName(), "First");
}

}  // namespace
}  // namespace varnholt
