// Turns a recording into the machine's answers, frame by frame, and compares
// what arrives with what was recorded.
#include "emulator/machine/recording_player.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "protocol/command_frame.h"
#include "recording/gzip.h"

namespace varnholt::emulator {

namespace {

using recording::Event;
using recording::EventKind;

// Bytes shown on either side of the first difference.
constexpr std::size_t CONTEXT_BYTES = 4;

std::uint32_t FrameCrc(std::span<const std::uint8_t> frame) {
  // Views the frame's bytes without copying; the explicit length keeps zero bytes in the sum.
  return recording::Crc32(0, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

std::string CrcText(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, crc);
  return text;
}

// "1a 2b [3c] 4d" around at.
std::string Around(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Clamped at both ends: at 2 in ten bytes shows bytes 0 to 6. When at equals the size, the last
  // four bytes appear with none in brackets.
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

std::chrono::milliseconds Scaled(std::uint64_t microseconds, double speed) {
  // A higher speed shortens the wait, and a speed of zero or less counts as 1. The cast drops
  // fractions: 3000 microseconds at speed 2 is 1.5 ms and becomes 1.
  const double ms = static_cast<double>(microseconds) / 1000.0 / (speed > 0 ? speed : 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string Frame(std::size_t index, const Event& send) {
  std::string text = "frame " + std::to_string(index);
  if (send.reference) text += " (pack " + std::to_string(send.reference->pack) + ")";
  return text;
}

}  // namespace

// Builds one exchange for each frame sent to the target machine and hangs the reads that followed
// on it as replies, an unplug or a stall. Respond later plays these by frame number. A recording
// or image that does not fit gives a null player and the reason.
RecordingPlayer::Loaded RecordingPlayer::Load(const recording::Recording& recording, ReplayOptions options) {
  std::shared_ptr<RecordingPlayer> player(new RecordingPlayer());
  player->m_options = std::move(options);
  player->m_machine = recording.header.machine;

  // Only the machine that took the update is played; others tried before it are not.
  std::string target = recording.header.machine.location;
  std::string current;
  // Points into m_exchanges, which may move when it grows, so it is set anew right after each
  // push_back.
  Exchange* open = nullptr;
  // Whether the machine is said to be gone later on, before another is opened.
  std::vector<bool> goneLater(recording.events.size() + 1, false);
  // Runs backwards so that each event learns from the one after it. With a failed read, a "no
  // device" read and then an Open, the first two are true and the Open false; the spare last
  // element lets i + 1 be read at the end.
  for (std::size_t i = recording.events.size(); i-- > 0;) {
    const Event& e = recording.events[i];
    goneLater[i] = e.kind != EventKind::Open && (e.result == LinkErrorKind::NoDevice || goneLater[i + 1]);
  }
  for (std::size_t i = 0; i < recording.events.size(); ++i) {
    const Event& e = recording.events[i];
    if (e.kind == EventKind::Open) {
      // A failed open leaves current empty, so the events after it are skipped until an open
      // succeeds.
      current = e.result == LinkErrorKind::None ? e.machine.location : std::string();
      // When the header names no location, the first machine opened successfully becomes the
      // target.
      if (target.empty() && !current.empty()) {
        target = current;
        player->m_machine = e.machine;
      }
      // A read after reopening must not be added to a frame sent before it.
      open = nullptr;
      continue;
    }
    if (current.empty() || current != target) continue;
    if (e.kind == EventKind::Send) {
      player->m_exchanges.push_back(Exchange{e, {}, e.result == LinkErrorKind::NoDevice, false});
      open = &player->m_exchanges.back();
    } else if (e.kind == EventKind::Receive && open != nullptr) {
      // A reply became readable no later than the read that brought it ended.
      const std::uint64_t after = e.atUs + e.tookUs > open->send.atUs ? e.atUs + e.tookUs - open->send.atUs : 0;
      // A read that brought bytes is a reply whatever its result. With a send at 1000 and a read
      // at 1500 that took 2500 microseconds, it is due after 3000, or 3 ms at speed 1. An empty
      // timeout adds nothing and leaves the exchange open for later reads.
      if (!e.bytes.empty()) {
        open->replies.push_back({e.bytes, Scaled(after, player->m_options.speed), false, std::nullopt});
      } else if (e.result == LinkErrorKind::NoDevice || (e.result != LinkErrorKind::Timeout &&
                                                          e.result != LinkErrorKind::None && goneLater[i + 1])) {
        // The real kernel ends the read in flight at an unplug with a
        // protocol error and only the next with "no device": that error
        // is the unplug, not a halted endpoint.
        if (open->replies.empty()) open->replies.push_back({{}, Scaled(after, player->m_options.speed), false, std::nullopt});
        // The unplug rides on the last reply. Only when there was none does an empty reply carry
        // its time.
        open->replies.back().unplugAfter = true;
        open = nullptr;
      } else if (e.result != LinkErrorKind::Timeout && e.result != LinkErrorKind::None) {
        // Any other failed read without bytes is played as a halted endpoint; further reads are
        // ignored until the next send.
        open->stall = true;
        open = nullptr;
      }
    }
  }
  if (player->m_exchanges.empty()) return {nullptr, "the recording holds no frame sent to a machine"};

  if (player->m_options.image) {
    const std::vector<std::uint8_t>& image = *player->m_options.image;
    if (image.size() != recording.header.image.length) {
      return {nullptr, "the image given has " + std::to_string(image.size()) + " bytes; the recorded one had " +
                           std::to_string(recording.header.image.length)};
    }
    // Rebuilds each referenced pack from the image and checks its CRC-32, so a wrong image is
    // refused here instead of showing up later as a divergence of the program. Sends without a
    // reference have nothing to check.
    for (const Exchange& x : player->m_exchanges) {
      const auto& r = x.send.reference;
      if (r && FrameCrc(MakeDataFrame(image.data() + r->offset, r->length)) != r->crc32) {
        return {nullptr, "the image given is not the recorded one: pack " + std::to_string(r->pack) + " differs"};
      }
    }
  }
  return {std::move(player), {}};
}

// Returns nothing when the frame matches. A frame kept in full is compared with its recorded
// bytes, a referenced pack with the frame rebuilt from the image, or by CRC-32 alone when there is
// no image. It takes no lock itself; Respond calls it while holding m_mutex.
std::optional<Divergence> RecordingPlayer::Compare(std::size_t index, std::span<const std::uint8_t> bytes) const {
  // Numbers start at 0, so after 12 recorded frames number 12 is the first one too many.
  if (index >= m_exchanges.size()) {
    return Divergence{index, std::nullopt, std::nullopt,
                      "frame " + std::to_string(index) + " was not in the recording, which ends after " +
                          std::to_string(m_exchanges.size()) + " frames"};
  }
  const Event& send = m_exchanges[index].send;
  CommandFrame expected{};
  const auto& r = send.reference;
  if (r && !m_options.image) {
    // Without the image only the CRC-32 can tell.
    if (bytes.size() == expected.size() && FrameCrc(bytes) == r->crc32) return std::nullopt;
    return Divergence{index, r->pack, std::nullopt,
                      Frame(index, send) + " differs from the recorded one (CRC-32 " + CrcText(FrameCrc(bytes)) +
                          ", recorded " + CrcText(r->crc32) + "); give the image to see the byte"};
  }
  if (r) {
    expected = MakeDataFrame(m_options.image->data() + r->offset, r->length);
  } else {
    std::copy(send.bytes.begin(), send.bytes.end(), expected.begin());
  }
  const std::size_t common = std::min(bytes.size(), expected.size());
  std::size_t at = 0;
  while (at < common && bytes[at] == expected[at]) ++at;
  // Reaching the end of the shorter side is a match only if the sizes agree. If ten received bytes
  // equal the start of a longer frame, the difference is at byte 10 and the received side reads
  // "nothing (10 bytes)".
  if (at == common && bytes.size() == expected.size()) return std::nullopt;
  std::string message = Frame(index, send) + " differs at byte " + std::to_string(at);
  // Only a byte inside the payload has a place in the image: the payload's sixth byte in a pack at
  // offset 4096 is image offset 4101.
  if (r && at >= FRAME_OFFSET_PAYLOAD && at < FRAME_OFFSET_PAYLOAD + r->length)
    message += " (image offset " + std::to_string(r->offset + at - FRAME_OFFSET_PAYLOAD) + ")";
  message += ": expected " + Around(expected, at) + ", received " +
             (at < bytes.size() ? Around(bytes, at) : "nothing (" + std::to_string(bytes.size()) + " bytes)");
  return Divergence{index, r ? std::optional<std::uint32_t>(r->pack) : std::nullopt, at, message};
}

FrameResponse RecordingPlayer::Respond(std::size_t index, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  // Counts every frame, including those after a divergence.
  ++m_received;
  FrameResponse response;
  // The first divergence is kept and ends all replies, since the recorded answers no longer fit
  // what the program sends.
  if (m_divergence) {
    response.summary = "after the divergence -> silence";
    return response;
  }
  m_divergence = Compare(index, bytes);
  if (m_divergence) {
    response.summary = m_divergence->message + " -> silence from here on";
    return response;
  }
  // The index is in range here, because Compare reports a divergence for any frame past the end.
  const Exchange& x = m_exchanges[index];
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
  // Stays false until the last recorded frame has arrived, so a program that stops early is not
  // the same even if each frame matched.
  return !m_divergence && m_received == m_exchanges.size();
}

std::string RecordingPlayer::Verdict() const {
  // Reads the members directly instead of calling Same or FramesReceived, which would lock m_mutex
  // a second time.
  std::lock_guard lock(m_mutex);
  if (m_divergence) return "the program talked differently: " + m_divergence->message;
  // No frame differed, but some never came, as when 3 of 12 arrived.
  if (m_received < m_exchanges.size()) {
    return "the program stopped after " + std::to_string(m_received) + " of the " +
           std::to_string(m_exchanges.size()) + " recorded frames";
  }
  return "the program talked as recorded: " + std::to_string(m_received) + " frames";
}

}  // namespace varnholt::emulator
