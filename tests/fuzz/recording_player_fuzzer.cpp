// Feeds arbitrary recordings to the player, as --emulate and --replay load
// them, and plays each twice: once with the frames the recording holds (a
// frame recorded by reference is built from an image of zeros), once with
// one of them changed. Whatever the bytes, loading either refuses with a
// reason or gives a player whose replies stay within a machine's bounds, that
// falls silent at the first difference and names that very frame. Input
// that does not start as gzip does is taken for the lines themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/recording_player.h"
#include "link/device_link.h"
#include "protocol/command_frame.h"
#include "recording/recording_reader.h"
#include "packed_lines.h"

namespace {

using namespace varnholt;
using namespace varnholt::emulation;

// Enough frames for any seed's whole update; more only slow the fuzzer.
constexpr std::size_t MAX_FRAMES = 256;
// An image is given to the player only up to this length.
constexpr std::uint32_t MAX_IMAGE = 64 * 1024;

void Check(bool holds) {
  if (!holds) std::abort();
}

// The frames the machine that took the update was sent, as recorded.
std::vector<std::vector<std::uint8_t>> RecordedFrames(const recording::RecordingFile& file) {
  std::vector<std::vector<std::uint8_t>> frames;
  const std::unique_ptr<recording::RecordingFile> events = file.Again();
  const std::vector<std::uint8_t> zeros(MAX_FRAME_PAYLOAD, 0);
  recording::Event e;
  std::string open;
  while (frames.size() < MAX_FRAMES && events->Next(e)) {
    if (e.kind == recording::EventKind::Open) open = e.result == LinkErrorKind::None ? e.machine.location : "";
    if (e.kind != recording::EventKind::Send || open.empty()) continue;
    if (e.reference) {
      const CommandFrame frame = MakeDataFrame(zeros.data(), std::min<std::size_t>(e.reference->length, zeros.size()));
      frames.emplace_back(frame.begin(), frame.end());
    } else {
      frames.push_back(e.bytes);
    }
  }
  return frames;
}

// Plays the frames, the one at `changed` with a byte flipped; returns the
// index of the first difference, if any.
std::optional<std::size_t> Play(RecordingPlayer& player, std::vector<std::vector<std::uint8_t>> frames,
                                std::optional<std::size_t> changed) {
  if (changed) {
    std::vector<std::uint8_t>& frame = frames[*changed];
    if (frame.empty()) frame.push_back(0);
    frame[frame.size() / 2] ^= 0x5A;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool silentBefore = player.FirstDivergence().has_value();
    const FrameResponse r = player.Respond(i, frames[i]);
    Check(r.replies.size() <= MAX_REPLIES_PER_FRAME);
    for (const PlannedReply& reply : r.replies) {
      Check(reply.bytes.size() <= LINK_FRAME_SIZE);
      Check(reply.delay.count() >= 0 && reply.delay <= LONGEST_REPLY_DELAY);
    }
    const std::optional<Divergence> d = player.FirstDivergence();
    if (d) Check(r.replies.empty() && !r.unplug && !r.stall && !d->message.empty() && d->frame <= i);
    if (silentBefore) Check(d && d->frame < i);
    Check(player.FramesReceived() == i + 1);
  }
  Check(!player.Verdict().empty());
  const std::optional<Divergence> d = player.FirstDivergence();
  if (!d) return std::nullopt;
  return d->frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string packed;
  std::span<const std::uint8_t> bytes(data, size);
  if (size > 0 && data[0] != 0x1F) {
    packed = fuzz::PackedLines(std::string_view(reinterpret_cast<const char*>(data), size));
    bytes = std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
  }
  const recording::RecordingFile::Opened opened = recording::RecordingFile::FromBytes(bytes);
  if (!opened.file) {
    Check(!opened.error.empty());
    return 0;
  }
  const std::uint32_t imageLength = opened.file->GetHeader().image.length;
  std::vector<ReplayOptions> ways{ReplayOptions{}};
  if (imageLength <= MAX_IMAGE) ways.push_back(ReplayOptions{1.0, std::vector<std::uint8_t>(imageLength, 0)});
  const std::vector<std::vector<std::uint8_t>> frames = RecordedFrames(*opened.file);

  for (const ReplayOptions& options : ways) {
    RecordingPlayer::Loaded faithful = RecordingPlayer::Load(*opened.file, options);
    if (!faithful.player) {
      Check(!faithful.error.empty());
      continue;
    }
    Check(faithful.player->RecordedFrames() > 0);
    const std::optional<std::size_t> first = Play(*faithful.player, frames, std::nullopt);
    if (frames.empty()) continue;

    // The same recording again, one frame changed: the difference is found
    // there, unless the frames as recorded already differed there or before.
    const std::size_t changed = size % frames.size();
    RecordingPlayer::Loaded again = RecordingPlayer::Load(*opened.file, options);
    Check(again.player != nullptr);
    const std::optional<std::size_t> found = Play(*again.player, frames, changed);
    if (!first || *first > changed) Check(found == changed);
  }
  return 0;
}
