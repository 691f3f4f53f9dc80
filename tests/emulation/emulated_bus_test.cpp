// Recordings played back as machines on a bus in the process: updates
// recorded on a scripted machine, then run again through the emulated bus,
// as a front end runs them, with the machines' places, arrivals, departures
// and owners as the USB link shows them.
#include "emulation/emulated_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "files/system_error.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/gzip.h"
#include "recording/recording_reader.h"
#include "session/update_session.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"
#include "support/system_codes.h"
#include "recording_script.h"

namespace varnholt::emulation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any wait on a loaded machine under a sanitizer.
constexpr auto GENEROUS = 30s;

// Image(1) holds the bytes of Pattern(1), which the recordings below are made from; another seed
// would no longer match them.
ImageBuffer Image(std::uint8_t seed) {
  const std::vector<std::uint8_t> bytes = Pattern(seed);
  ImageBuffer image;
  image.LoadBytes(bytes.data(), bytes.size());
  return image;
}

// The same length, one byte of pack 1 changed.
ImageBuffer ImageWithPack1Changed() {
  // Starts from the same bytes as Image(1), so that only the frame carrying the changed byte can
  // differ from the recording.
  std::vector<std::uint8_t> bytes = Pattern(1);
  // Flipping a bit changes the byte whatever its value was; assigning a fixed value might happen
  // to leave it as it is.
  bytes[500] ^= 0x01;
  ImageBuffer image;
  image.LoadBytes(bytes.data(), bytes.size());
  return image;
}

// A scripted machine at a place of the test's choosing.
class PlacedLink : public test::ScriptedLink {
 public:
  // Record() names the place, so several recordings can come from different places though all are
  // made by the same kind of scripted link.
  explicit PlacedLink(std::string place) : m_place(std::move(place)) {}
  MachineIdentity OpenMachine() const override {
    MachineIdentity identity = ScriptedLink::OpenMachine();
    // An empty location stays empty: it is how a link with no open machine answers, and filling in
    // the place would make a closed link look open.
    if (!identity.location.empty()) identity.location = m_place;
    return identity;
  }

 private:
  std::string m_place;
};

// Wants pack 0 twice, is silent twice, then takes everything, talks and is done.
void ScriptSuccess(test::ScriptedLink& link) {
  // The replies are queued in the order they are to be read, the connect frame's first; the
  // default reply then covers the packs without counting them here.
  link.Queue(test::AckReply());    // connect
  link.Queue(test::RetryReply());  // pack 0
  link.QueueSilence(2);
  link.defaultReply = test::AckReply();
  // The closing replies wait for the end frame. Queued up front, they would be read as answers to
  // the packs. The reference to link is good for as long as the callback, since link itself holds
  // it.
  link.onSend = [&link](const CommandFrame& frame) {
    if (frame != MakeEndFrame()) return;
    link.Queue(test::AckReply());
    link.Queue(test::MessageReply("Erasing"));
    link.Queue(test::DoneReply());
  };
}

// Takes the connect frame and the first pack, then is unplugged.
void ScriptUnplug(test::ScriptedLink& link) {
  link.defaultReply = test::AckReply();
  link.unplugAtReceive = 2;
}

// What Record() needs to make one recording. With no script named the update succeeds, so
// Record({"1-3", "A1"}) is a whole successful update at 1-3.
struct Machine {
  std::string place;
  std::string serial;
  std::function<void(test::ScriptedLink&)> script = ScriptSuccess;
};

// Gives each test a folder of its own and the two halves of the work: Record() runs an update on a
// scripted machine and returns the recording's path, Load() puts such files on an emulated bus.
// Update() serves both halves, as it takes either kind of link.
class EmulatedBusTest : public ::testing::Test {
 protected:
  // The process number and the test's name keep tests run side by side apart. The name of a
  // parameterised test holds a slash, as in "EndsAsTheRecordingSays/an_unplug", so the path can be
  // two levels deep and needs create_directories, not create_directory.
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("varnholt-emulated-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // History and recordings go under the named folder, so a played update leaves the recording it
  // plays from alone, and concurrent sessions can be given separate folders.
  SessionOptions Options(const std::string& folder) {
    SessionOptions options;
    options.source = "cli";
    options.historyFolder = (m_root / folder).string();
    options.recording.folder = (m_root / folder / "recordings").string();
    options.recording.tool = "9.9.9";
    options.tickPeriod = 0ms;
    return options;
  }

  // One whole update as a front end runs it; what the operator saw, and
  // where the recording was written. From any thread.
  test::RecordingView Update(DeviceLink& link, const ImageBuffer& image, const std::string& folder,
                             std::string* recording = nullptr) {
    // The session keeps to a fixed order: Begin, count, Start, Run, Finish, and the recording's
    // path is known only from Finish. A failed Start is reported with EXPECT, since ASSERT can't
    // be used in a function that returns a value.
    test::RecordingView view;
    UpdateSession session(link, image, view, Options(folder), [](const std::string&) {});
    session.Begin({"/fw.KVF", image.Length(), "abc", "00"});
    session.CountDevices();
    EXPECT_TRUE(session.Start());
    session.Run();
    const std::string written = session.Finish().recording;
    // Callers that only want the view pass no pointer.
    if (recording != nullptr) *recording = written;
    return view;
  }

  // The recording of an update of Image(1) on the scripted machine.
  std::string Record(const Machine& machine) {
    // The device must be added before its serial is set, and the script has to be in place before
    // the update starts to read replies.
    PlacedLink link(machine.place);
    link.AddDevice("Varnholt Counting Machine");
    link.devices[0].serial = machine.serial;
    machine.script(link);
    std::string recording;
    // The folder is named after the place alone, so two machines recorded at 1-2 share
    // "recorded-1-2" and are told apart by the returned paths.
    Update(link, Image(1), "recorded-" + machine.place, &recording);
    EXPECT_FALSE(recording.empty());
    return recording;
  }

  // A refusal becomes a test failure with its reason, and null. ADD_FAILURE doesn't stop the test,
  // so each caller asserts on the bus before using it.
  std::unique_ptr<EmulatedBus> Load(const std::vector<EmulatedMachineSource>& sources) {
    auto loaded = EmulatedBus::Load(sources);
    if (const auto* why = std::get_if<std::string>(&loaded)) {
      ADD_FAILURE() << *why;
      return nullptr;
    }
    // The pointer has to be moved out of the variant, as a unique_ptr can't be copied.
    return std::move(std::get<std::unique_ptr<EmulatedBus>>(loaded));
  }

  // Made in SetUp and removed with all it holds in TearDown; recordings, histories and hand-made
  // files all go below it.
  fs::path m_root;
};

// A row has two sides: script shapes the recording, which is made with Image(1), and image gives
// what is sent when it is played. The remaining fields say how the played update must end.
struct UpdateCase {
  const char* name;
  std::function<void(test::ScriptedLink&)> script;
  std::function<ImageBuffer()> image;  // what the program sends now
  bool success;
  // {} in the row that succeeds, where it isn't compared.
  FailureCause cause;        // when it fails
  // Only a part of the text is given, so that the row needn't spell out the checksums that follow.
  const char* difference;    // FirstDifference holds this; "" for none
  bool goneAfter;            // the machine has left the bus
};
inline void PrintTo(const UpdateCase& row, std::ostream* os) { *os << row.name; }

// Takes WithParamInterface and not TestWithParam, which would bring in a second ::testing::Test
// base beside the one from EmulatedBusTest.
class EmulatedUpdateTest : public EmulatedBusTest, public ::testing::WithParamInterface<UpdateCase> {};

// Records an update at 1-3, plays it on a bus with that one machine, and checks three views of the
// result: what the operator saw, what the bus says of the frames, and whether the machine is still
// listed.
TEST_P(EmulatedUpdateTest, EndsAsTheRecordingSays) {
  const UpdateCase& c = GetParam();
  const std::string recording = Record({"1-3", "A1", c.script});
  const auto bus = Load({{recording, 0ms}});
  ASSERT_TRUE(bus);
  const auto link = bus->MakeLink(UsbLinkOptions{});
  const test::RecordingView view = Update(*link, c.image(), "played");

  EXPECT_EQ(view.successCount, c.success ? 1 : 0);
  // An ASSERT, because failures[0] is read next. Both counts are checked, so an update that
  // reported success and failure at once would not pass.
  ASSERT_EQ(view.failures.size(), c.success ? 0u : 1u);
  if (!c.success) {
    EXPECT_EQ(view.failures[0].cause, c.cause);
  }
  ASSERT_EQ(view.targets.size(), 1u);
  EXPECT_EQ(view.targets[0].location, "1-3");
  EXPECT_EQ(view.targets[0].serial, "A1");
  EXPECT_EQ(view.targets[0].name, "Varnholt Counting Machine");
  // The identity comes from the recording, but the operator must still be able to tell the machine
  // from a real one.
  EXPECT_TRUE(view.targets[0].emulated);
  const std::string difference = bus->FirstDifference("1-3");
  // "" asks for no difference at all. It can't go through find(), which finds an empty text in any
  // string.
  if (*c.difference == '\0') {
    EXPECT_EQ(difference, "");
  } else {
    EXPECT_NE(difference.find(c.difference), std::string::npos) << difference;
  }
  EXPECT_EQ(bus->ListDevices().empty(), c.goneAfter);
  // The departure wakes a watcher that waits after it.
  EXPECT_EQ(bus->WaitForDeviceChange(0ms), c.goneAfter);
}

// A changed byte makes the machine stop answering, so the update ends as NoReply with the machine
// still on the bus. The unplug is part of the recording: the frames match up to it, so there is no
// difference to report, yet the machine is gone.
INSTANTIATE_TEST_SUITE_P(
    Recordings, EmulatedUpdateTest,
    ::testing::Values(
        UpdateCase{"the_recorded_image", ScriptSuccess, [] { return Image(1); }, true, {}, "", false},
        UpdateCase{"another_image_of_the_same_length", ScriptSuccess, ImageWithPack1Changed, false,
                   FailureCause::NoReply, "frame 3 (pack 1) differs from the recorded one (CRC-32 ", false},
        UpdateCase{"an_unplug", ScriptUnplug, [] { return Image(1); }, false, FailureCause::Disconnected, "", true}),
    [](const auto& row) { return std::string(row.param.name); });

// One call on the link: a frame sent, or a reply read (waiting out
// timeouts for as long as it takes when a reply is expected).
struct Step {
  // Send and Receive read different fields: frame counts only for Send and reply only for Receive.
  // The rows fill the other with 0 or {}.
  enum { Send, Receive } call;
  std::size_t frame;             // Send: which of the update's frames
  std::vector<std::uint8_t> reply;  // Receive: the bytes expected; empty: none
  // What LastError() must hold right after the call, None included, so an error left over from an
  // earlier step would show.
  LinkErrorKind kind;            // how the call ended
};

// The recording is built by a function of the update's frames, so that recording and steps refer
// to the same bytes by the same index.
struct FaultCase {
  const char* name;
  std::function<recording::Recording(const std::vector<std::vector<std::uint8_t>>&)> recording;
  std::vector<Step> steps;
  bool goneAfter;
};
inline void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.name; }

class EmulatedFaultTest : public EmulatedBusTest, public ::testing::WithParamInterface<FaultCase> {};

// Drives the link call by call, with no session between, so that each single error kind can be
// seen. The session would turn them into one ending for the whole update.
TEST_P(EmulatedFaultTest, TheLinkEndsEachCallAsTheUsbLinkWould) {
  const FaultCase& c = GetParam();
  const auto frames = UpdateFrames(Pattern(1));
  const fs::path file = m_root / "fault.jsonl.gz";
  // The stream is a temporary, closed at the end of this statement, so the file is completely
  // written before Load reads it.
  std::ofstream(file, std::ios::binary) << recording::PackRecording(c.recording(frames));
  const auto bus = Load({{file.string(), 0ms}});
  ASSERT_TRUE(bus);
  const auto link = bus->MakeLink(UsbLinkOptions{});
  ASSERT_TRUE(link->IsDeviceOpen());
  link->TakeEndpoints();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.call == Step::Send) {
      // The frames are vectors, whose length the compiler doesn't know, so the fixed-size span is
      // built explicitly from a pointer and LINK_FRAME_SIZE; each frame must be at least that
      // long.
      link->SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE>(frames[step.frame].data(), LINK_FRAME_SIZE));
      EXPECT_EQ(link->LastError().kind, step.kind) << "step " << i;
      continue;
    }
    std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
    // A step that expects no bytes reads just once and keeps whatever that read ended with.
    std::size_t got = link->ReceiveReplyFrame(buffer);
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    // Only a timeout is read again, and only while a reply is expected. Any other error ends the
    // loop at once, so an Io or NoDevice in the wrong place is reported and not waited out.
    while (!step.reply.empty() && got == 0 && link->LastError().kind == LinkErrorKind::Timeout &&
           std::chrono::steady_clock::now() < deadline) {
      got = link->ReceiveReplyFrame(buffer);
    }
    // Only the bytes received are compared. With got at 0 this is an empty vector, equal to the {}
    // of a step that expects none.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), step.reply)
        << "step " << i;
    EXPECT_EQ(link->LastError().kind, step.kind) << "step " << i;
    // The place is checked on failed calls only; every recording in the table opens its machine at
    // 1-2.
    if (step.kind != LinkErrorKind::None) {
      EXPECT_EQ(link->LastError().location, "1-2") << "step " << i;
    }
  }
  // Silence, a halted endpoint or a differing frame leaves the machine listed. Only an unplug
  // takes it off the bus and counts as a change for a watcher.
  EXPECT_EQ(bus->ListDevices().empty(), c.goneAfter);
  EXPECT_EQ(bus->WaitForDeviceChange(0ms), c.goneAfter);
}

using K = LinkErrorKind;
// Stands in the rows as Step::reply and is compared with the bytes read, so it has to stay a whole
// reply as a byte vector.
const auto ACK = test::AckReply();

INSTANTIATE_TEST_SUITE_P(
    Faults, EmulatedFaultTest,
    ::testing::Values(
        FaultCase{"silent",
                  [](const auto& f) {
                    // Five recorded reads of 20 ms with nothing in them. The steps read twice, and
                    // each must end as a timeout, with the machine still present.
                    Script s(Pattern(1));
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]);
                    for (int i = 0; i < 5; ++i) s.Receive({}, 20);
                    return s.recording();
                  },
                  {{Step::Send, 0, {}, K::None}, {Step::Receive, 0, ACK, K::None}, {Step::Send, 1, {}, K::None},
                   {Step::Receive, 0, {}, K::Timeout}, {Step::Receive, 0, {}, K::Timeout}},
                  false},
        FaultCase{"a_halted_reply_endpoint",
                  [](const auto& f) {
                    // The recording holds a single Io, but the steps expect it on both reads: the
                    // endpoint stays halted once it has failed.
                    Script s(Pattern(1));
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive({}, 1, K::Io);
                    return s.recording();
                  },
                  {{Step::Send, 0, {}, K::None}, {Step::Receive, 0, ACK, K::None}, {Step::Send, 1, {}, K::None},
                   {Step::Receive, 0, {}, K::Io}, {Step::Receive, 0, {}, K::Io}},
                  false},
        FaultCase{"unplugged_as_a_frame_went",
                  [](const auto& f) {
                    // The recording stops at the failed send. The read and the send after it
                    // aren't recorded, and must still end as NoDevice, because the machine is
                    // gone.
                    Script s(Pattern(1));
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1], K::NoDevice);
                    return s.recording();
                  },
                  {{Step::Send, 0, {}, K::None}, {Step::Receive, 0, ACK, K::None}, {Step::Send, 1, {}, K::NoDevice},
                   {Step::Receive, 0, {}, K::NoDevice}, {Step::Send, 2, {}, K::NoDevice}},
                  true},
        FaultCase{"unplugged_once_a_reply_was_read",
                  [](const auto& f) {
                    // The acknowledgement of f[1] was read before the unplug, so it must still be
                    // delivered when played; NoDevice starts with the read after it.
                    Script s(Pattern(1));
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive(test::AckReply(), 2);
                    s.Receive({}, 1, K::NoDevice);
                    return s.recording();
                  },
                  {{Step::Send, 0, {}, K::None}, {Step::Receive, 0, ACK, K::None}, {Step::Send, 1, {}, K::None},
                   {Step::Receive, 0, ACK, K::None}, {Step::Receive, 0, {}, K::NoDevice}, {Step::Send, 2, {}, K::NoDevice}},
                  true},
        FaultCase{"a_frame_that_differs",
                  [](const auto& f) {
                    // The recording expects f[1], the steps send f[2]. The send itself succeeds,
                    // as the USB transfer would, but the acknowledgement recorded for f[1] is held
                    // back and the read times out.
                    Script s(Pattern(1));
                    s.Open("1-2").Send(f[0]).Receive(test::AckReply(), 2).Send(f[1]).Receive(test::AckReply(), 2);
                    return s.recording();
                  },
                  {{Step::Send, 0, {}, K::None}, {Step::Receive, 0, ACK, K::None}, {Step::Send, 2, {}, K::None},
                   {Step::Receive, 0, {}, K::Timeout}},
                  false}),
    [](const auto& row) { return std::string(row.param.name); });

// Checks the delay from both sides: a read that is surely over before the reply is due gets
// nothing, and the reply doesn't come before the delay has passed.
TEST_F(EmulatedBusTest, AReplyIsReadableOnlyAfterItsRecordedDelay) {
  constexpr auto DELAY = 300ms;
  const auto frames = UpdateFrames(Pattern(1));
  Script s(Pattern(1));
  s.Open("1-2").Send(frames[0]).Receive(test::AckReply(), static_cast<unsigned>(DELAY.count()));
  const fs::path file = m_root / "slow.jsonl.gz";
  std::ofstream(file, std::ios::binary) << recording::PackRecording(s.recording());
  const auto bus = Load({{file.string(), 0ms}});
  ASSERT_TRUE(bus);
  const auto link = bus->MakeLink(UsbLinkOptions{});
  link->TakeEndpoints();
  // Taken before the send, so that the measured time includes all of the wait and the lower bound
  // at the end can't fail by the cost of the send.
  const auto sent = std::chrono::steady_clock::now();
  link->SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE>(frames[0].data(), LINK_FRAME_SIZE));
  std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
  // A read waits for up to RECEIVE_TIMEOUT_MS. If its start plus that time still lies under the
  // 300 ms, the whole read was over before the reply was due, and only then is a timeout certain.
  const auto firstRead = std::chrono::steady_clock::now();
  std::size_t got = link->ReceiveReplyFrame(buffer);
  // Only when this machine was quick enough to read before the reply was due.
  if (firstRead - sent + std::chrono::milliseconds(RECEIVE_TIMEOUT_MS) < DELAY) {
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(link->LastError().kind, LinkErrorKind::Timeout);
  }
  // Bounds the loop, so a reply that doesn't come fails the comparison below and doesn't hang the
  // test.
  const auto deadline = sent + GENEROUS;
  while (got == 0 && std::chrono::steady_clock::now() < deadline) got = link->ReceiveReplyFrame(buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), ACK);
  // The send took 1 ms of the recorded 301 before the read that brought it ended.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, DELAY);
}

TEST_F(EmulatedBusTest, ListsEachMachineAsRecordedInLinkOrder) {
  // Recorded and loaded in orders that both differ from the expected one, so neither can pass for
  // the link order: loaded as 2-1, 1-3, 1-2.4, listed as 1-2.4, 1-3, 2-1.
  const std::string a = Record({"1-3", "A1"});
  const std::string b = Record({"1-2.4", "B2"});
  const std::string c = Record({"2-1", ""});
  const auto bus = Load({{c, 0ms}, {a, 0ms}, {b, 0ms}});
  ASSERT_TRUE(bus);
  const std::vector<UsbDeviceInfo> devices = bus->ListDevices();
  ASSERT_EQ(devices.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected{{"1-2.4", "B2"}, {"1-3", "A1"}, {"2-1", ""}};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const UsbDeviceInfo& d = devices[i];
    EXPECT_EQ(d.location, expected[i].first);
    EXPECT_EQ(d.serial, expected[i].second);
    // The index a device carries must be its position in the list.
    EXPECT_EQ(d.linkIndex, i);
    EXPECT_EQ(d.product, "Varnholt Counting Machine");
    EXPECT_EQ(d.friendlyName, "Varnholt Counting Machine");
    EXPECT_EQ(FormatUsbId(d.vendorId, d.productId), "1209:0001");
    EXPECT_TRUE(d.isMachine && d.configured && d.emulated);
    EXPECT_EQ(d.reason, "");
  }
  // Bus and ports are taken from the place: "1-2.4" is bus 1, then port 2 and port 4 behind it.
  EXPECT_EQ(devices[0].bus, 1);
  EXPECT_EQ(devices[0].ports, (std::vector<std::uint8_t>{2, 4}));
  EXPECT_NE(devices[0].address, devices[1].address) << "one bus numbers its devices apart";
}

// The bus holds A at 1-2 and B at 1-3; seen lists the places that must be left once the options
// and, if asked for, B's device number have been applied.
struct FilterCase {
  const char* name;
  UsbLinkOptions options;
  bool byAddressOfB;  // only the device number B was given
  std::vector<std::string> seen;  // places, in link order
};
inline void PrintTo(const FilterCase& row, std::ostream* os) { *os << row.name; }

class EmulatedLinkFilterTest : public EmulatedBusTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EmulatedLinkFilterTest, SeesWhatTheUsbLinkWouldSee) {
  const FilterCase& c = GetParam();
  const auto bus = Load({{Record({"1-2", "A1"}), 0ms}, {Record({"1-3", "B2"}), 0ms}});
  ASSERT_TRUE(bus);
  std::optional<std::uint8_t> address;
  // The device number is read from the bus and not written into the row, as it isn't known
  // beforehand. B is entry 1 because 1-3 follows 1-2 in the list.
  if (c.byAddressOfB) address = bus->ListDevices().at(1).address;
  UsbLinkOptions options = c.options;
  // Set for every row, whatever its options say, so that the test opens each machine itself from a
  // link that holds none.
  options.openAtStart = false;
  const auto link = bus->MakeLink(options, address);
  ASSERT_EQ(link->CountDevices(), c.seen.size());
  for (std::size_t i = 0; i < c.seen.size(); ++i) {
    EXPECT_EQ(link->ProductName(static_cast<std::uint8_t>(i)), "Varnholt Counting Machine");
    // The index counts the machines that passed the filter, not those on the bus: in the row
    // "a_place", index 0 opens 1-3. Opening the next index moves the link from one machine to the
    // other.
    ASSERT_TRUE(link->OpenDevice(static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(link->OpenMachine().location, c.seen[i]);
  }
  // One past the last index. The failed open must also leave the link closed, even where the loop
  // above had just opened a machine.
  EXPECT_FALSE(link->OpenDevice(static_cast<std::uint8_t>(c.seen.size())));
  EXPECT_EQ(link->LastError().kind, LinkErrorKind::NotFound);
  EXPECT_FALSE(link->IsDeviceOpen());
  EXPECT_EQ(link->OpenMachine().location, "");
}

// Filters add up: in the last row the device number is B's but the place is A's, so no machine is
// left.
INSTANTIATE_TEST_SUITE_P(
    Filters, EmulatedLinkFilterTest,
    ::testing::Values(FilterCase{"none", {}, false, {"1-2", "1-3"}},
                      FilterCase{"a_place", {"1-3", "", true}, false, {"1-3"}},
                      FilterCase{"a_place_with_no_machine", {"1-4", "", true}, false, {}},
                      FilterCase{"a_serial", {"", "A1", true}, false, {"1-2"}},
                      FilterCase{"a_device_number", {}, true, {"1-3"}},
                      FilterCase{"a_device_number_and_another_place", {"1-2", "", true}, true, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(EmulatedBusTest, AMachineHeldByOneLinkIsBusyForAnother) {
  const auto bus = Load({{Record({"1-2", "A1"}), 0ms}});
  ASSERT_TRUE(bus);
  // Not const, as the link is let go further down to free the machine.
  auto first = bus->MakeLink(UsbLinkOptions{});
  ASSERT_TRUE(first->IsDeviceOpen());
  const auto second = bus->MakeLink(UsbLinkOptions{});
  // Being refused the machine doesn't leave the second link blank: it still tells which machine
  // was busy, by place and by name.
  EXPECT_FALSE(second->IsDeviceOpen());
  EXPECT_EQ(second->LastError().kind, LinkErrorKind::Busy);
  EXPECT_EQ(second->LastError().location, "1-2");
  EXPECT_EQ(second->GetFriendlyName(), "Varnholt Counting Machine");
  first.reset();  // a link that goes releases its machine
  // The same link that was refused can try again; it needn't be made anew.
  EXPECT_TRUE(second->OpenDevice(0));
  EXPECT_EQ(second->OpenMachine().serial, "A1");
}

// The window's Update pressed again, after a failure and after a success.
TEST_F(EmulatedBusTest, EachUpdateAfterTheConversationEndedPlaysTheRecordingAgain) {
  const auto bus = Load({{Record({"1-2", "A1"}), 0ms}});
  ASSERT_TRUE(bus);
  const auto link = bus->MakeLink(UsbLinkOptions{});
  // One link serves all three updates. The first fails on the changed byte, and the difference it
  // leaves must be gone after an update that matches, since FirstDifference tells of the latest
  // playing.
  EXPECT_EQ(Update(*link, ImageWithPack1Changed(), "played").failureCount, 1);
  EXPECT_NE(bus->FirstDifference("1-2"), "");
  EXPECT_EQ(Update(*link, Image(1), "played").successCount, 1);
  EXPECT_EQ(bus->FirstDifference("1-2"), "");
  // And once more after a success, where the recording has been played to its end.
  EXPECT_EQ(Update(*link, Image(1), "played").successCount, 1);
}

// An update stopped half way, then the next: the machine takes the connect
// frame again, as the recording's first.
TEST_F(EmulatedBusTest, AnUpdateCutShortIsFollowedByOneFromTheRecordingsStart) {
  const auto bus = Load({{Record({"1-2", "A1"}), 0ms}});
  ASSERT_TRUE(bus);
  const auto link = bus->MakeLink(UsbLinkOptions{});
  // The same connect frame is sent in both rounds. Were the recording to go on from where the
  // first round stopped, the second would be compared with the frame after it.
  const CommandFrame connect = MakeConnectFrame();
  for (int update = 0; update < 2; ++update) {
    ASSERT_TRUE(link->OpenDevice(0));
    link->TakeEndpoints();
    link->SendCommandFrame(connect);
    std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
    std::size_t got = 0;
    // A fresh limit for each round, so a slow first one takes nothing from the second.
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (got == 0 && std::chrono::steady_clock::now() < deadline) got = link->ReceiveReplyFrame(buffer);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), ACK)
        << "update " << update;
    // Closed with most of the recording unplayed. This is what ends the conversation, and the next
    // round's open begins a new one.
    link->CloseDevice();
  }
  // Still no difference: the second connect frame was matched with the recording's first frame,
  // not with a pack.
  EXPECT_EQ(bus->FirstDifference("1-2"), "");
}

TEST_F(EmulatedBusTest, AMachineArrivesAfterItsTimeAndWakesTheWatcher) {
  const std::string a = Record({"1-2", "A1"});
  const std::string b = Record({"1-3", "B2"});
  constexpr auto ARRIVAL = 500ms;
  // Taken before Load, so whenever the bus starts its own count, the arrival can't come sooner
  // than 500 ms after this moment.
  const auto loading = std::chrono::steady_clock::now();
  const auto bus = Load({{a, 0ms}, {b, ARRIVAL}});
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->WatchDeviceChanges());
  const std::size_t early = bus->ListDevices().size();
  // Only when this machine was quick enough to look before the arrival.
  if (std::chrono::steady_clock::now() - loading < ARRIVAL) {
    EXPECT_EQ(early, 1u);
  }

  // The list is read again before each wait, so an arrival that came in between is seen, and a
  // wake for another reason just goes round once more.
  const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
  while (bus->ListDevices().size() < 2 && std::chrono::steady_clock::now() < deadline) bus->WaitForDeviceChange(GENEROUS);
  EXPECT_GE(std::chrono::steady_clock::now() - loading, ARRIVAL);
  const std::vector<UsbDeviceInfo> devices = bus->ListDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].location, "1-3");
  // A late machine can be found and opened by its serial like one that was there from the start.
  EXPECT_EQ(bus->MakeLink(UsbLinkOptions{"", "B2", true})->OpenMachine().location, "1-3");
}

TEST_F(EmulatedBusTest, AWakeEndsAWaitOnAnotherThread) {
  // With its one machine present from the start, the bus has no arrival to come that could end the
  // wait in place of the wake.
  const auto bus = Load({{Record({"1-2", "A1"}), 0ms}});
  ASSERT_TRUE(bus);
  // The wake may come before the wait below has begun or while it is under way; the test sets no
  // order between the two.
  std::thread waker([&] { bus->WakeDeviceWait(); });
  // Woken, not timed out: nothing arrived or left.
  EXPECT_FALSE(bus->WaitForDeviceChange(GENEROUS));
  waker.join();
}

// Links made and used on worker threads while the watcher lists and waits,
// the bus going before its links.
TEST_F(EmulatedBusTest, LinksOnWorkersBesideAWatcherAndPastTheBus) {
  auto bus = Load({{Record({"1-2", "A1"}), 0ms}, {Record({"1-3", "B2"}), 0ms}});
  ASSERT_TRUE(bus);
  std::vector<std::unique_ptr<DeviceLink>> links;
  // Each link is narrowed to one serial, so the two workers don't compete for a machine and
  // neither is told it is busy.
  for (const char* serial : {"A1", "B2"}) links.push_back(bus->MakeLink(UsbLinkOptions{"", serial, false}));
  // Atomic, since the watcher reads it while this thread writes it.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      bus->ListDevices();
      bus->WaitForDeviceChange(GENEROUS);
    }
  });
  // Sized before the threads start: each worker writes its own element, and the vector doesn't
  // grow under them.
  std::vector<test::RecordingView> views(links.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < links.size(); ++i) {
    // The index is captured by value, because the loop goes on changing it. The rest is captured
    // by reference and outlives the workers, which are joined below.
    workers.emplace_back([&, i] {
      // Views only; the sessions' records go to folders of their own.
      views[i] = Update(*links[i], Image(1), "worker-" + std::to_string(i));
    });
  }
  // The views may be read only after this.
  for (std::thread& w : workers) w.join();
  // Set before the wake. The other way round, the watcher could wake, find done still false and
  // wait again for up to 30 s.
  done = true;
  bus->WakeDeviceWait();
  watcher.join();
  for (const test::RecordingView& view : views) EXPECT_EQ(view.successCount, 1);
  // Lets the bus go while both links still exist, then uses one of them.
  bus.reset();
  EXPECT_TRUE(links[0]->OpenDevice(0)) << "the machines outlive the bus with the links";
}

// A file whose one line is this text, packed as the recorder packs.
std::string Packed(const fs::path& path, const std::string& line) {
  // The temporary stream is closed at the end of the statement, so the file is complete when its
  // path is returned.
  std::ofstream(path, std::ios::binary) << recording::GzipText(line + "\n");
  return path.string();
}

class EmulatedBusRefusalTest : public EmulatedBusTest {
 protected:
  // Compares the whole reason, not a part. The ASSERT stands before std::get, which would throw if
  // the sources had loaded; on failure it returns from this helper only.
  void ExpectRefused(const std::vector<EmulatedMachineSource>& sources, const std::string& why) {
    auto loaded = EmulatedBus::Load(sources);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << why;
    EXPECT_EQ(std::get<std::string>(loaded), why);
  }
};

TEST_F(EmulatedBusRefusalTest, TwoMachinesRecordedAtOnePlace) {
  // The clash is between the first and the last source, with a machine at another place between
  // them. The last arrives only after 5 s, yet it is refused at loading and not when it would
  // arrive.
  const std::string a = Record({"1-2", "A1"});
  const std::string b = Record({"1-2", "B2"});
  const std::string c = Record({"1-3", "C3"});
  ExpectRefused({{a, 0ms}, {c, 0ms}, {b, 5s}}, a + " and " + b + " were both recorded at 1-2: one place holds one machine");
}

// An empty list is an error of its own and not a bus without machines.
TEST_F(EmulatedBusRefusalTest, NoRecording) { ExpectRefused({}, "no recording to play as a machine"); }

// Each refused with the file's name first, whatever comes before or after it.
TEST_F(EmulatedBusRefusalTest, AFileThatCannotBePlayed) {
  // Stands first in every load below. It can be played, so the refusal must come from the file
  // after it.
  const std::string good = Record({"1-2", "A1"});
  const std::string missing = (m_root / "gone.jsonl.gz").string();
  // Both beyond any recording's: held or parsed, they would cost memory or stack.
  const std::string longLine =
      Packed(m_root / "long.jsonl.gz", "{\"a\":\"" + std::string(recording::MAX_LINE_BYTES, 'x') + "\"}");
  // 10000 brackets make 10000 bytes, well under the 65536 allowed for a line, so it is the depth
  // that is refused and not the length.
  const std::string deepLine = Packed(m_root / "deep.jsonl.gz", std::string(5000, '[') + std::string(5000, ']'));
  // says is how the reason must begin. Where it ends after the colon, only the file's name is
  // fixed and the rest is left open.
  struct Row {
    std::string path;
    std::string says;
  };
  std::vector<Row> rows = {
      {missing, missing + ": " + files::SystemErrorText(test::MISSING_FILE_CODE)},
      {longLine, longLine + ": line 1 is longer than 65536 bytes, far beyond any recording's"},
      {deepLine, deepLine + ": the first line: its brackets nest deeper than 8 levels"},
      {m_root.string(), m_root.string() + ": "},
  };
  // Latin-1 in the name, where a name may be any bytes: shown decoded.
  if (test::BYTE_NAMES) {
    // The byte E9 alone isn't valid UTF-8, so the reason can't show the name as it stands on disk;
    // the row expects the letter it means in Latin-1.
    const std::string latin1 = Packed(m_root / "caf\xe9.jsonl.gz", "{}");
    rows.push_back({latin1, (m_root / "caf\u00e9.jsonl.gz").string() + ": "});
  }
  for (const auto& row : rows) {
    auto loaded = EmulatedBus::Load({{good, 0ms}, {row.path, 0ms}});
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << row.path;
    const std::string& why = std::get<std::string>(loaded);
    // A reason shorter than expected just compares unequal, since substr stops at the end of the
    // text.
    EXPECT_EQ(why.substr(0, row.says.size()), row.says);
  }
}

}  // namespace
}  // namespace varnholt::emulation
