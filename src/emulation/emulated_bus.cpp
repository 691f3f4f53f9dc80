// The emulated bus and its links: recordings loaded as machines, listed and
// opened as the USB link lists and opens hardware, each frame handed to its
// machine's player and the replies made readable after the recorded delays.
#include "emulation/emulated_bus.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>

#include "emulation/recording_player.h"
#include "link/machine_rule.h"
#include "recording/recording_reader.h"
#include "text/outside_text.h"

namespace varnholt::emulation {

namespace {

using Clock = std::chrono::steady_clock;

// No machine arrives later than a day after the start, and no wait is longer:
// a later time point could overflow the clock.
constexpr std::chrono::milliseconds LONGEST_WAIT = std::chrono::hours(24);
constexpr double LONGEST_ARRIVAL_SECONDS = 86400;
// Device numbers as the kernel gives them: 1 is the root hub's.
constexpr std::uint8_t FIRST_ADDRESS = 2;

std::chrono::milliseconds Bounded(std::chrono::milliseconds wait) {
  return std::clamp(wait, std::chrono::milliseconds(0), LONGEST_WAIT);
}

struct QueuedReply {
  std::vector<std::uint8_t> bytes;
  Clock::time_point readyAt;
  bool unplugAfter = false;
};

struct Machine {
  std::string name;  // the recording's file name, decoded, for messages
  std::unique_ptr<recording::RecordingFile> file;  // read again for each conversation
  UsbDeviceInfo info;
  Clock::time_point arrives;
  bool arrivalReported = false;  // a device wait has said so
  bool gone = false;             // unplugged; never comes back
  const void* holder = nullptr;  // the link that has it open

  // The conversation: one player from the first frame to the end of the recording.
  std::shared_ptr<RecordingPlayer> player;
  std::size_t nextFrame = 0;
  std::string earlierDifference;  // of the conversation before this one
  std::deque<QueuedReply> replies;
  bool halted = false;  // the reply endpoint stalls

  bool Present(Clock::time_point now) const { return !gone && now >= arrives; }
  // Talked to already: opened again it is a new update, which starts at the
  // recording's start whether the last one played through, differed or was
  // cut short, as a machine takes a connect frame at any time.
  bool Talked() const { return player->FramesReceived() > 0; }
};

// "1209:0001".
bool ParseUsbId(const std::string& text, std::uint16_t& vendor, std::uint16_t& product) {
  if (text.size() != 9 || text[4] != ':') return false;
  const auto hex = [](std::string_view digits, std::uint16_t& into) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), into, 16);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  return hex(std::string_view(text).substr(0, 4), vendor) && hex(std::string_view(text).substr(5), product);
}

// "1-2.3" into bus 1, ports {2, 3}; the caller checked it with IsValidLocation.
void ParseLocation(const std::string& location, UsbDeviceInfo& info) {
  const char* p = location.data();
  const char* end = p + location.size();
  unsigned number = 0;
  p = std::from_chars(p, end, number).ptr;
  info.bus = static_cast<std::uint8_t>(number);
  while (p < end) {
    p = std::from_chars(p + 1, end, number).ptr;
    info.ports.push_back(static_cast<std::uint8_t>(number));
  }
}

std::string Quoted(std::string_view text) { return "\"" + ForTerminal(DecodeOutsideText(text)) + "\""; }

}  // namespace

class EmulatedBus::State {
 public:
  std::mutex mutex;
  // Every change a waiter may want: a reply due, a machine gone, a wake.
  std::condition_variable changed;
  std::vector<Machine> machines;  // in link order
  bool deviceChanged = false;     // a machine left since the last device wait
  bool wake = false;

  void Unplug(Machine& m) {
    m.gone = true;
    m.replies.clear();
    deviceChanged = true;
    changed.notify_all();
  }

  // Marks the arrivals that are due as said; true when there were any.
  bool TakeArrivals(Clock::time_point now) {
    bool any = false;
    for (Machine& m : machines) {
      if (!m.arrivalReported && now >= m.arrives) {
        m.arrivalReported = true;
        any = true;
      }
    }
    return any;
  }

  std::optional<Clock::time_point> NextArrival() const {
    std::optional<Clock::time_point> next;
    for (const Machine& m : machines) {
      if (!m.arrivalReported && (!next || m.arrives < *next)) next = m.arrives;
    }
    return next;
  }
};

namespace {

class EmulatedLink final : public DeviceLink {
 public:
  using State = EmulatedBus::State;

  EmulatedLink(std::shared_ptr<State> state, UsbLinkOptions options, std::optional<std::uint8_t> address)
      : m_state(std::move(state)), m_options(std::move(options)), m_address(address) {
    // Machine 0 is opened at once, as when the window is constructed.
    if (m_options.openAtStart && CountDevices() > 0) OpenDevice(0);
  }
  ~EmulatedLink() override { CloseDevice(); }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  std::uint8_t CountDevices() override {
    std::lock_guard lock(m_state->mutex);
    return static_cast<std::uint8_t>(std::min<std::size_t>(Seen(Clock::now()).size(), 255));
  }

  bool OpenDevice(std::uint8_t n) override {
    CloseDevice();
    std::lock_guard lock(m_state->mutex);
    m_lastError = LinkError{};
    const std::vector<std::size_t> seen = Seen(Clock::now());
    if (n >= seen.size()) {
      SetError(LinkErrorKind::NotFound, "open");
      return false;
    }
    Machine& m = m_state->machines[seen[n]];
    m_friendlyName = m.info.friendlyName;
    if (m.holder != nullptr) {
      // As USB reports an interface another program has claimed.
      SetError(LinkErrorKind::Busy, "claim interface");
      m_lastError.device = DescribeLocation(m.info.bus, m.info.ports);
      m_lastError.location = m.info.location;
      return false;
    }
    if (m.Talked()) StartOver(m);
    // A new owner starts a new conversation; nothing from an earlier one is left to read.
    m.replies.clear();
    m.holder = this;
    m_machine = seen[n];
    return true;
  }

  void ResetDevice() override {
    std::lock_guard lock(m_state->mutex);
    m_lastError = LinkError{};
    if (!m_machine) return;
    Machine& m = m_state->machines[*m_machine];
    if (m.gone) {
      SetError(LinkErrorKind::NoDevice, "reset");
      return;
    }
    m.replies.clear();
  }

  bool IsDeviceOpen() const override { return m_machine.has_value(); }

  void CloseDevice() override {
    std::lock_guard lock(m_state->mutex);
    if (m_machine) m_state->machines[*m_machine].holder = nullptr;
    m_machine.reset();
    m_endpoints = false;
  }

  std::string GetFriendlyName() const override { return m_friendlyName; }

  std::string ProductName(std::uint8_t n) override {
    std::lock_guard lock(m_state->mutex);
    const std::vector<std::size_t> seen = Seen(Clock::now());
    return n < seen.size() ? m_state->machines[seen[n]].info.product : std::string();
  }

  void TakeEndpoints() override { m_endpoints = m_machine.has_value(); }

  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    std::shared_ptr<RecordingPlayer> player;
    std::size_t index = 0;
    {
      std::lock_guard lock(m_state->mutex);
      m_lastError = LinkError{};
      Machine* m = Usable("send");
      if (m == nullptr) return;
      player = m->player;
      index = m->nextFrame++;
    }
    // The player may read the recording: not under the bus's lock. Only the
    // link that holds the machine sends to it, so the frames stay in order.
    const FrameResponse response = player->Respond(index, frame);
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(m_state->mutex);
    Machine& m = m_state->machines[*m_machine];
    if (m.gone || m.player != player) return;
    if (response.unplug) {
      m_state->Unplug(m);
      SetError(LinkErrorKind::NoDevice, "send");
      return;
    }
    for (const PlannedReply& r : response.replies) m.replies.push_back({r.bytes, now + r.delay, r.unplugAfter});
    if (response.stall) m.halted = true;
    m_state->changed.notify_all();
  }

  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    std::unique_lock lock(m_state->mutex);
    m_lastError = LinkError{};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(RECEIVE_TIMEOUT_MS);
    for (;;) {
      Machine* m = Usable("receive");
      if (m == nullptr) return 0;
      if (m->halted) {
        // As USB reports a halted endpoint.
        SetError(LinkErrorKind::Io, "receive");
        return 0;
      }
      const Clock::time_point now = Clock::now();
      if (!m->replies.empty() && m->replies.front().readyAt <= now) return Deliver(*m, buffer);
      if (now >= deadline) {
        SetError(LinkErrorKind::Timeout, "receive");
        return 0;
      }
      const Clock::time_point until = m->replies.empty() ? deadline : std::min(deadline, m->replies.front().readyAt);
      m_state->changed.wait_until(lock, until);
    }
  }

  MachineIdentity OpenMachine() const override {
    if (!m_machine) return {};
    std::lock_guard lock(m_state->mutex);
    const UsbDeviceInfo& info = m_state->machines[*m_machine].info;
    return MachineIdentity{info.location, info.vendorId, info.productId, info.friendlyName, info.serial, true};
  }

  LinkError LastError() const override { return m_lastError; }

 private:
  // The machines this link sees now, as indexes into the bus's, in link order.
  std::vector<std::size_t> Seen(Clock::time_point now) const {
    std::vector<std::size_t> seen;
    for (std::size_t i = 0; i < m_state->machines.size(); ++i) {
      const Machine& m = m_state->machines[i];
      if (m.Present(now) && LinkSees(m_options, m_address, m.info)) seen.push_back(i);
    }
    return seen;
  }

  // The open machine, ready to carry a transfer; nullptr with the error set when it is not.
  Machine* Usable(const char* operation) {
    if (!m_machine || !m_endpoints) {
      SetError(LinkErrorKind::NotFound, operation);
      return nullptr;
    }
    Machine& m = m_state->machines[*m_machine];
    if (m.gone) {
      SetError(LinkErrorKind::NoDevice, operation);
      return nullptr;
    }
    return &m;
  }

  std::size_t Deliver(Machine& m, std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) {
    QueuedReply reply = std::move(m.replies.front());
    m.replies.pop_front();
    const std::size_t count = std::min(reply.bytes.size(), LINK_FRAME_SIZE);
    std::copy_n(reply.bytes.begin(), count, buffer.begin());
    // A reply longer than the transfer overflows it, as on a real bus.
    if (reply.bytes.size() > LINK_FRAME_SIZE) SetError(LinkErrorKind::Io, "receive");
    if (reply.unplugAfter) m_state->Unplug(m);
    return count;
  }

  // A machine updated again: its recording from the start.
  void StartOver(Machine& m) {
    const std::optional<Divergence> difference = m.player->FirstDivergence();
    RecordingPlayer::Loaded loaded = RecordingPlayer::Load(*m.file, ReplayOptions{});
    // It was played once; should it no longer read, this conversation stays over.
    if (!loaded.player) return;
    m.earlierDifference = difference ? difference->message : std::string();
    m.player = std::move(loaded.player);
    m.nextFrame = 0;
    m.halted = false;
  }

  void SetError(LinkErrorKind kind, const char* operation) {
    m_lastError.kind = kind;
    m_lastError.operation = operation;
    m_lastError.device.clear();
    m_lastError.location.clear();
    if (m_machine) {
      const UsbDeviceInfo& info = m_state->machines[*m_machine].info;
      m_lastError.device = DescribeLocation(info.bus, info.ports);
      m_lastError.location = info.location;
    }
  }

  std::shared_ptr<State> m_state;
  UsbLinkOptions m_options;
  std::optional<std::uint8_t> m_address;
  std::optional<std::size_t> m_machine;  // the open one, into the bus's machines
  bool m_endpoints = false;
  std::string m_friendlyName;
  LinkError m_lastError;
};

}  // namespace

std::variant<EmulatedMachineSource, std::string> ParseEmulateAt(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return "--emulate-at wants SECONDS:FILE, not " + Quoted(text);
  const std::string_view seconds = text.substr(0, colon);
  // Digits with at most one point: no sign, exponent, "inf" or "nan".
  const bool plain = std::all_of(seconds.begin(), seconds.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
                     std::count(seconds.begin(), seconds.end(), '.') <= 1 && seconds != ".";
  double value = 0;
  const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (!plain || ec != std::errc() || end != seconds.data() + seconds.size())
    return "--emulate-at wants SECONDS as a number such as 2 or 0.5, not " + Quoted(seconds);
  if (value > LONGEST_ARRIVAL_SECONDS) {
    return "--emulate-at waits at most " + std::to_string(static_cast<int>(LONGEST_ARRIVAL_SECONDS)) +
           " seconds, not " + Quoted(seconds);
  }
  const auto ms = static_cast<std::int64_t>(value * 1000.0 + 0.5);
  return EmulatedMachineSource{std::string(text.substr(colon + 1)), std::chrono::milliseconds(ms)};
}

std::variant<std::unique_ptr<EmulatedBus>, std::string> EmulatedBus::Load(
    const std::vector<EmulatedMachineSource>& sources) {
  if (sources.empty()) return std::string("no recording to play as a machine");
  auto state = std::make_shared<State>();
  for (const EmulatedMachineSource& source : sources) {
    Machine m;
    m.name = DecodeOutsideText(source.path);
    recording::RecordingFile::Opened opened = recording::RecordingFile::Open(source.path);
    if (!opened.file) {
      // The reader leads with the path as given; here it is decoded.
      std::string why = std::move(opened.error);
      if (why.starts_with(source.path + ": ")) why.erase(0, source.path.size() + 2);
      return m.name + ": " + why;
    }
    RecordingPlayer::Loaded loaded = RecordingPlayer::Load(*opened.file, ReplayOptions{});
    if (!loaded.player) return m.name + ": " + loaded.error;
    m.file = std::move(opened.file);
    m.player = std::move(loaded.player);
    const recording::MachineFacts& facts = m.player->Machine();
    UsbDeviceInfo& info = m.info;
    if (!IsValidLocation(facts.location))
      return m.name + ": the recorded place " + Quoted(facts.location) + " is not BUS-PORT[.PORT...]";
    if (!ParseUsbId(facts.usbId, info.vendorId, info.productId))
      return m.name + ": the recorded USB id " + Quoted(facts.usbId) + " is not VVVV:PPPP";
    for (const Machine& other : state->machines) {
      if (other.info.location == facts.location) {
        return other.name + " and " + m.name + " were both recorded at " + DecodeOutsideText(facts.location) +
               ": one place holds one machine";
      }
    }
    info.location = facts.location;
    ParseLocation(facts.location, info);
    // The recorded name is the product string, or the ids when there was none.
    const std::string name = DecodeOutsideText(facts.name);
    info.product = name == FormatUsbId(info.vendorId, info.productId) ? std::string() : name;
    info.friendlyName = info.product.empty() ? FormatUsbId(info.vendorId, info.productId) : info.product;
    info.serial = DecodeOutsideText(facts.serial);
    info.isMachine = true;
    info.configured = true;
    info.emulated = true;
    m.arrives = Clock::time_point() + Bounded(source.arrival);  // made absolute below
    state->machines.push_back(std::move(m));
  }

  // Device numbers in the order the machines arrive, as the kernel gives them.
  std::vector<Machine*> byArrival;
  for (Machine& m : state->machines) byArrival.push_back(&m);
  std::stable_sort(byArrival.begin(), byArrival.end(), [](const Machine* a, const Machine* b) { return a->arrives < b->arrives; });
  std::vector<std::uint8_t> next(256, FIRST_ADDRESS);
  for (Machine* m : byArrival) {
    if (next[m->info.bus] == 0) return m->name + ": more machines on bus " + std::to_string(m->info.bus) + " than it can number";
    m->info.address = next[m->info.bus]++;
  }
  std::sort(state->machines.begin(), state->machines.end(), [](const Machine& a, const Machine& b) {
    return std::tie(a.info.bus, a.info.ports, a.info.address) < std::tie(b.info.bus, b.info.ports, b.info.address);
  });

  // The arrival clock starts once every recording has been read.
  const Clock::time_point start = Clock::now();
  for (Machine& m : state->machines) {
    m.arrives = start + (m.arrives - Clock::time_point());
    m.arrivalReported = m.arrives <= start;
  }
  return std::unique_ptr<EmulatedBus>(new EmulatedBus(std::move(state)));
}

EmulatedBus::EmulatedBus(std::shared_ptr<State> state) : m_state(std::move(state)) {}

EmulatedBus::~EmulatedBus() = default;

std::vector<UsbDeviceInfo> EmulatedBus::ListDevices() {
  std::lock_guard lock(m_state->mutex);
  const Clock::time_point now = Clock::now();
  std::vector<UsbDeviceInfo> devices;
  for (const Machine& m : m_state->machines) {
    if (!m.Present(now)) continue;
    devices.push_back(m.info);
    devices.back().linkIndex = static_cast<unsigned>(devices.size() - 1);
  }
  return devices;
}

std::unique_ptr<DeviceLink> EmulatedBus::MakeLink(const UsbLinkOptions& options, std::optional<std::uint8_t> address) {
  return std::make_unique<EmulatedLink>(m_state, options, address);
}

bool EmulatedBus::WatchDeviceChanges() { return true; }

bool EmulatedBus::WaitForDeviceChange(std::chrono::milliseconds timeout) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  const Clock::time_point deadline = Clock::now() + Bounded(timeout);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (s.TakeArrivals(now)) s.deviceChanged = true;
    if (s.deviceChanged || s.wake || now >= deadline) break;
    const std::optional<Clock::time_point> arrival = s.NextArrival();
    s.changed.wait_until(lock, arrival ? std::min(deadline, *arrival) : deadline);
  }
  s.wake = false;
  return std::exchange(s.deviceChanged, false);
}

void EmulatedBus::WakeDeviceWait() {
  std::lock_guard lock(m_state->mutex);
  m_state->wake = true;
  m_state->changed.notify_all();
}

std::optional<std::string> EmulatedBus::TakeWatchProblem() { return std::nullopt; }

std::string EmulatedBus::FirstDifference(const std::string& location) const {
  std::lock_guard lock(m_state->mutex);
  for (const Machine& m : m_state->machines) {
    if (m.info.location != location) continue;
    if (const std::optional<Divergence> d = m.player->FirstDivergence()) return d->message;
    // Opened again, and not yet talked to: the last conversation's.
    return m.player->FramesReceived() == 0 ? m.earlierDifference : std::string();
  }
  return {};
}

}  // namespace varnholt::emulation
