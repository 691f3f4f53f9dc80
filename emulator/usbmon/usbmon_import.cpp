// The usbmon importer: libpcap reads the capture twice, first to learn which
// device number the machine had and what it is, then to turn its bulk
// transfers into the link calls the tool would have recorded.
#include "emulator/usbmon/usbmon_import.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "files/regular_file.h"
#include "history/history_record.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/machine_codec.h"
#include "protocol/reply_parser.h"
#include "image/image_identity.h"
#include "recording/gzip.h"
#include "text/outside_text.h"

namespace varnholt::recording {

namespace {

// A capture of a whole update is a few MiB; this bounds what is read at all.
constexpr std::size_t MAX_CAPTURE_BYTES = 1024u * 1024 * 1024;

// The usbmon header, as libpcap hands it over: in this host's byte order.
constexpr std::size_t HEADER_BYTES = 48;
// The longer header starts with the same 48 bytes, so the offsets below serve both link types;
// only the place where the data begins differs.
constexpr std::size_t MMAPPED_HEADER_BYTES = 64;
// Byte offsets into the usbmon header. Fields wider than one byte are read through Native, which
// copies them out instead of casting the pointer.
constexpr std::size_t AT_ID = 0;
constexpr std::size_t AT_TYPE = 8;
constexpr std::size_t AT_TRANSFER = 9;
constexpr std::size_t AT_ENDPOINT = 10;
constexpr std::size_t AT_DEVNUM = 11;
constexpr std::size_t AT_BUS = 12;
// Zero here means the eight setup bytes are present; another value means they carry nothing to
// read.
constexpr std::size_t AT_SETUP_FLAG = 14;
constexpr std::size_t AT_SECONDS = 16;
constexpr std::size_t AT_MICROSECONDS = 24;
constexpr std::size_t AT_STATUS = 28;
// The transfer's own length. AT_CAPTURED counts the data bytes usbmon kept of it, which can be
// fewer.
constexpr std::size_t AT_LENGTH = 32;
constexpr std::size_t AT_CAPTURED = 36;
constexpr std::size_t AT_SETUP = 40;
constexpr std::size_t SETUP_BYTES = 8;

constexpr std::uint8_t TRANSFER_CONTROL = 2;
constexpr std::uint8_t TRANSFER_BULK = 3;
constexpr std::uint8_t ENDPOINT_IN = 0x80;
constexpr char EVENT_SUBMIT = 'S';
constexpr char EVENT_COMPLETE = 'C';
// The submission itself was refused, so no completion follows and the status in this event is the
// final one.
constexpr char EVENT_SUBMIT_ERROR = 'E';

// URB status codes, negated errno values as the kernel reports them.
constexpr std::int32_t STATUS_NOENT = -2;          // killed
constexpr std::int32_t STATUS_NODEV = -19;
constexpr std::int32_t STATUS_CONNRESET = -104;    // unlinked: the host gave up waiting
constexpr std::int32_t STATUS_SHUTDOWN = -108;

// Requests of the enumeration.
constexpr std::uint8_t REQUEST_GET_STATUS = 0x00;
constexpr std::uint8_t REQUEST_SET_FEATURE = 0x03;
constexpr std::uint8_t REQUEST_SET_ADDRESS = 0x05;
constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr std::uint8_t REQUEST_SET_CONFIGURATION = 0x09;
// Port requests are addressed to the hub: the event's device number is the hub's, and the low byte
// of the request's index is the port.
constexpr std::uint8_t TYPE_HUB_PORT_OUT = 0x23;
constexpr std::uint8_t TYPE_HUB_PORT_IN = 0xA3;
constexpr std::uint16_t PORT_STATUS_CONNECTION = 0x0001;
constexpr std::uint8_t TYPE_STANDARD_OUT = 0x00;
constexpr std::uint8_t TYPE_STANDARD_IN = 0x80;
constexpr std::uint16_t FEATURE_PORT_RESET = 4;
constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_STRING = 3;
constexpr std::size_t DEVICE_DESCRIPTOR_BYTES = 18;
// The root hub has no port of its own; PlaceOf gives it the bare bus number as its place.
constexpr std::uint8_t ROOT_HUB_DEVNUM = 1;
constexpr unsigned MAX_DEVNUM = 127;

// Keeps the conversion to microseconds inside 64 bits: 2^40 s times 1,000,000 is about 1.1e18,
// below the signed limit of about 9.2e18.
constexpr std::int64_t MAX_SECONDS = std::int64_t{1} << 40;
// A machine that leaves the bus this soon after its last transfer left in
// the middle of the update, and the program's next call found it gone.
constexpr std::int64_t LEFT_DURING_US = 1000000;

// One usbmon event, decoded from its header. It is valid only during the callback that receives
// it, because data points into libpcap's buffer; whoever needs the bytes later has to copy them.
struct Packet {
  std::size_t number = 0;  // from 1, as Wireshark counts them
  std::uint64_t id = 0;
  char type = 0;
  std::uint8_t transfer = 0;
  std::uint8_t endpoint = 0;
  std::uint8_t devnum = 0;
  std::uint16_t bus = 0;
  bool hasSetup = false;
  std::array<std::uint8_t, SETUP_BYTES> setup{};
  std::int64_t us = 0;
  std::int32_t status = 0;
  std::uint32_t length = 0;
  std::span<const std::uint8_t> data;
  bool dataCut = false;  // usbmon had more than the capture kept

  // The setup bytes hold 16-bit values low byte first. A GET_DESCRIPTOR for the device descriptor
  // has setup[2] = 0x00 and setup[3] = 0x01, so Value() is 0x0100: the type in the high byte, the
  // index in the low one.
  std::uint8_t RequestType() const { return setup[0]; }
  std::uint8_t Request() const { return setup[1]; }
  std::uint16_t Value() const { return static_cast<std::uint16_t>(setup[2] | setup[3] << 8); }
  std::uint16_t Index() const { return static_cast<std::uint16_t>(setup[4] | setup[5] << 8); }
};

// Copies the bytes because a header inside libpcap's buffer need not be aligned for T.
template <typename T>
T Native(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::string AtPacket(std::size_t number, const std::string& what) {
  return "packet " + std::to_string(number) + ": " + what;
}

struct PcapClose {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

// Hands every packet to each; the first error, from libpcap or from each,
// ends the reading.
std::string ReadPackets(std::span<const std::uint8_t> capture, const std::function<std::string(const Packet&)>& each) {
  // An empty string means success throughout this importer, and any other string is the reason for
  // stopping. Empty input is answered here because fmemopen may refuse a size of zero.
  if (capture.empty()) return "the capture is empty";
  // fmemopen reads the buffer in place; libpcap closes the stream.
  std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(capture.data()), capture.size(), "rb");
  if (stream == nullptr) return std::string("cannot read the capture: ") + std::strerror(errno);
  char why[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, PcapClose> pcap(pcap_fopen_offline(stream, why));
  // libpcap takes over the stream only when it opens the capture, so on failure it has to be
  // closed here; after success PcapClose does it.
  if (!pcap) {
    std::fclose(stream);
    return std::string("not a pcap or pcapng capture libpcap can read (") + why + ")";
  }
  const int linkType = pcap_datalink(pcap.get());
  if (linkType != LINKTYPE_USB_LINUX && linkType != LINKTYPE_USB_LINUX_MMAPPED) {
    const char* name = pcap_datalink_val_to_name(linkType);
    return "its link type is " + std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(linkType) +
           "), not usbmon's USB_LINUX_MMAPPED (220) or USB_LINUX (189): capture on usbmonN";
  }
  // Chosen once, as a capture opened this way has a single link type for the whole reading.
  const std::size_t headerBytes = linkType == LINKTYPE_USB_LINUX_MMAPPED ? MMAPPED_HEADER_BYTES : HEADER_BYTES;
  for (std::size_t number = 1;; ++number) {
    pcap_pkthdr* info = nullptr;
    const u_char* bytes = nullptr;
    const int r = pcap_next_ex(pcap.get(), &info, &bytes);
    // For a saved capture this code is the regular end of the file, not a failure.
    if (r == PCAP_ERROR_BREAK) return {};
    if (r != 1) return AtPacket(number, std::string("the capture is cut short or damaged (") + pcap_geterr(pcap.get()) + ")");
    // Must come before the field reads below, which reach up to byte 48 of the packet.
    if (info->caplen < headerBytes) {
      return AtPacket(number, std::to_string(info->caplen) + " bytes, fewer than a usbmon header's " +
                                  std::to_string(headerBytes));
    }
    Packet p;
    p.number = number;
    p.id = Native<std::uint64_t>(bytes + AT_ID);
    p.type = static_cast<char>(bytes[AT_TYPE]);
    p.transfer = bytes[AT_TRANSFER];
    p.endpoint = bytes[AT_ENDPOINT];
    p.devnum = bytes[AT_DEVNUM];
    p.bus = Native<std::uint16_t>(bytes + AT_BUS);
    p.hasSetup = bytes[AT_SETUP_FLAG] == 0;
    std::copy_n(bytes + AT_SETUP, SETUP_BYTES, p.setup.begin());
    const auto seconds = Native<std::int64_t>(bytes + AT_SECONDS);
    const auto micro = Native<std::int32_t>(bytes + AT_MICROSECONDS);
    // Checked before the multiplication below, which relies on MAX_SECONDS to stay in range.
    if (seconds < 0 || seconds >= MAX_SECONDS || micro < 0 || micro >= 1000000)
      return AtPacket(number, "its time stamp is no time (" + std::to_string(seconds) + " s " + std::to_string(micro) + " µs)");
    p.us = seconds * 1000000 + micro;
    p.status = Native<std::int32_t>(bytes + AT_STATUS);
    p.length = Native<std::uint32_t>(bytes + AT_LENGTH);
    const auto captured = Native<std::uint32_t>(bytes + AT_CAPTURED);
    if (p.type != EVENT_SUBMIT && p.type != EVENT_COMPLETE && p.type != EVENT_SUBMIT_ERROR)
      return AtPacket(number, "not a usbmon event (type byte " + std::to_string(bytes[AT_TYPE]) + ")");
    // Isochronous descriptors come before the data; no machine has such endpoints.
    if (p.transfer == TRANSFER_CONTROL || p.transfer == TRANSFER_BULK) {
      // The header claims captured bytes, but the file may hold fewer. With 96 bytes kept of a
      // packet, a 64-byte header leaves 32; if usbmon captured 512, data spans 32 bytes and
      // dataCut is set. Taking the smaller number keeps the span inside the packet.
      const std::size_t present = std::min<std::size_t>(captured, info->caplen - headerBytes);
      p.data = std::span<const std::uint8_t>(bytes + headerBytes, present);
      p.dataCut = present < captured;
    }
    // Called before the next pcap_next_ex, which may reuse the buffer p.data points into.
    const std::string wrong = each(p);
    if (!wrong.empty()) return wrong;
  }
}

// ---- the first reading: which device is where, and what it is ----

// One device number on one bus, from its enumeration (or the capture's
// start) to the next enumeration that gives the number to another place.
struct Incarnation {
  // The packets of an incarnation run from firstPacket up to but not including endPacket. If the
  // number is given to another port at packet 900, the old incarnation ends with 899 and the new
  // one starts at 900.
  std::uint16_t bus = 0;
  std::uint8_t devnum = 0;
  std::string place;  // empty when the capture does not show it
  std::size_t firstPacket = 0;
  std::size_t endPacket = SIZE_MAX;  // its number's next incarnation starts here
  // Counts submissions, refused ones included. Choose takes a nonzero count as the sign that a
  // program talked to the device.
  std::uint64_t bulk = 0;
  std::optional<std::array<std::uint8_t, DEVICE_DESCRIPTOR_BYTES>> descriptor;
  std::map<std::uint8_t, std::string> strings;  // by index, decoded
  // False while the number has only been assigned by SET_ADDRESS and has not spoken itself;
  // Listing and Choose pass over such entries.
  bool hasPackets = false;
  // When its hub first said the port is empty once it had talked: a port
  // also looks empty for a moment while it is reset during the enumeration.
  std::optional<std::int64_t> leftUs;
};

// A reset seen at a hub's port and not yet matched to the device number that comes out of it.
struct PortReset {
  std::uint8_t hub = 0;
  std::uint16_t port = 0;
};

// Builds the list of incarnations from the first reading. Control submissions are remembered by
// URB id, and what they asked is applied only when the matching completion reports success. Port
// resets, followed by an address or a first descriptor request, tie a number to a port. Take
// itself refuses nothing; errors of this reading come from ReadPackets.
class Survey {
 public:
  std::string Take(const Packet& p) {
    {
      // The reference is confined to this block: Place, further down, may append to m_all and move
      // its elements.
      Incarnation& inc = Current(p.bus, p.devnum, p.number);
      inc.hasPackets = true;
      if ((p.type == EVENT_SUBMIT || p.type == EVENT_SUBMIT_ERROR) && p.transfer == TRANSFER_BULK) ++inc.bulk;
    }
    if (p.transfer != TRANSFER_CONTROL) return {};
    const Key key{p.bus, p.id};
    if (p.type == EVENT_SUBMIT && p.hasSetup) {
      if (p.RequestType() == TYPE_HUB_PORT_OUT && p.Request() == REQUEST_SET_FEATURE &&
          p.Value() == FEATURE_PORT_RESET) {
        // Only the latest reset on a bus is kept; it waits here until Place uses it up.
        m_resets[p.bus] = PortReset{p.devnum, static_cast<std::uint16_t>(p.Index() & 0xFF)};
      }
      // A controller that addresses devices itself (xHCI) sends no SET_ADDRESS:
      // the first device descriptor asked of a number after a port reset places it.
      if (p.devnum != 0 && IsGetDescriptor(p, DESCRIPTOR_DEVICE)) Place(p.bus, p.devnum, p.number);
      // The completion is interpreted through the setup bytes of its submission, so they are kept
      // under bus and id. A reused id simply overwrites an entry whose completion was not seen.
      m_pending[key] = p.setup;
      return {};
    }
    if (p.type != EVENT_COMPLETE) return {};
    const auto it = m_pending.find(key);
    if (it == m_pending.end()) return {};
    // The completion with the submission's setup put in, so that the same accessors say what was
    // asked while p holds the answer.
    Packet request = p;
    request.setup = it->second;
    m_pending.erase(it);
    // A failed request proves nothing about the device. The pending entry is already gone by now,
    // so the id is free for its next use.
    if (p.status != 0) return {};
    Incarnation& inc = Current(p.bus, p.devnum, p.number);
    // The first data byte is the low byte of the port status, and its lowest bit says whether
    // something is connected. With 0x03 the port is occupied; with 0x02 it is empty.
    if (request.RequestType() == TYPE_HUB_PORT_IN && request.Request() == REQUEST_GET_STATUS && p.data.size() >= 2 &&
        (p.data[0] & PORT_STATUS_CONNECTION) == 0) {
      Left(p.bus, p.devnum, static_cast<std::uint16_t>(request.Index() & 0xFF), p.us);
      return {};
    }
    if (p.devnum == 0 && request.RequestType() == TYPE_STANDARD_OUT && request.Request() == REQUEST_SET_ADDRESS) {
      // The request goes to number 0 and carries the new number as its value. It is applied at the
      // successful completion, since before that the device does not yet answer to the address.
      const std::uint16_t address = request.Value();
      if (address > 0 && address <= MAX_DEVNUM) Place(p.bus, static_cast<std::uint8_t>(address), p.number);
      return {};
    }
    // A shorter read, such as one of only the first 8 bytes, is ignored: the string indexes sit at
    // bytes 15 and 16, and Word and FactsOf count on the full 18.
    if (IsGetDescriptor(request, DESCRIPTOR_DEVICE) && p.data.size() >= DEVICE_DESCRIPTOR_BYTES &&
        p.data[1] == DESCRIPTOR_DEVICE) {
      inc.descriptor.emplace();
      std::copy_n(p.data.begin(), DEVICE_DESCRIPTOR_BYTES, inc.descriptor->begin());
    } else if (IsGetDescriptor(request, DESCRIPTOR_STRING) && (request.Value() & 0xFF) != 0 && p.data.size() >= 2 &&
               p.data[1] == DESCRIPTOR_STRING) {
      // The descriptor's first byte is its own length, the second its type, and UTF-16 units
      // follow from byte 2, low byte first. An end of 8 gives three units, at 2, 4 and 6; an end
      // of 7 gives two, the odd last byte being dropped. String index 0 does not get here, because
      // it lists languages and is no text.
      const std::size_t end = std::min<std::size_t>(p.data.size(), p.data[0]);
      std::u16string units;
      for (std::size_t i = 2; i + 1 < end; i += 2) units.push_back(static_cast<char16_t>(p.data[i] | p.data[i + 1] << 8));
      inc.strings[static_cast<std::uint8_t>(request.Value() & 0xFF)] = DecodeUtf16(units);
    }
    return {};
  }

  // Choose hands out a pointer into this vector, so no packet may go through Take after that
  // choice.
  std::vector<Incarnation>& All() { return m_all; }

 private:
  using Key = std::pair<std::uint16_t, std::uint64_t>;

  static bool IsGetDescriptor(const Packet& p, std::uint8_t type) {
    return p.RequestType() == TYPE_STANDARD_IN && p.Request() == REQUEST_GET_DESCRIPTOR && (p.Value() >> 8) == type;
  }

  // Finds the number's present incarnation or starts one at this packet with no known place. The
  // reference holds only until m_all grows again; that is also why m_current stores indexes and
  // not pointers.
  Incarnation& Current(std::uint16_t bus, std::uint8_t devnum, std::size_t number) {
    const auto it = m_current.find({bus, devnum});
    if (it != m_current.end()) return m_all[it->second];
    Incarnation inc;
    inc.bus = bus;
    inc.devnum = devnum;
    inc.firstPacket = number;
    m_all.push_back(std::move(inc));
    m_current[{bus, devnum}] = m_all.size() - 1;
    return m_all.back();
  }

  static std::string ChildPlace(const std::string& hubPlace, std::uint16_t port) {
    // A place without a dash is a root hub's. Port 2 of root hub "1" is "1-2", and port 4 of a hub
    // sitting there is "1-2.4".
    const bool root = hubPlace.find('-') == std::string::npos;
    return hubPlace + (root ? "-" : ".") + std::to_string(port);
  }

  // The hub says nothing is plugged in at its port: whatever was there has left.
  void Left(std::uint16_t bus, std::uint8_t hub, std::uint16_t port, std::int64_t us) {
    // A hub whose own place is unknown cannot name its ports, so its report is dropped.
    const std::string hubPlace = PlaceOf(bus, hub);
    if (hubPlace.empty()) return;
    const std::string place = ChildPlace(hubPlace, port);
    for (const auto& [key, index] : m_current) {
      Incarnation& inc = m_all[index];
      // Incarnations already replaced are no longer in m_current and are not touched. Later
      // reports of the same empty port leave the first time standing.
      if (key.first == bus && inc.place == place && inc.bulk > 0 && !inc.leftUs) inc.leftUs = us;
    }
  }

  std::string PlaceOf(std::uint16_t bus, std::uint8_t hub) {
    // A place learnt from the enumeration comes first, then the root hub's bus number. An empty
    // result means the capture began after this hub was plugged in.
    const auto it = m_current.find({bus, hub});
    if (it != m_current.end() && !m_all[it->second].place.empty()) return m_all[it->second].place;
    return hub == ROOT_HUB_DEVNUM ? std::to_string(bus) : std::string();
  }

  // The last port reset on the bus names the port the number now sits at.
  void Place(std::uint16_t bus, std::uint8_t devnum, std::size_t number) {
    // Without a reset waiting on this bus there is nothing to tie the number to, so an ordinary
    // descriptor read changes nothing.
    const auto reset = m_resets.find(bus);
    if (reset == m_resets.end()) return;
    const PortReset r = reset->second;
    // A reset places one number at most. Left in the map, it would also claim the next device
    // asked for its descriptor.
    m_resets.erase(reset);
    const std::string hubPlace = PlaceOf(bus, r.hub);
    if (hubPlace.empty()) return;
    const std::string place = ChildPlace(hubPlace, r.port);
    Incarnation& inc = Current(bus, devnum, number);
    if (inc.place == place) return;  // a reset of the device that is there
    // Still the number's first sight, or only now being asked what it is.
    if (inc.place.empty() && (!inc.hasPackets || inc.firstPacket == number)) {
      // Two ways lead here. After SET_ADDRESS the number has no packets of its own yet; after a
      // descriptor request, Take has already set hasPackets, but the request is the number's first
      // packet. A number seen earlier without a place gets a new incarnation below instead, since
      // it may have been another device.
      inc.place = place;
      return;
    }
    // The old entry stays in m_all with its strings and counts, and m_current moves on to the new
    // one, so later packets are credited to the device now at the port.
    inc.endPacket = number;
    Incarnation next;
    next.bus = bus;
    next.devnum = devnum;
    next.place = place;
    next.firstPacket = number;
    m_all.push_back(std::move(next));
    m_current[{bus, devnum}] = m_all.size() - 1;
  }

  // In order of discovery. Entries are appended and not removed, which keeps the indexes in
  // m_current valid.
  std::vector<Incarnation> m_all;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::size_t> m_current;
  std::map<std::uint16_t, PortReset> m_resets;
  std::map<Key, std::array<std::uint8_t, SETUP_BYTES>> m_pending;
};

// Reads a little-endian field of the device descriptor: the vendor ID is at byte 8 and the product
// ID at byte 10.
std::uint16_t Word(const std::array<std::uint8_t, DEVICE_DESCRIPTOR_BYTES>& d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

std::string Describe(const Incarnation& inc) {
  std::string text = std::to_string(inc.bus) + ":" + std::to_string(inc.devnum);
  text += inc.place.empty() ? " (place not shown)" : " at " + inc.place;
  if (inc.descriptor) {
    text += ", " + FormatUsbId(Word(*inc.descriptor, 8), Word(*inc.descriptor, 10));
    // Byte 15 is the index of the product string. An index of 0 means there is none, and it finds
    // nothing because Survey does not store index 0.
    const auto product = inc.strings.find((*inc.descriptor)[15]);
    if (product != inc.strings.end() && !product->second.empty()) text += " \"" + ForTerminal(product->second) + "\"";
  }
  text += ", " + std::to_string(inc.bulk) + " bulk transfers";
  return text;
}

// Returns the tail of an error sentence, so both forms begin with their own punctuation.
std::string Listing(const std::vector<Incarnation>& all, std::uint16_t bus) {
  std::string text;
  for (const Incarnation& inc : all) {
    // Number 0 is shared by devices that have no address yet, so it identifies none of them.
    if (inc.bus != bus || inc.devnum == 0 || !inc.hasPackets) continue;
    text += "\n  " + Describe(inc);
  }
  return text.empty() ? " (it shows nothing on bus " + std::to_string(bus) + ")"
                      : "; it shows on bus " + std::to_string(bus) + ":" + text;
}

// "device at 1-2", "device 1:5", "device 1:5 at 1-2".
std::string Named(const UsbmonDevice& d) {
  std::string text = "device";
  if (d.devnum) text += " " + std::to_string(d.bus) + ":" + std::to_string(*d.devnum);
  if (!d.place.empty()) text += " at " + d.place;
  return text;
}

// The one incarnation the update went to, or why there is none.
std::string Choose(const std::vector<Incarnation>& all, const UsbmonDevice& d, const Incarnation*& chosen) {
  // Filters in two steps: first what fits the user's words, then what carried bulk transfers. A
  // machine plugged in twice but talked to once is therefore found without asking. The pointer is
  // set only on success and points into all.
  std::vector<const Incarnation*> matching;
  for (const Incarnation& inc : all) {
    if (inc.bus != d.bus || !inc.hasPackets) continue;
    if (d.devnum && inc.devnum != *d.devnum) continue;
    // A place the capture does not show is accepted only when the number was given as well.
    // "1-2:5" matches device 5 with no known place, while "1-2" alone does not.
    if (!d.place.empty() && inc.place != d.place && !(d.devnum && inc.place.empty())) continue;
    matching.push_back(&inc);
  }
  if (matching.empty()) {
    std::string why = "the capture shows no " + Named(d);
    if (!d.place.empty() && !d.devnum)
      why += " being enumerated (was it plugged in before the capture began? then name its device number too, as " +
             d.place + ":N)";
    return why + Listing(all, d.bus);
  }
  std::vector<const Incarnation*> talking;
  for (const Incarnation* inc : matching) {
    if (inc->bulk > 0) talking.push_back(inc);
  }
  if (talking.empty()) return "the capture shows no bulk transfer of the " + Named(d) + Listing(all, d.bus);
  // Each of these carried an update or part of one, and the choice is left to the user rather than
  // made by order.
  if (talking.size() > 1) {
    std::string why = "the " + Named(d) + " was plugged in more than once during the capture; name the device number too:";
    for (const Incarnation* inc : talking) why += "\n  " + Describe(*inc);
    return why;
  }
  chosen = talking.front();
  return {};
}

// ---- the second reading: the conversation ----

LinkErrorKind KindOfStatus(std::int32_t status, std::size_t moved, std::size_t whole) {
  // moved and whole matter only for a cancelled transfer. Send passes the full frame size, so a
  // half-sent frame is a timeout; Receive passes 1, so a cancelled read with a single byte still
  // counts as delivered. A cancelled read with nothing moved is a timeout.
  switch (status) {
    case 0: return LinkErrorKind::None;
    case STATUS_NOENT:
    case STATUS_CONNRESET:
      // The host's own cancel after its deadline; what moved before it still counts.
      return moved > 0 && moved >= whole ? LinkErrorKind::None : LinkErrorKind::Timeout;
    // As libusb words them; a protocol error (the bus losing the device
    // mid-transfer) is an I/O error to the link, and the next call finds it gone.
    case STATUS_NODEV:
    case STATUS_SHUTDOWN: return LinkErrorKind::NoDevice;
    default: return LinkErrorKind::Io;
  }
}

// A bulk submission waiting for its completion. The frame is copied here because an OUT transfer's
// bytes come with the submission, and the packet's buffer is gone by the time it completes.
struct Submitted {
  std::int64_t us = 0;
  std::size_t number = 0;
  bool in = false;
  std::vector<std::uint8_t> frame;  // OUT: what went
  bool cut = false;
  std::uint32_t length = 0;
};

// One link call with its raw capture times. The event's own times are filled in last, when the
// start of the recording is known and the calls are in order.
struct Call {
  Event event;
  std::int64_t atUs = 0;  // capture time; made relative at the end
  std::int64_t endUs = 0;
};

// Turns the chosen machine's bulk transfers into calls, each made from a submission and its
// completion. Finish has to follow the last packet, and the rest may be read only if it accepts: a
// nonempty list of calls implies that a first bulk time exists, which OpenUs and OpenEndUs rely
// on. It refers to the incarnation, so the survey must outlive it.
class Conversation {
 public:
  explicit Conversation(const Incarnation& machine) : m_machine(machine) {}

  std::string Take(const Packet& p) {
    // The packet range matters as much as the number: the same number may belong to another device
    // before or after this incarnation.
    if (p.bus != m_machine.bus || p.devnum != m_machine.devnum || p.number < m_machine.firstPacket ||
        p.number >= m_machine.endPacket)
      return {};
    if (p.transfer == TRANSFER_CONTROL) {
      TakeControl(p);
      return {};
    }
    if (p.transfer != TRANSFER_BULK) return {};
    const bool in = (p.endpoint & ENDPOINT_IN) != 0;
    if (p.type == EVENT_SUBMIT) {
      if (!m_firstBulkUs) m_firstBulkUs = p.us;
      // The kernel reuses a URB's address only once it has come back.
      const auto earlier = m_pending.find(p.id);
      // The id is still waiting and yet submitted again, so its completion is missing from the
      // capture and the call's result cannot be known.
      if (earlier != m_pending.end()) return NeverCompleted(earlier->second);
      Submitted s{p.us, p.number, in, {}, p.dataCut, p.length};
      if (!in) s.frame.assign(p.data.begin(), p.data.end());
      m_pending[p.id] = std::move(s);
      return {};
    }
    if (p.type == EVENT_SUBMIT_ERROR) {
      if (!m_firstBulkUs) m_firstBulkUs = p.us;
      Call call;
      call.event.kind = in ? EventKind::Receive : EventKind::Send;
      // Nothing was moved, so with a cancel status this becomes a timeout and not a success.
      call.event.result = KindOfStatus(p.status, 0, 1);
      // Noted separately because a refused send leaves no call in which Reassemble could see that
      // the machine was gone.
      if (call.event.result == LinkErrorKind::NoDevice) m_gone = true;
      if (!in) {
        // usbmon keeps no bytes of a refused submission, and a send is its frame.
        m_notes.insert("sends refused at submission are left out: usbmon keeps no frame for them");
        return {};
      }
      // A refused submission ends where it began and is recorded as a call of zero duration.
      call.atUs = call.endUs = p.us;
      m_lastCompletion = p.number;
      m_calls.push_back(std::move(call));
      return {};
    }
    const auto it = m_pending.find(p.id);
    // Without the submission the start time and, for a send, the frame are unknown. Such
    // completions are counted for a note and do not stop the import.
    if (it == m_pending.end()) {
      ++m_orphans;
      return {};
    }
    Submitted s = std::move(it->second);
    m_pending.erase(it);
    // Set even if Send then leaves the transfer out, because Finish uses it to judge which events
    // the capture should have held.
    m_lastCompletion = p.number;
    return s.in ? Receive(s, p) : Send(s, p);
  }

  std::string Finish() {
    for (const auto& [id, s] : m_pending) {
      // Tells a lost event from an end of capture. With the last completion at packet 800, a
      // transfer submitted at 790 and still waiting is an error, while one submitted at 801 was
      // merely under way when the capture stopped and becomes a note.
      if (s.number < m_lastCompletion) return NeverCompleted(s);
      m_notes.insert("the capture ends while a " + std::string(s.in ? "receive" : "send") +
                     " was still waiting (" + AtPacket(s.number, "") + "left out)");
    }
    if (m_orphans > 0)
      m_notes.insert(std::to_string(m_orphans) +
                     " completions of transfers submitted before the capture began were left out");
    if (m_calls.empty()) return "the capture shows no completed bulk transfer of " + Describe(m_machine);
    return {};
  }

  std::vector<Call>& Calls() { return m_calls; }
  // Without a visible string read the first bulk submission stands in for the opening, and
  // OpenEndUs then returns the same moment, so the opening takes no time.
  std::optional<std::int64_t> OpenUs() const { return m_openUs ? m_openUs : m_firstBulkUs; }
  std::int64_t OpenEndUs() const { return m_openEndUs.value_or(*OpenUs()); }
  const std::set<std::string>& Notes() const { return m_notes; }
  bool Gone() const { return m_gone; }

 private:
  static std::string NeverCompleted(const Submitted& s) {
    return AtPacket(s.number, std::string("the bulk ") + (s.in ? "IN" : "OUT") +
                                  " transfer submitted here never completes, though later ones do: the capture "
                                  "lost events (usbmon drops them when its buffer is full)");
  }

  // The string reads that come after the enumeration and before the first
  // bulk transfer are the program opening the machine; each open starts with
  // the list of languages, and only the last open before the update counts
  // (the command-line tool opens once when it starts, unrecorded).
  void TakeControl(const Packet& p) {
    // Once bulk traffic has begun, the opening is settled and later string reads must not move it.
    if (m_firstBulkUs) return;
    if (p.type == EVENT_SUBMIT && p.hasSetup) {
      const bool strings = p.RequestType() == TYPE_STANDARD_IN && p.Request() == REQUEST_GET_DESCRIPTOR &&
                           (p.Value() >> 8) == DESCRIPTOR_STRING;
      if (p.RequestType() == TYPE_STANDARD_OUT && p.Request() == REQUEST_SET_CONFIGURATION) {
        // Setting the configuration belongs to the enumeration, so string reads before it were not
        // the program's opening.
        m_openUs.reset();
        m_openEndUs.reset();
      } else if (strings && (!m_openUs || (p.Value() & 0xFF) == 0)) {
        // Index 0 starts an opening afresh; another index starts one only if none is under way.
        // For reads of 0, 2, 0, 2, 3 the opening begins at the second 0.
        m_openUs = p.us;
        m_openEndUs.reset();
      }
    } else if (p.type == EVENT_COMPLETE && m_openUs) {
      // Moves forward with each control completion until the first bulk submission, so it ends up
      // at the last one before the update.
      m_openEndUs = p.us;
    }
  }

  std::string Send(const Submitted& s, const Packet& done) {
    if (s.length == 0) {
      m_notes.insert("zero-length sends are left out: the link never makes one");
      return {};
    }
    // The submitted length is compared with what was kept, because a shortened frame could neither
    // be decoded nor replayed.
    if (s.cut || s.frame.size() != s.length)
      return AtPacket(s.number, "the capture kept " + std::to_string(s.frame.size()) + " of the frame's " +
                                    std::to_string(s.length) + " bytes: capture with a larger snapshot length (-s 0)");
    if (s.length != LINK_FRAME_SIZE)
      return AtPacket(s.number, "a bulk OUT transfer of " + std::to_string(s.length) + " bytes, not a " +
                                    std::to_string(LINK_FRAME_SIZE) + "-byte frame");
    Call call;
    call.event.kind = EventKind::Send;
    call.event.bytes = s.frame;
    // Uses the completion's length, the bytes that really went out, and not the length asked for
    // at submission.
    call.event.result = KindOfStatus(done.status, done.length, LINK_FRAME_SIZE);
    call.atUs = s.us;
    call.endUs = done.us;
    m_calls.push_back(std::move(call));
    return {};
  }

  std::string Receive(const Submitted& s, const Packet& done) {
    // The bytes of a read arrive with its completion, so it is the completion that has to be whole
    // here; the submission supplies just the start time.
    if (done.dataCut)
      return AtPacket(done.number, "the capture kept " + std::to_string(done.data.size()) +
                                       " bytes of a reply that had more: capture with a larger snapshot length (-s 0)");
    if (done.data.size() > LINK_FRAME_SIZE)
      return AtPacket(done.number, "a bulk IN transfer brought " + std::to_string(done.data.size()) +
                                       " bytes, more than the link's " + std::to_string(LINK_FRAME_SIZE));
    Call call;
    call.event.kind = EventKind::Receive;
    call.event.bytes.assign(done.data.begin(), done.data.end());
    // A read that carried bytes as it was cancelled delivered them, as the link says.
    call.event.result = KindOfStatus(done.status, done.data.size(), 1);
    call.atUs = s.us;
    call.endUs = done.us;
    m_calls.push_back(std::move(call));
    return {};
  }

  const Incarnation& m_machine;
  std::map<std::uint64_t, Submitted> m_pending;
  std::vector<Call> m_calls;
  // A set, so that a note raised for many transfers is reported once.
  std::set<std::string> m_notes;
  std::size_t m_orphans = 0;
  bool m_gone = false;
  std::size_t m_lastCompletion = 0;
  std::optional<std::int64_t> m_firstBulkUs;
  std::optional<std::int64_t> m_openUs;
  std::optional<std::int64_t> m_openEndUs;
};

// ---- what the frames say: the image and how far the update got ----

struct Progress {
  // These flags are only ever raised, even across a reconnect, so they record the furthest point
  // reached; OutcomeOf ranks them.
  bool connectAcked = false;
  bool dataSent = false;
  bool endSent = false;
  bool endAcked = false;
  bool done = false;
  bool gone = false;
};

struct DataFrame {
  // An index into the sorted list of calls. The list may grow at its end afterwards but must not
  // be reordered while these are in use.
  std::size_t call = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Puts the image together the way the machine does: after ACK the next
// pack, after RETRY the same one again, after a connect frame from the start.
Progress Reassemble(const std::vector<Call>& calls, std::vector<std::uint8_t>& image, bool& complete,
                    std::vector<DataFrame>& frames) {
  Progress progress;
  // The last whole reply since the last frame, when one came.
  bool replied = false;
  std::uint32_t reply = 0;
  enum class Sent { None, Connect, Data, End } last = Sent::None;
  bool packed = false;  // a data frame since the last connect frame
  std::uint64_t pack = 0;
  // Points at the bytes inside calls, which this function leaves unchanged.
  const std::vector<std::uint8_t>* previousData = nullptr;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Event& e = calls[i].event;
    if (e.result == LinkErrorKind::NoDevice) progress.gone = true;
    if (e.kind == EventKind::Receive) {
      ReplyRecord record;
      // The record is new for each receive, so a reply counts only if one receive holds it whole.
      // Incomplete ones leave the state as it was, as if nothing had come.
      ParseReply(record, e.bytes.data(), e.bytes.size());
      if (!record.IsComplete()) continue;
      replied = true;
      reply = record.code;
      if (record.code == REPLY_DONE) progress.done = true;
      // The same ACK code answers connect, data and end frames, so its meaning depends on the last
      // frame sent.
      if (record.code == REPLY_ACK && last == Sent::Connect) progress.connectAcked = true;
      if (record.code == REPLY_ACK && last == Sent::End) progress.endAcked = true;
      continue;
    }
    if (e.kind != EventKind::Send) continue;
    const std::optional<DecodedFrame> frame = DecodeCommandFrame(e.bytes);
    // Bytes that are no command frame stay in the recording but change neither the pack number nor
    // the reply awaited.
    if (!frame) continue;
    if (frame->command == CMD_CONNECT) {
      last = Sent::Connect;
      packed = false;
      previousData = nullptr;
    } else if (frame->command == CMD_END) {
      last = Sent::End;
      progress.endSent = true;
    } else if (frame->command == CMD_DATA) {
      // With pack 3 sent last, RETRY keeps 3 and ACK moves to 4. Without a whole reply, the same
      // bytes again mean 3 and different bytes mean 4. Equal bytes after an ACK are the next pack,
      // because an image may repeat its content.
      const bool again =
          packed && ((replied && reply == REPLY_RETRY) || (!replied && previousData != nullptr && *previousData == e.bytes));
      pack = !packed ? 0 : again ? pack : pack + 1;
      packed = true;
      last = Sent::Data;
      progress.dataSent = true;
      previousData = &e.bytes;
      const std::uint64_t offset = pack * MAX_FRAME_PAYLOAD;
      const auto length = static_cast<std::uint32_t>(frame->payload.size());
      // A pack is appended only where the image now ends. After a reconnect with two packs in
      // hand, packs 0 and 1 are passed over and pack 2 continues the image, so repeats do not
      // double it. The upper limit keeps offsets within the 32 bits of a FrameReference.
      if (offset == image.size() && !complete && offset + length <= UINT32_MAX) {
        image.insert(image.end(), frame->payload.begin(), frame->payload.end());
        // A pack shorter than the maximum marks the end of the image; while full packs keep
        // coming, it counts as unfinished.
        complete = length < MAX_FRAME_PAYLOAD;
      }
      // Listed whether or not it was appended; the importer later checks each against the finished
      // image.
      frames.push_back({i, offset, length});
    }
    // A reply answers one frame. From here on the stored code is ignored until another whole reply
    // arrives.
    replied = false;
  }
  return progress;
}

Outcome OutcomeOf(const Progress& p) {
  // DONE outweighs the rest: a machine that leaves the bus afterwards has still finished.
  if (p.done) return {"success", "", "", ""};
  Outcome o;
  o.result = "failed";
  // Tested from the latest stage back. An end frame without its ACK gives "finish"; data without a
  // visible ACK to the connect frame still gives "transfer".
  o.phase = p.endAcked ? "result" : p.endSent ? "finish" : p.connectAcked || p.dataSent ? "transfer" : "connect";
  if (p.gone) {
    o.reason = "disconnected";
    o.message = "the capture shows the machine going away during the " + o.phase;
  } else {
    o.message = "the capture ends without the machine's DONE, during the " + o.phase;
  }
  return o;
}

MachineFacts FactsOf(const Incarnation& inc, const std::string& place, std::set<std::string>& notes) {
  MachineFacts m;
  m.location = place;
  if (!inc.descriptor) {
    notes.insert("the capture does not show the machine's device descriptor (it was plugged in before the capture "
                 "began): its VID:PID, product and serial number are left empty");
    return m;
  }
  const auto& d = *inc.descriptor;
  m.usbId = FormatUsbId(Word(d, 8), Word(d, 10));
  // Index 0 means the device has no such string. A string the capture does not show gives the same
  // empty result.
  const auto text = [&](std::uint8_t index) -> std::string {
    const auto it = index == 0 ? inc.strings.end() : inc.strings.find(index);
    return it == inc.strings.end() ? std::string() : it->second;
  };
  m.name = TruncateUtf8(text(d[15]), FRIENDLY_NAME_MAX);
  // Gives a machine without a product string the VID:PID as its name.
  if (m.name.empty()) m.name = m.usbId;
  m.serial = text(d[16]);
  return m;
}

}  // namespace

ParsedUsbmonDevice ParseUsbmonDevice(std::string_view text) {
  const std::string usage = "--device wants BUS-PORT (1-2, 3-1.4), BUS:DEVNUM (1:5) or both (1-2:5), not \"" +
                            ForTerminal(std::string(text)) + "\"";
  // Accepts digits alone, from 1 to max. "5x" fails because parsing stops before the end, and "",
  // "0", "-1" and numbers too large for unsigned fail as well.
  const auto number = [](std::string_view digits, unsigned max) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > max)
      return std::nullopt;
    return value;
  };
  UsbmonDevice d;
  const std::size_t colon = text.find(':');
  // Without a colon this is the whole text. "1-2:5" splits into "1-2" and 5, while "1:5" leaves
  // "1", which has no dash and so gives a bus but no place.
  const std::string_view place = text.substr(0, colon);
  const std::size_t dash = place.find('-');
  const std::optional<unsigned> bus = number(place.substr(0, dash), UINT16_MAX);
  if (!bus) return {std::nullopt, usage};
  d.bus = static_cast<std::uint16_t>(*bus);
  if (dash != std::string_view::npos) {
    // Ports 1..255, joined by dots.
    std::string_view ports = place.substr(dash + 1);
    for (;;) {
      const std::size_t dot = ports.find('.');
      // "3-1.4" tests "1" and then "4"; "3-1." leaves an empty piece after the dot and is refused.
      if (!number(ports.substr(0, dot), UINT8_MAX)) return {std::nullopt, usage};
      if (dot == std::string_view::npos) break;
      ports.remove_prefix(dot + 1);
    }
    d.place = std::string(place);
  }
  if (colon != std::string_view::npos) {
    const std::optional<unsigned> devnum = number(text.substr(colon + 1), MAX_DEVNUM);
    if (!devnum) return {std::nullopt, usage};
    d.devnum = static_cast<std::uint8_t>(*devnum);
  }
  // A bus alone, such as "1", names no device.
  if (d.place.empty() && !d.devnum) return {std::nullopt, usage};
  return {d, {}};
}

UsbmonImport ImportUsbmonBytes(std::span<const std::uint8_t> capture, const UsbmonDevice& device,
                               const std::string& captureName) {
  UsbmonImport result;
  // Every refusal comes before the image and the recording are filled, so a result with an error
  // carries neither.
  const auto refuse = [&](const std::string& why) {
    result.error = why;
    return result;
  };
  Survey survey;
  std::string wrong = ReadPackets(capture, [&](const Packet& p) { return survey.Take(p); });
  if (!wrong.empty()) return refuse(wrong);
  // Points into the survey's list, which stays in scope and unchanged to the end of this function.
  const Incarnation* machine = nullptr;
  wrong = Choose(survey.All(), device, machine);
  if (!wrong.empty()) return refuse(wrong);

  // What the capture shows comes first; the place given by the user fills in only when the
  // enumeration was not captured.
  const std::string place = machine->place.empty() ? device.place : machine->place;
  if (place.empty()) {
    return refuse("the capture does not show where device " + std::to_string(machine->bus) + ":" +
                  std::to_string(machine->devnum) + " was plugged in: name its place too, as " +
                  std::to_string(machine->bus) + "-PORT:" + std::to_string(machine->devnum));
  }
  Conversation conversation(*machine);
  wrong = ReadPackets(capture, [&](const Packet& p) { return conversation.Take(p); });
  // Finish can judge the waiting transfers only after the whole reading, and it is skipped when
  // the reading itself failed.
  if (wrong.empty()) wrong = conversation.Finish();
  if (!wrong.empty()) return refuse(wrong);
  std::set<std::string> notes = conversation.Notes();
  std::vector<Call>& calls = conversation.Calls();
  // Calls in the order they ended, as a program that waits for each one makes them.
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.endUs < b.endUs; });

  bool complete = false;
  std::vector<DataFrame> frames;
  // Must follow the sort: replies have to stand after the frames they answer, and the DataFrame
  // indexes refer to this order.
  Progress progress = Reassemble(calls, result.image, complete, frames);
  progress.gone = progress.gone || conversation.Gone();
  // Left before its DONE while the program still talked to it: the program's
  // next call met a machine that is gone, which usbfs refuses before usbmon
  // sees it. The hub may notice before the last transfers fail.
  const std::int64_t lastCallEnd = calls.back().endUs;
  // If the last call ended at 12.0 s, a hub report at 12.4 s or even at 11.9 s counts as leaving
  // during the update, while one at 13.5 s does not.
  if (machine->leftUs && !progress.done && !progress.gone && *machine->leftUs < lastCallEnd + LEFT_DURING_US) {
    Call gone;
    gone.event.kind = EventKind::Receive;
    gone.event.result = LinkErrorKind::NoDevice;
    // Not earlier than the last call, so the list stays ordered by end time.
    gone.atUs = gone.endUs = std::max(*machine->leftUs, lastCallEnd);
    calls.push_back(std::move(gone));
    progress.gone = true;
    notes.insert("the machine left the bus during the update: the recording ends with the read that found it gone");
  }
  std::size_t kept = 0;
  for (const DataFrame& f : frames) {
    Event& e = calls[f.call].event;
    // A frame is replaced by a reference only if building it again from the image gives the same
    // bytes, so nothing is lost by dropping them. The bounds are tested first because
    // MakeDataFrame reads the image at that offset. A pack resent with other content fails the
    // comparison and keeps its bytes.
    if (f.offset + f.length > result.image.size() ||
        !std::equal(e.bytes.begin(), e.bytes.end(), MakeDataFrame(result.image.data() + f.offset, f.length).begin())) {
      ++kept;
      continue;
    }
    // Taken over the whole frame, and before the bytes are cleared below.
    const auto crc = Crc32(0, std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
    e.reference = FrameReference{static_cast<std::uint32_t>(f.offset / MAX_FRAME_PAYLOAD),
                                 static_cast<std::uint32_t>(f.offset), f.length, crc};
    e.bytes.clear();
  }
  if (kept > 0) notes.insert(std::to_string(kept) + " data frames that do not fit the image put together are kept whole");

  Recording& recording = result.recording.emplace();
  Header& h = recording.header;
  const std::int64_t startUs = *conversation.OpenUs();
  h.start = history::FormatUtc(startUs / 1000);
  h.source = USBMON_SOURCE;
  h.machine = FactsOf(*machine, place, notes);
  ImageIdentity identity = IdentifyImage(result.image);
  h.image.length = identity.length;
  h.image.model = std::move(identity.model);
  // A hash of part of the image would look like the identity of a different image, so it is stored
  // only when the last pack was seen.
  if (complete) {
    h.image.sha256 = std::move(identity.sha256);
  } else {
    notes.insert("the capture holds the image's first " + std::to_string(result.image.size()) +
                 " bytes but not its last pack: its SHA-256 is left empty");
  }
  h.outcome = OutcomeOf(progress);
  h.imported = "usbmon capture " + DecodeOutsideText(captureName) + ", bus " + std::to_string(machine->bus) +
               " device " + std::to_string(machine->devnum) +
               (machine->place.empty() ? ", place as given" : ", place from its enumeration");

  // Microseconds since the opening, with earlier moments held at 0 because the result is unsigned:
  // with a start at 5,000,000, a time of 5,250,000 becomes 250,000.
  const auto since = [&](std::int64_t us) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, us - startUs)); };
  Event count;
  count.kind = EventKind::Count;
  count.count = 1;
  recording.events.push_back(count);
  Event open;
  open.kind = EventKind::Open;
  // Lasts from the first string read to the last control completion before the bulk traffic.
  open.tookUs = since(conversation.OpenEndUs());
  open.machine = h.machine;
  recording.events.push_back(open);
  std::uint64_t previous = 0;
  std::int64_t lastEnd = startUs;
  for (Call& call : calls) {
    // A program that keeps a read waiting while it sends would go back in time here.
    call.event.atUs = std::max(previous, since(call.atUs));
    // Computed from the raw times, so the clamp above does not alter it. A read from 100 to 900
    // around a send from 200 to 300 is sorted after the send; its start is raised to 200 and its
    // duration stays 800.
    call.event.tookUs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, call.endUs - call.atUs));
    previous = call.event.atUs;
    lastEnd = std::max(lastEnd, call.endUs);
    recording.events.push_back(std::move(call.event));
  }
  Event close;
  close.kind = EventKind::Close;
  // Placed at the latest end of a call, but not before the last start written, which keeps the
  // times from running backwards.
  close.atUs = std::max(previous, since(lastEnd));
  recording.events.push_back(close);
  result.notes.assign(notes.begin(), notes.end());
  return result;
}

UsbmonImport ImportUsbmon(const std::string& path, const UsbmonDevice& device) {
  UsbmonImport result;
  // A regular file only: a FIFO or a device would hold the import or never end.
  const files::WholeFile file = files::ReadRegularFile(path, MAX_CAPTURE_BYTES);
  if (!file.error.empty()) {
    result.error = ForTerminal(DecodeOutsideText(path)) + ": " + file.error;
    return result;
  }
  // Only the file name goes into the recording, without the directories of the machine it was
  // imported on; the error text below shows the full path.
  result = ImportUsbmonBytes(file.bytes, device, std::filesystem::path(path).filename().string());
  if (!result.error.empty()) result.error = ForTerminal(DecodeOutsideText(path)) + ": " + result.error;
  return result;
}

}  // namespace varnholt::recording
