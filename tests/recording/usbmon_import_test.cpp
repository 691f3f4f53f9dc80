// usbmon captures made into recordings: a scripted update written as pcap
// (through libpcap) and as pcapng (block by block), imported and compared
// call by call; the machine found by its place; damaged captures refused.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/image_identity.h"
#include "protocol/command_frame.h"
#include "protocol/machine_codec.h"
#include "protocol/reply_parser.h"
#include "recording/gzip.h"
#include "recording/recording_format.h"
#include "recording/recording_reader.h"
#include "emulator/usbmon/usbmon_import.h"
#include "support/run_process.h"

namespace varnholt::recording {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t CAPTURE_START_US = 1772357412000000;  // 2026-03-01T09:30:12Z
constexpr std::uint16_t BUS = 1;
constexpr std::uint8_t MACHINE = 5;
constexpr std::uint8_t DECOY = 4;
constexpr std::uint8_t OUT_ENDPOINT = 0x01;
constexpr std::uint8_t IN_ENDPOINT = 0x82;
constexpr std::int32_t CANCELLED = -104;  // -ECONNRESET
constexpr std::int32_t PROTOCOL_ERROR = -71;

// One usbmon event as the kernel's binary interface gives it.
struct UsbEvent {
  std::uint64_t id = 0;
  char type = 'S';
  std::uint8_t transfer = 3;
  std::uint8_t endpoint = 0;
  std::uint8_t devnum = 0;
  std::uint16_t bus = BUS;
  std::optional<std::array<std::uint8_t, 8>> setup;
  std::int64_t us = 0;
  std::int32_t status = 0;
  std::uint32_t length = 0;
  Bytes data;
  std::uint32_t claimed = UINT32_MAX;  // data length the header claims; default: data's
};

template <typename T>
void Put(Bytes& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// 64 bytes of header (48 for the older link type) and the data.
Bytes Packet(const UsbEvent& e, bool mmapped) {
  Bytes p(64, 0);
  Put<std::uint64_t>(p, 0, e.id);
  p[8] = static_cast<std::uint8_t>(e.type);
  p[9] = e.transfer;
  p[10] = e.endpoint;
  p[11] = e.devnum;
  Put<std::uint16_t>(p, 12, e.bus);
  p[14] = e.setup ? 0 : '-';
  p[15] = e.data.empty() ? '<' : 0;
  Put<std::int64_t>(p, 16, e.us / 1000000);
  Put<std::int32_t>(p, 24, static_cast<std::int32_t>(e.us % 1000000));
  Put<std::int32_t>(p, 28, e.status);
  Put<std::uint32_t>(p, 32, e.length);
  Put<std::uint32_t>(p, 36, e.claimed != UINT32_MAX ? e.claimed : static_cast<std::uint32_t>(e.data.size()));
  if (e.setup) std::copy(e.setup->begin(), e.setup->end(), p.begin() + 40);
  if (!mmapped) p.resize(48);
  p.insert(p.end(), e.data.begin(), e.data.end());
  return p;
}

std::array<std::uint8_t, 8> Setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                  std::uint16_t length) {
  return {type,
          request,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
}

Bytes StringDescriptor(const std::string& ascii) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * ascii.size()), 3};
  for (const char c : ascii) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
  return d;
}

Bytes DeviceDescriptor(std::uint16_t vid, std::uint16_t pid) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
          static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8), 0, 1, 1, 2, 3, 1};
}

// A conversation written down as usbmon would see it, with the link calls
// the tool would have recorded for it beside.
class Capture {
 public:
  std::vector<UsbEvent> events;
  std::vector<Event> expected;  // times counted from the open
  std::int64_t now = CAPTURE_START_US;
  std::int64_t openUs = 0;

  // A control transfer; data comes back for IN requests.
  void Control(std::uint8_t devnum, std::array<std::uint8_t, 8> setup, const Bytes& reply = {}) {
    UsbEvent s;
    s.id = NextId();
    s.transfer = 2;
    s.devnum = devnum;
    s.endpoint = (setup[0] & 0x80) != 0 ? 0x80 : 0x00;
    s.setup = setup;
    s.us = Tick(50);
    s.length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
    events.push_back(s);
    UsbEvent c = s;
    c.type = 'C';
    c.setup.reset();
    c.us = Tick(150);
    c.length = static_cast<std::uint32_t>(reply.size());
    c.data = reply;
    events.push_back(c);
  }

  // The kernel's enumeration: a port reset on the hub, the first
  // descriptor at address 0, the new address, the descriptors and strings.
  void Enumerate(std::uint8_t hub, std::uint8_t port, std::uint8_t devnum, const std::string& product,
                 const std::string& serial) {
    const Bytes descriptor = DeviceDescriptor(0x1209, 0x0001);
    Control(hub, Setup(0x23, 0x03, 4, port, 0));
    Control(0, Setup(0x80, 0x06, 0x0100, 0, 64), Bytes(descriptor.begin(), descriptor.begin() + 8));
    Control(hub, Setup(0x23, 0x03, 4, port, 0));
    Control(0, Setup(0x00, 0x05, devnum, 0, 0));
    Control(devnum, Setup(0x80, 0x06, 0x0100, 0, 18), descriptor);
    Control(devnum, Setup(0x80, 0x06, 0x0300, 0, 255), {4, 3, 0x09, 0x04});
    Control(devnum, Setup(0x80, 0x06, 0x0302, 0x0409, 255), StringDescriptor(product));
    Control(devnum, Setup(0x80, 0x06, 0x0303, 0x0409, 255), StringDescriptor(serial));
    Control(devnum, Setup(0x00, 0x09, 1, 0, 0));
  }

  // What the tool's open reads: the languages, the serial, the product. The
  // tool's first open, when it starts, is not part of its recording.
  void Open(std::uint8_t devnum, const std::string& product, const std::string& serial, bool recorded = true) {
    Tick(20000);
    openUs = now + 50;  // the first request's submission
    Control(devnum, Setup(0x80, 0x06, 0x0300, 0, 255), {4, 3, 0x09, 0x04});
    Control(devnum, Setup(0x80, 0x06, 0x0303, 0x0409, 255), StringDescriptor(serial));
    Control(devnum, Setup(0x80, 0x06, 0x0302, 0x0409, 255), StringDescriptor(product));
    if (!recorded) return;
    Event count;
    count.kind = EventKind::Count;
    count.count = 1;
    expected.push_back(count);
    Event open;
    open.kind = EventKind::Open;
    open.tookUs = static_cast<std::uint64_t>(now - openUs);
    open.machine = {"1-2", "1209:0001", product, serial};
    expected.push_back(open);
  }

  // moved: what went out before a cancel; the whole frame is a late acknowledgement.
  void Send(std::uint8_t devnum, const CommandFrame& frame, std::int32_t status = 0,
            std::uint32_t moved = LINK_FRAME_SIZE) {
    const UsbEvent s = Submit(devnum, OUT_ENDPOINT, Bytes(frame.begin(), frame.end()));
    UsbEvent c = s;
    c.type = 'C';
    c.data.clear();
    c.us = Tick(900);
    c.status = status;
    c.length = moved;
    events.push_back(c);
    Event e = Timed(EventKind::Send, s.us, c.us);
    e.bytes = s.data;
    e.result = status == 0 || (status == CANCELLED && moved == LINK_FRAME_SIZE) ? LinkErrorKind::None
               : status == CANCELLED                                            ? LinkErrorKind::Timeout
                                                                                : LinkErrorKind::NoDevice;
    expected.push_back(e);
  }

  // One bulk IN of up to 512 bytes: what came, or nothing when the host
  // cancelled it after 20 ms.
  void Receive(std::uint8_t devnum, const Bytes& reply, std::int32_t status = 0, bool expect = true) {
    const UsbEvent s = Submit(devnum, IN_ENDPOINT, {});
    UsbEvent c = s;
    c.type = 'C';
    c.us = Tick(status == CANCELLED ? 20000 : 700);
    c.status = status;
    c.length = static_cast<std::uint32_t>(reply.size());
    c.data = reply;
    events.push_back(c);
    if (!expect) return;
    Event e = Timed(EventKind::Receive, s.us, c.us);
    e.bytes = reply;
    // A reply that came as the read was cancelled was delivered; a protocol
    // error is an I/O error to libusb.
    e.result = status == 0 || (status == CANCELLED && !reply.empty()) ? LinkErrorKind::None
               : status == CANCELLED                                  ? LinkErrorKind::Timeout
               : status == PROTOCOL_ERROR                             ? LinkErrorKind::Io
                                                                      : LinkErrorKind::NoDevice;
    expected.push_back(e);
  }

  void SendData(std::uint8_t devnum, const Bytes& image, std::uint32_t pack) {
    const std::uint32_t offset = pack * MAX_FRAME_PAYLOAD;
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(MAX_FRAME_PAYLOAD, image.size() - offset));
    const CommandFrame frame = MakeDataFrame(image.data() + offset, length);
    Send(devnum, frame);
    Event& e = expected.back();
    e.reference = FrameReference{pack, offset, length,
                                 Crc32(0, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()))};
    e.bytes.clear();
  }

  // The hub's answer that nothing is plugged in at its port.
  void PortEmpty(std::uint8_t hub, std::uint8_t port) {
    Control(hub, Setup(0xA3, 0x00, 0, port, 4), {0x00, 0x01, 0x00, 0x00});
  }

  // The tool's read that found the machine gone, after its last transfer:
  // usbfs refuses it before usbmon sees it.
  void FoundGone() {
    Event gone = Timed(EventKind::Receive, now, now);
    gone.result = LinkErrorKind::NoDevice;
    expected.push_back(gone);
  }

  void Close() {
    Event close;
    close.kind = EventKind::Close;
    close.atUs = static_cast<std::uint64_t>(now - openUs);
    expected.push_back(close);
  }

  // The file as tcpdump writes it, through libpcap.
  Bytes Pcap(int linkType = LINKTYPE_USB_LINUX_MMAPPED, std::size_t snapLength = 65535) const {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    pcap_t* dead = pcap_open_dead(linkType, static_cast<int>(snapLength));
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, stream);
    for (const UsbEvent& e : events) {
      const Bytes p = Packet(e, linkType == LINKTYPE_USB_LINUX_MMAPPED);
      pcap_pkthdr info{};
      info.ts.tv_sec = e.us / 1000000;
      info.ts.tv_usec = e.us % 1000000;
      info.len = static_cast<bpf_u_int32>(p.size());
      info.caplen = static_cast<bpf_u_int32>(std::min(p.size(), snapLength));
      pcap_dump(reinterpret_cast<u_char*>(dumper), &info, p.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    Bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
  }

  // The file as Wireshark writes it: a section header, one interface, a block per packet.
  Bytes Pcapng() const {
    Bytes file;
    const auto word = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    word(0x0A0D0D0A), word(28), word(0x1A2B3C4D), word(1), word(0xFFFFFFFF), word(0xFFFFFFFF), word(28);
    word(1), word(20), word(LINKTYPE_USB_LINUX_MMAPPED), word(65535), word(20);
    for (const UsbEvent& e : events) {
      const Bytes p = Packet(e, true);
      const std::size_t padded = (p.size() + 3) / 4 * 4;
      const auto total = static_cast<std::uint32_t>(32 + padded);
      const auto ts = static_cast<std::uint64_t>(e.us);
      word(6), word(total), word(0), word(static_cast<std::uint32_t>(ts >> 32)), word(static_cast<std::uint32_t>(ts));
      word(static_cast<std::uint32_t>(p.size())), word(static_cast<std::uint32_t>(p.size()));
      file.insert(file.end(), p.begin(), p.end());
      file.resize(file.size() + padded - p.size(), 0);
      word(total);
    }
    return file;
  }

 private:
  // A bulk transfer of 512 bytes handed to the kernel.
  UsbEvent Submit(std::uint8_t devnum, std::uint8_t endpoint, Bytes data) {
    UsbEvent s;
    s.id = NextId();
    s.devnum = devnum;
    s.endpoint = endpoint;
    s.us = Tick(100);
    s.length = LINK_FRAME_SIZE;
    s.data = std::move(data);
    events.push_back(s);
    return s;
  }
  std::int64_t Tick(std::int64_t us) { return now += us; }
  std::uint64_t NextId() { return 0xffff888100000000u + 0x100 * (++m_ids % 4); }  // addresses are reused
  Event Timed(EventKind kind, std::int64_t at, std::int64_t end) const {
    Event e;
    e.kind = kind;
    e.atUs = static_cast<std::uint64_t>(at - openUs);
    e.tookUs = static_cast<std::uint64_t>(end - at);
    return e;
  }
  std::uint64_t m_ids = 0;
};

// A 1000-byte image that names its model: packs of 496, 496 and 8 bytes.
Bytes TestImage() {
  Bytes image(1000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::memcpy(image.data(), "MQ4725\0\0", 8);
  return image;
}

Bytes Reply(std::uint32_t code) { return EncodeReply(code); }

// Plugged in at 1-2 beside a busy decoy at 1-3, opened once as the tool
// starts and again for the update; then the whole update:
// connect, pack 0, RETRY on pack 1, a silence, the last pack with its ACK
// carried by the read's cancel, the end frame taken only as its send was
// cancelled, two messages and DONE.
Capture ScriptedUpdate(const Bytes& image) {
  Capture c;
  c.Enumerate(1, 3, DECOY, "Stick", "D1");
  c.Enumerate(1, 2, MACHINE, "Varnholt Counting Machine", "A1");
  c.Open(MACHINE, "Varnholt Counting Machine", "A1", false);
  c.Open(MACHINE, "Varnholt Counting Machine", "A1");
  c.Send(MACHINE, MakeConnectFrame());
  c.Receive(DECOY, Reply(REPLY_ACK), 0, false);  // another device's traffic in between
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.SendData(MACHINE, image, 0);
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.SendData(MACHINE, image, 1);
  c.Receive(MACHINE, Reply(REPLY_RETRY));
  c.SendData(MACHINE, image, 1);
  c.Receive(MACHINE, {}, CANCELLED);
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.SendData(MACHINE, image, 2);
  c.Receive(MACHINE, Reply(REPLY_ACK), CANCELLED);
  c.Send(MACHINE, MakeEndFrame(), CANCELLED);
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.Receive(MACHINE, EncodeMessageReply("Erasing"));
  c.Receive(MACHINE, {}, CANCELLED);
  c.Receive(MACHINE, EncodeMessageReply("Verifying"));
  c.Receive(MACHINE, Reply(REPLY_DONE));
  c.Close();
  return c;
}

UsbmonDevice Device(const char* text) {
  const ParsedUsbmonDevice parsed = ParseUsbmonDevice(text);
  EXPECT_TRUE(parsed.device) << parsed.error;
  return parsed.device.value_or(UsbmonDevice{});
}

std::vector<std::string> Lines(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  for (const Event& e : events) lines.push_back(EncodeEvent(e));
  return lines;
}

// ---- a whole update, in each file format ----

struct FormatCase {
  const char* name;
  Bytes (*file)(const Capture&);
};
inline void PrintTo(const FormatCase& row, std::ostream* os) { *os << row.name; }

class WholeUpdateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WholeUpdateTest, EveryCallAsTheToolWouldHaveRecordedIt) {
  const Bytes image = TestImage();
  const Capture capture = ScriptedUpdate(image);
  const UsbmonImport imported = ImportUsbmonBytes(GetParam().file(capture), Device("1-2"), "update.pcapng");
  ASSERT_TRUE(imported.recording) << imported.error;
  EXPECT_EQ(Lines(imported.recording->events), Lines(capture.expected));
  EXPECT_EQ(imported.image, image);
  EXPECT_TRUE(imported.notes.empty()) << imported.notes.front();

  const Header& h = imported.recording->header;
  EXPECT_EQ(h.source, USBMON_SOURCE);
  EXPECT_EQ(h.start, "2026-03-01T09:30:12.044Z");
  EXPECT_EQ(h.machine.location, "1-2");
  EXPECT_EQ(h.machine.usbId, "1209:0001");
  EXPECT_EQ(h.machine.name, "Varnholt Counting Machine");
  EXPECT_EQ(h.machine.serial, "A1");
  EXPECT_EQ(h.image.length, image.size());
  EXPECT_EQ(h.image.model, MODEL_DISPLAY_NAME);
  // The identity every front end computes, of the bytes the capture sent.
  EXPECT_EQ(h.image.sha256, IdentifyImage(image).sha256);
  EXPECT_EQ(h.outcome.result, "success");
  EXPECT_NE(h.imported.find("update.pcapng, bus 1 device 5"), std::string::npos) << h.imported;

  // Written and read back as the player reads it.
  const std::string file = PackRecording(*imported.recording);
  const ReadResult back = ReadRecording(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(back.recording) << back.error;
  EXPECT_EQ(Lines(back.recording->events), Lines(capture.expected));
  EXPECT_EQ(back.recording->header.imported, h.imported);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WholeUpdateTest,
    ::testing::Values(FormatCase{"pcap", [](const Capture& c) { return c.Pcap(); }},
                      FormatCase{"pcapng", [](const Capture& c) { return c.Pcapng(); }},
                      FormatCase{"pcap_48_byte_headers", [](const Capture& c) { return c.Pcap(LINKTYPE_USB_LINUX); }}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- how the capture ends, and where the machine is ----

// As on the real kernel: the reads fail with protocol errors, the hub says
// the port is empty, and the tool's next read finds the machine gone.
TEST(UsbmonImportTest, AnUnplugDuringTheMessagesIsADisconnectInTheResultPhase) {
  const Bytes image = TestImage();
  Capture c;
  c.Enumerate(1, 2, MACHINE, "M", "A1");
  c.PortEmpty(1, 2);  // a moment of the enumeration's reset
  c.Open(MACHINE, "M", "A1");
  c.Send(MACHINE, MakeConnectFrame());
  c.Receive(MACHINE, Reply(REPLY_ACK));
  for (std::uint32_t pack = 0; pack < 3; ++pack) {
    c.SendData(MACHINE, image, pack);
    c.Receive(MACHINE, Reply(REPLY_ACK));
  }
  c.Send(MACHINE, MakeEndFrame());
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.Receive(MACHINE, EncodeMessageReply("Erasing"));
  c.Receive(MACHINE, {}, PROTOCOL_ERROR);
  c.PortEmpty(1, 2);
  c.Receive(MACHINE, {}, PROTOCOL_ERROR);
  c.FoundGone();
  c.Close();
  const UsbmonImport imported = ImportUsbmonBytes(c.Pcap(), Device("1-2"), "unplug.pcap");
  ASSERT_TRUE(imported.recording) << imported.error;
  EXPECT_EQ(Lines(imported.recording->events), Lines(c.expected));
  EXPECT_EQ(imported.recording->header.outcome.result, "failed");
  EXPECT_EQ(imported.recording->header.outcome.phase, "result");
  EXPECT_EQ(imported.recording->header.outcome.reason, "disconnected");
}

TEST(UsbmonImportTest, AnUpdateCutOffMidImageKeepsWhatCameAndSaysTheHashIsUnknown) {
  const Bytes image = TestImage();
  Capture c;
  c.Enumerate(1, 2, MACHINE, "M", "A1");
  c.PortEmpty(1, 2);  // during the enumeration's reset: the machine is still there
  c.Open(MACHINE, "M", "A1");
  c.Send(MACHINE, MakeConnectFrame(), CANCELLED, 64);  // not taken whole
  c.Receive(MACHINE, {}, CANCELLED);
  c.Send(MACHINE, MakeConnectFrame());
  c.Receive(MACHINE, Reply(REPLY_ACK));
  c.SendData(MACHINE, image, 0);
  c.Receive(MACHINE, {}, CANCELLED);
  c.Close();
  // The capture stops while one more read waits.
  UsbEvent waiting;
  waiting.id = 77;
  waiting.devnum = MACHINE;
  waiting.endpoint = IN_ENDPOINT;
  waiting.us = c.now + 100;
  waiting.length = LINK_FRAME_SIZE;
  c.events.push_back(waiting);
  const UsbmonImport imported = ImportUsbmonBytes(c.Pcap(), Device("1-2"), "cut.pcap");
  ASSERT_TRUE(imported.recording) << imported.error;
  EXPECT_EQ(Lines(imported.recording->events), Lines(c.expected));
  EXPECT_EQ(imported.image, Bytes(image.begin(), image.begin() + MAX_FRAME_PAYLOAD));
  const Header& h = imported.recording->header;
  EXPECT_EQ(h.image.length, MAX_FRAME_PAYLOAD);
  EXPECT_EQ(h.image.sha256, "");
  EXPECT_EQ(h.outcome.phase, "transfer");
  std::string notes;
  for (const std::string& n : imported.notes) notes += n + "\n";
  EXPECT_NE(notes.find("SHA-256 is left empty"), std::string::npos) << notes;
  EXPECT_NE(notes.find("still waiting"), std::string::npos) << notes;
}

// tcpdump on the real kernel beside the tool's own recording of the same
// update (RETRY on pack 1, replies 30 ms late; usbmon_fixtures/capture_in_guest.sh
// made them): the import has every call the tool recorded, in order, and
// the same machine, image and outcome. Only the times differ, by how far
// usbmon's clock and the tool's are apart.
TEST(UsbmonImportTest, ACaptureOnTheRealKernelHasTheCallsTheToolRecorded) {
  const std::string fixtures = VARNHOLT_USBMON_FIXTURES;
  const UsbmonImport imported = ImportUsbmon(fixtures + "/kernel_update.pcap", Device("1-1"));
  ASSERT_TRUE(imported.recording) << imported.error;
  const ReadResult recorded = ReadRecordingFile(fixtures + "/kernel_update_recorded.jsonl.gz");
  ASSERT_TRUE(recorded.recording) << recorded.error;
  const auto untimed = [](std::vector<Event> events) {
    for (Event& e : events) e.atUs = e.tookUs = 0;
    return Lines(events);
  };
  EXPECT_EQ(untimed(imported.recording->events), untimed(recorded.recording->events));
  const Header& got = imported.recording->header;
  const Header& want = recorded.recording->header;
  EXPECT_EQ(got.machine.location, want.machine.location);
  EXPECT_EQ(got.machine.usbId, want.machine.usbId);
  EXPECT_EQ(got.machine.name, want.machine.name);
  EXPECT_EQ(got.machine.serial, want.machine.serial);
  EXPECT_EQ(got.image.length, want.image.length);
  EXPECT_EQ(got.image.model, want.image.model);
  EXPECT_EQ(got.image.sha256, want.image.sha256);
  EXPECT_EQ(got.outcome.result, want.outcome.result);
  std::ifstream image(fixtures + "/kernel_update.KVF", std::ios::binary);
  EXPECT_EQ(imported.image, Bytes(std::istreambuf_iterator<char>(image), {}));
}

// The machine found through a hub, and by number when the capture began after it was plugged in.
TEST(UsbmonImportTest, PlacesBehindAHubAndNumbersGivenByHand) {
  Capture c;
  c.Enumerate(1, 1, 2, "Hub", "");  // a hub at 1-1, device 2
  c.Enumerate(2, 3, MACHINE, "M", "A1");
  c.Open(MACHINE, "M", "A1");
  c.Send(MACHINE, MakeConnectFrame());
  c.Receive(MACHINE, Reply(REPLY_ACK));
  const Bytes capture = c.Pcap();
  const UsbmonImport hub = ImportUsbmonBytes(capture, Device("1-1.3"), "hub.pcap");
  ASSERT_TRUE(hub.recording) << hub.error;
  EXPECT_EQ(hub.recording->header.machine.location, "1-1.3");
  EXPECT_EQ(hub.recording->header.machine.name, "M");

  // Without the enumeration the place is unknown, and so are the ids.
  Capture late;
  late.Open(MACHINE, "M", "A1");
  late.Send(MACHINE, MakeConnectFrame());
  late.Receive(MACHINE, Reply(REPLY_ACK));
  const Bytes lateCapture = late.Pcap();
  const UsbmonImport byPlace = ImportUsbmonBytes(lateCapture, Device("1-2"), "late.pcap");
  EXPECT_NE(byPlace.error.find("as 1-2:N"), std::string::npos) << byPlace.error;
  EXPECT_NE(byPlace.error.find("1:5 (place not shown)"), std::string::npos) << byPlace.error;
  const UsbmonImport byNumber = ImportUsbmonBytes(lateCapture, Device("1:5"), "late.pcap");
  EXPECT_NE(byNumber.error.find("name its place too"), std::string::npos) << byNumber.error;
  const UsbmonImport both = ImportUsbmonBytes(lateCapture, Device("1-4:5"), "late.pcap");
  ASSERT_TRUE(both.recording) << both.error;
  EXPECT_EQ(both.recording->header.machine.location, "1-4");
  EXPECT_EQ(both.recording->header.machine.usbId, "");
  EXPECT_NE(both.recording->header.imported.find("place as given"), std::string::npos);
}

// ---- damaged captures ----

struct DamagedCase {
  const char* name;
  Bytes (*file)();
  const char* device;
  const char* error;
};
inline void PrintTo(const DamagedCase& row, std::ostream* os) { *os << row.name; }

class DamagedCaptureTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedCaptureTest, RefusedWithAReason) {
  const UsbmonImport imported = ImportUsbmonBytes(GetParam().file(), Device(GetParam().device), "x.pcap");
  EXPECT_FALSE(imported.recording);
  EXPECT_NE(imported.error.find(GetParam().error), std::string::npos) << imported.error;
}

Bytes Good() { return ScriptedUpdate(TestImage()).Pcap(); }

INSTANTIATE_TEST_SUITE_P(
    Captures, DamagedCaptureTest,
    ::testing::Values(
        DamagedCase{"empty", [] { return Bytes(); }, "1-2", "the capture is empty"},
        DamagedCase{"not_a_capture", [] { return Bytes(100, 'x'); }, "1-2", "not a pcap or pcapng capture"},
        DamagedCase{"cut_short", [] { Bytes f = Good(); f.erase(f.end() - 100, f.end()); return f; }, "1-2",
                    "cut short or damaged"},
        DamagedCase{"network_capture", [] { return ScriptedUpdate(TestImage()).Pcap(1); }, "1-2",
                    "link type is EN10MB (1)"},
        DamagedCase{"no_such_place", Good, "1-7", "shows no device at 1-7 being enumerated"},
        DamagedCase{"no_such_number", Good, "1:9", "shows no device 1:9; it shows on bus 1:"},
        DamagedCase{"not_the_machine", Good, "1:1", "shows no bulk transfer of the device 1:1"},
        DamagedCase{"frames_cut_by_the_snapshot_length", [] { return ScriptedUpdate(TestImage()).Pcap(LINKTYPE_USB_LINUX_MMAPPED, 200); },
                    "1-2", "larger snapshot length"},
        DamagedCase{"a_transfer_without_its_completion", [] {
                      Capture c = ScriptedUpdate(TestImage());
                      // The completion of the first pack's send is lost.
                      for (std::size_t i = 0; i < c.events.size(); ++i) {
                        if (c.events[i].type == 'S' && c.events[i].data.size() == LINK_FRAME_SIZE &&
                            c.events[i].data[3] == (CMD_DATA >> 8)) {
                          c.events.erase(c.events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                          break;
                        }
                      }
                      return c.Pcap();
                    }, "1-2", "never completes, though later ones do"},
        DamagedCase{"a_header_cut_short", [] {
                      Capture c;
                      c.Receive(MACHINE, Reply(REPLY_ACK));
                      c.events[0].claimed = 0;
                      Bytes f = c.Pcap(LINKTYPE_USB_LINUX_MMAPPED, 40);
                      return f;
                    }, "1:5", "fewer than a usbmon header's 64"},
        DamagedCase{"an_event_of_no_kind", [] {
                      Capture c = ScriptedUpdate(TestImage());
                      c.events[3].type = 'Z';
                      return c.Pcap();
                    }, "1-2", "not a usbmon event"},
        DamagedCase{"a_frame_of_another_size", [] {
                      Capture c = ScriptedUpdate(TestImage());
                      for (UsbEvent& e : c.events) {
                        if (e.type == 'S' && e.data.size() == LINK_FRAME_SIZE) {
                          e.data.resize(64);
                          e.length = 64;
                          break;
                        }
                      }
                      return c.Pcap();
                    }, "1-2", "a bulk OUT transfer of 64 bytes, not a 512-byte frame"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- --device ----

struct DeviceCase {
  const char* text;
  std::uint16_t bus;
  const char* place;
  int devnum;  // -1: none; 0: refused
};
inline void PrintTo(const DeviceCase& row, std::ostream* os) { *os << row.text; }

class DeviceArgumentTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceArgumentTest, PlaceNumberOrBoth) {
  const DeviceCase& row = GetParam();
  const ParsedUsbmonDevice parsed = ParseUsbmonDevice(row.text);
  if (row.devnum == 0) {
    EXPECT_FALSE(parsed.device);
    EXPECT_NE(parsed.error.find("--device wants BUS-PORT"), std::string::npos) << parsed.error;
    return;
  }
  ASSERT_TRUE(parsed.device) << parsed.error;
  EXPECT_EQ(parsed.device->bus, row.bus);
  EXPECT_EQ(parsed.device->place, row.place);
  EXPECT_EQ(parsed.device->devnum ? int{*parsed.device->devnum} : -1, row.devnum);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceArgumentTest,
    ::testing::Values(DeviceCase{"1-2", 1, "1-2", -1}, DeviceCase{"3-1.4", 3, "3-1.4", -1},
                      DeviceCase{"1:5", 1, "", 5}, DeviceCase{"2-1.4:17", 2, "2-1.4", 17},
                      DeviceCase{"1", 0, "", 0}, DeviceCase{"1-", 0, "", 0}, DeviceCase{"1-2.", 0, "", 0},
                      DeviceCase{"0-2", 0, "", 0}, DeviceCase{"1-0", 0, "", 0}, DeviceCase{"1:128", 0, "", 0},
                      DeviceCase{"1:0", 0, "", 0}, DeviceCase{"1-2:", 0, "", 0}, DeviceCase{"-1-2", 0, "", 0},
                      DeviceCase{"1-256", 0, "", 0}, DeviceCase{"1-2:5:6", 0, "", 0}),
    [](const auto& row) {
      std::string name;
      for (const char c : std::string(row.param.text)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name + "_" + std::to_string(row.index);
    });

// The mark is the header's only addition, and a recording of the tool's own keeps its layout.
TEST(UsbmonImportTest, TheImportedMarkIsWrittenOnlyWhenSet) {
  Header h;
  EXPECT_EQ(EncodeHeader(h).find("imported"), std::string::npos);
  h.imported = "usbmon capture x.pcap, bus 1 device 5";
  const HeaderResult back = DecodeHeader(EncodeHeader(h));
  ASSERT_TRUE(back.header) << back.error;
  EXPECT_EQ(back.header->imported, h.imported);
}

// The emulator's option, run as a developer would: the file written and
// read back, or one sentence and status 125 with nothing written; and the
// file played back.
TEST(UsbmonImportCommandTest, WritesTheRecordingOrSaysWhyNot) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("varnholt-usbmon-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string capture = (folder / "update.pcap").string();
  const Bytes file = Good();
  std::ofstream(capture, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const std::string out = (folder / "update.jsonl.gz").string();
  const std::vector<Row> rows = {
      {{"--import-usbmon", capture, "--device", "1-7", "-o", out}, 125, capture + ": the capture shows no device at 1-7"},
      {{"--import-usbmon", capture, "--device", "1-2"}, 125, "--import-usbmon CAPTURE wants --device and -o OUT"},
      {{"--device", "1-2", "--", "true"}, 125, "--device and -o belong to --import-usbmon"},
      {{"--import-usbmon", capture, "--device", "1-2", "-o", out},
       0,
       out + ": " + std::to_string(ScriptedUpdate(TestImage()).expected.size()) + " events"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{VARNHOLT_EMULATOR_PATH};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const test::ProcessResult run = test::RunProcess(args);
    EXPECT_EQ(run.exitCode, row.exit) << run.err;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    EXPECT_EQ(fs::exists(out), row.exit == 0) << row.args[3];
  }
  const ReadResult back = ReadRecordingFile(out);
  ASSERT_TRUE(back.recording) << back.error;
  EXPECT_EQ(back.recording->header.machine.serial, "A1");
  EXPECT_EQ(back.recording->header.source, USBMON_SOURCE);

  // The imported update played back beside today's command-line tool: it
  // talks exactly as the captured program did, RETRY and silences included.
  const std::string image = (folder / "image.KVF").string();
  const Bytes bytes = TestImage();
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const test::ProcessResult replay = test::RunProcess(
      {VARNHOLT_EMULATOR_PATH, "--replay", out, "--replay-image", image, "--", VARNHOLT_CLI_PATH, "update", image});
  EXPECT_EQ(replay.exitCode, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("UPDATE SUCCESS!"), std::string::npos) << replay.out;
  EXPECT_NE(replay.err.find("the program talked as recorded"), std::string::npos) << replay.err;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace varnholt::recording
