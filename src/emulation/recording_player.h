// A recorded machine played back: it expects the recorded frames in order
// and answers each with the replies it gave then, after the same delays. At
// the first frame that differs it falls silent and says where. It reads the
// recording as the frames come, so a long one plays in bounded memory. No
// transport in here: the in-process bus, umockdev and the gadget carry it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulation/frame_responder.h"
#include "recording/recording_format.h"
#include "recording/recording_reader.h"

namespace varnholt::emulation {

// A reply recorded later than this after its frame is played this late:
// no machine waits a day, and a later time point could overflow the clock.
inline constexpr std::chrono::milliseconds LONGEST_REPLY_DELAY = std::chrono::hours(24);
// A frame recorded with more replies than this is refused: the replies to
// one frame are handed to the transport together.
inline constexpr std::size_t MAX_REPLIES_PER_FRAME = 4096;

struct ReplayOptions {
  double speed = 1.0;  // delays are divided by this
  // The recorded image: frames recorded by reference are then compared byte
  // for byte; without it, by their CRC-32 only.
  std::optional<std::vector<std::uint8_t>> image;
};

// Where the program first talked differently from the recording.
struct Divergence {
  std::size_t frame = 0;               // counted from 0, as the machine received them
  std::optional<std::uint32_t> pack;   // the recorded frame's pack, when it was a data frame
  std::optional<std::size_t> byte;     // the first byte that differs, when known
  std::string message;                 // the whole sentence
};

class RecordingPlayer final : public FrameResponder {
 public:
  // Reads the recording through once more to find the machine and its
  // frames; refuses (error set) one that holds no frame for the machine, a
  // frame with more than MAX_REPLIES_PER_FRAME replies, or an image that is
  // not the recorded one. Respond reads it again, frame by frame.
  struct Loaded;
  static Loaded Load(const recording::RecordingFile& recording, ReplayOptions options);
  // A recording whole in memory, packed and played as a file would be.
  static Loaded Load(const recording::Recording& recording, ReplayOptions options);
  ~RecordingPlayer() override;

  FrameResponse Respond(std::size_t index, std::span<const std::uint8_t> bytes) override;

  // The machine as it was recorded: place, ids, product and serial.
  const recording::MachineFacts& Machine() const { return m_machine; }
  std::size_t RecordedFrames() const { return m_recordedFrames; }

  // Safe from any thread while the machine answers on another.
  std::optional<Divergence> FirstDivergence() const;
  std::size_t FramesReceived() const;
  // True when every recorded frame came, in order and unchanged, and nothing more.
  bool Same() const;
  // One sentence for people: the verdict.
  std::string Verdict() const;

  // One recorded frame and what the machine did about it.
  struct Exchange {
    recording::Event send;
    std::vector<PlannedReply> replies;
    bool unplug = false;  // gone as the frame arrived
    bool stall = false;   // the reply endpoint halted
  };

 private:
  class Exchanges;
  RecordingPlayer();
  std::optional<Divergence> Compare(std::size_t index, std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<const std::string> m_packed;  // a recording loaded from memory, read from here
  recording::MachineFacts m_machine;
  std::size_t m_recordedFrames = 0;
  ReplayOptions m_options;
  mutable std::mutex m_mutex;
  std::unique_ptr<Exchanges> m_play;  // the recording as it is played
  std::optional<Exchange> m_current;  // the exchange of the last frame that came
  std::size_t m_read = 0;             // exchanges read from the recording so far
  std::size_t m_received = 0;
  std::optional<Divergence> m_divergence;
};

struct RecordingPlayer::Loaded {
  std::shared_ptr<RecordingPlayer> player;
  std::string error;
};

}  // namespace varnholt::emulation
