// Turns a recording into the machine's answers, frame by frame, and compares
// what arrives with what was recorded.
#include "emulation/recording_player.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "protocol/command_frame.h"
#include "recording/gzip.h"

namespace varnholt::emulation {

namespace {

using recording::Event;
using recording::EventKind;

// Bytes shown on either side of the first difference.
constexpr std::size_t CONTEXT_BYTES = 4;

std::uint32_t FrameCrc(std::span<const std::uint8_t> frame) {
  return recording::Crc32(0, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

std::string CrcText(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, crc);
  return text;
}

// "1a 2b [3c] 4d" around at.
std::string Around(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::size_t begin = at > CONTEXT_BYTES ? at - CONTEXT_BYTES : 0;
  const std::size_t end = std::min(bytes.size(), at + CONTEXT_BYTES + 1);
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, i == at ? "[%02x]" : "%02x", bytes[i]);
    if (!text.empty()) text += ' ';
    text += hex;
  }
  return text;
}

// Saturates: a recorded delay beyond LONGEST_REPLY_DELAY is waited as that,
// never wrapped to "now".
std::chrono::milliseconds Scaled(std::uint64_t microseconds, double speed) {
  const double ms = static_cast<double>(microseconds) / 1000.0 / (speed > 0 ? speed : 1.0);
  const double longest = static_cast<double>(LONGEST_REPLY_DELAY.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest)));
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string Frame(std::size_t index, const Event& send) {
  std::string text = "frame " + std::to_string(index);
  if (send.reference) text += " (pack " + std::to_string(send.reference->pack) + ")";
  return text;
}

}  // namespace

// The exchanges with the machine that took the update, in order, read from
// the recording as they are wanted: one exchange and one event held.
class RecordingPlayer::Exchanges {
 public:
  Exchanges(const recording::RecordingFile& file, double speed)
      : m_events(file.Again()), m_ahead(file.Again()), m_target(file.GetHeader().machine.location),
        m_machine(file.GetHeader().machine), m_speed(speed) {}

  // The next exchange; nothing after the last, or when the recording cannot be read (Error()).
  std::optional<Exchange> Next() {
    if (!m_error.empty()) return std::nullopt;
    Event e;
    while (m_events->Next(e)) {
      const std::uint64_t i = m_index++;
      if (e.kind == EventKind::Open) {
        m_current = e.result == LinkErrorKind::None ? e.machine.location : std::string();
        // Only the machine that took the update is played; others tried before it are not.
        if (m_target.empty() && !m_current.empty()) {
          m_target = m_current;
          m_machine = e.machine;
        }
        m_open = false;
        continue;
      }
      if (m_current.empty() || m_current != m_target) continue;
      if (e.kind == EventKind::Send) {
        std::optional<Exchange> done = std::move(m_building);
        m_building = Exchange{e, {}, e.result == LinkErrorKind::NoDevice, false};
        m_open = true;
        if (done) return done;
      } else if (e.kind == EventKind::Receive && m_open && !Add(e, i)) {
        return std::nullopt;
      }
    }
    if (!m_events->Error().empty()) {
      m_error = m_events->Error();
      return std::nullopt;
    }
    std::optional<Exchange> last = std::move(m_building);
    m_building.reset();
    return last;
  }

  const std::string& Error() const { return m_error; }
  const recording::MachineFacts& Machine() const { return m_machine; }

 private:
  // What the receive at event index i brought to the exchange being built.
  bool Add(const Event& e, std::uint64_t i) {
    Exchange& x = *m_building;
    // A reply became readable no later than the read that brought it ended.
    const std::uint64_t ended = SaturatingAdd(e.atUs, e.tookUs);
    const std::chrono::milliseconds after = Scaled(ended > x.send.atUs ? ended - x.send.atUs : 0, m_speed);
    if (!e.bytes.empty()) {
      if (x.replies.size() == MAX_REPLIES_PER_FRAME) {
        m_error = "a frame has more than " + std::to_string(MAX_REPLIES_PER_FRAME) +
                  " replies recorded, far beyond any machine's";
        return false;
      }
      x.replies.push_back({e.bytes, after, false, std::nullopt});
    } else if (e.result == LinkErrorKind::NoDevice ||
               (e.result != LinkErrorKind::Timeout && e.result != LinkErrorKind::None && GoneFrom(i + 1))) {
      // The real kernel ends the read in flight at an unplug with a
      // protocol error and only the next with "no device": that error
      // is the unplug, not a halted endpoint.
      if (x.replies.empty()) x.replies.push_back({{}, after, false, std::nullopt});
      x.replies.back().unplugAfter = true;
      m_open = false;
    } else if (e.result != LinkErrorKind::Timeout && e.result != LinkErrorKind::None) {
      x.stall = true;
      m_open = false;
    }
    if (m_ahead->Error().empty()) return true;
    m_error = m_ahead->Error();
    return false;
  }

  // Whether the machine is said to be gone at event index k or later,
  // before another is opened. A second reader runs ahead for it; both only
  // move forward, so the recording is read at most twice over.
  bool GoneFrom(std::uint64_t k) {
    if (m_marker && k >= m_scanFrom && k <= m_marker->at) return m_marker->gone;
    m_scanFrom = k;
    Event e;
    while (m_ahead->Next(e)) {
      const std::uint64_t at = m_aheadIndex++;
      if (at < k) continue;
      if (e.kind == EventKind::Open || e.result == LinkErrorKind::NoDevice) {
        m_marker = Marker{at, e.kind != EventKind::Open};
        return m_marker->gone;
      }
    }
    m_marker = Marker{UINT64_MAX, false};
    return false;
  }

  struct Marker {
    std::uint64_t at;  // the first open or "no device" from m_scanFrom on
    bool gone;
  };

  std::unique_ptr<recording::RecordingFile> m_events;
  std::unique_ptr<recording::RecordingFile> m_ahead;
  std::string m_target;
  recording::MachineFacts m_machine;
  double m_speed;
  std::uint64_t m_index = 0;       // of the next event m_events gives
  std::uint64_t m_aheadIndex = 0;  // of the next event m_ahead gives
  std::uint64_t m_scanFrom = 0;
  std::optional<Marker> m_marker;
  std::string m_current;  // the machine open now
  std::optional<Exchange> m_building;
  bool m_open = false;  // receives still belong to m_building
  std::string m_error;
};

RecordingPlayer::RecordingPlayer() = default;
RecordingPlayer::~RecordingPlayer() = default;

RecordingPlayer::Loaded RecordingPlayer::Load(const recording::Recording& recording, ReplayOptions options) {
  auto packed = std::make_shared<const std::string>(recording::PackRecording(recording));
  const recording::RecordingFile::Opened file = recording::RecordingFile::FromBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(packed->data()), packed->size()));
  if (!file.file) return {nullptr, file.error};
  Loaded loaded = Load(*file.file, std::move(options));
  if (loaded.player) loaded.player->m_packed = std::move(packed);
  return loaded;
}

RecordingPlayer::Loaded RecordingPlayer::Load(const recording::RecordingFile& recording, ReplayOptions options) {
  std::shared_ptr<RecordingPlayer> player(new RecordingPlayer());
  player->m_options = std::move(options);
  const std::uint32_t recordedLength = recording.GetHeader().image.length;
  const std::vector<std::uint8_t>* image = player->m_options.image ? &*player->m_options.image : nullptr;
  std::optional<std::uint32_t> otherPack;

  // Once through: the machine, its frames, and whether the image is the recorded one.
  Exchanges pass(recording, player->m_options.speed);
  while (const std::optional<Exchange> x = pass.Next()) {
    ++player->m_recordedFrames;
    const auto& r = x->send.reference;
    if (image != nullptr && image->size() == recordedLength && r && !otherPack &&
        FrameCrc(MakeDataFrame(image->data() + r->offset, r->length)) != r->crc32)
      otherPack = r->pack;
  }
  if (!pass.Error().empty()) return {nullptr, pass.Error()};
  if (player->m_recordedFrames == 0) return {nullptr, "the recording holds no frame sent to a machine"};
  if (image != nullptr && image->size() != recordedLength) {
    return {nullptr, "the image given has " + std::to_string(image->size()) + " bytes; the recorded one had " +
                         std::to_string(recordedLength)};
  }
  if (otherPack) return {nullptr, "the image given is not the recorded one: pack " + std::to_string(*otherPack) + " differs"};
  player->m_machine = pass.Machine();
  player->m_play = std::make_unique<Exchanges>(recording, player->m_options.speed);
  return {std::move(player), {}};
}

std::optional<Divergence> RecordingPlayer::Compare(std::size_t index, std::span<const std::uint8_t> bytes) const {
  if (!m_current || m_read != index + 1) {
    if (!m_play->Error().empty()) {
      return Divergence{index, std::nullopt, std::nullopt,
                        "frame " + std::to_string(index) + " could not be read from the recording: " + m_play->Error()};
    }
    return Divergence{index, std::nullopt, std::nullopt,
                      "frame " + std::to_string(index) + " was not in the recording, which ends after " +
                          std::to_string(m_recordedFrames) + " frames"};
  }
  const Event& send = m_current->send;
  CommandFrame expected{};
  const auto& r = send.reference;
  if (r && !m_options.image) {
    // Without the image only the CRC-32 can tell.
    if (bytes.size() == expected.size() && FrameCrc(bytes) == r->crc32) return std::nullopt;
    return Divergence{index, r->pack, std::nullopt,
                      Frame(index, send) + " differs from the recorded one (CRC-32 " + CrcText(FrameCrc(bytes)) +
                          ", recorded " + CrcText(r->crc32) + ")"};
  }
  if (r) {
    expected = MakeDataFrame(m_options.image->data() + r->offset, r->length);
  } else {
    std::copy(send.bytes.begin(), send.bytes.end(), expected.begin());
  }
  const std::size_t common = std::min(bytes.size(), expected.size());
  std::size_t at = 0;
  while (at < common && bytes[at] == expected[at]) ++at;
  if (at == common && bytes.size() == expected.size()) return std::nullopt;
  std::string message = Frame(index, send) + " differs at byte " + std::to_string(at);
  if (r && at >= FRAME_OFFSET_PAYLOAD && at < FRAME_OFFSET_PAYLOAD + r->length)
    message += " (image offset " + std::to_string(r->offset + at - FRAME_OFFSET_PAYLOAD) + ")";
  message += ": expected " + Around(expected, at) + ", received " +
             (at < bytes.size() ? Around(bytes, at) : "nothing (" + std::to_string(bytes.size()) + " bytes)");
  return Divergence{index, r ? std::optional<std::uint32_t>(r->pack) : std::nullopt, at, message};
}

FrameResponse RecordingPlayer::Respond(std::size_t index, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  ++m_received;
  FrameResponse response;
  if (m_divergence) {
    response.summary = "after the divergence -> silence";
    return response;
  }
  // The frames come numbered in order; the recording is read up to this one.
  while (m_read <= index) {
    std::optional<Exchange> next = m_play->Next();
    if (!next) break;
    m_current = std::move(next);
    ++m_read;
  }
  m_divergence = Compare(index, bytes);
  if (m_divergence) {
    response.summary = m_divergence->message + " -> silence from here on";
    return response;
  }
  const Exchange& x = *m_current;
  response.replies = x.replies;
  response.unplug = x.unplug;
  response.stall = x.stall;
  response.summary = "as recorded -> " + std::to_string(x.replies.size()) + " replies" + (x.stall ? ", stall" : "") +
                     (x.unplug ? ", unplugged" : "");
  return response;
}

std::optional<Divergence> RecordingPlayer::FirstDivergence() const {
  std::lock_guard lock(m_mutex);
  return m_divergence;
}

std::size_t RecordingPlayer::FramesReceived() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

bool RecordingPlayer::Same() const {
  std::lock_guard lock(m_mutex);
  return !m_divergence && m_received == m_recordedFrames;
}

std::string RecordingPlayer::Verdict() const {
  std::lock_guard lock(m_mutex);
  if (m_divergence) return "the program talked differently: " + m_divergence->message;
  if (m_received < m_recordedFrames) {
    return "the program stopped after " + std::to_string(m_received) + " of the " +
           std::to_string(m_recordedFrames) + " recorded frames";
  }
  return "the program talked as recorded: " + std::to_string(m_received) + " frames";
}

}  // namespace varnholt::emulation
