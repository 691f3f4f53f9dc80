// A recorded machine played back: it expects the recorded frames in order
// and answers each with the replies it gave then, after the same delays. At
// the first frame that differs it falls silent and says where. No transport
// in here: the umockdev bus (and later the gadget) carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/machine/machine_protocol.h"
#include "recording/recording_format.h"
#include "recording/recording_reader.h"

namespace varnholt::emulator {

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
  // Refuses (error set) a recording that holds no frame for the machine, or
  // an image that is not the recorded one.
  struct Loaded;
  static Loaded Load(const recording::Recording& recording, ReplayOptions options);

  FrameResponse Respond(std::size_t index, std::span<const std::uint8_t> bytes) override;

  // The machine as it was recorded: place, ids, product and serial.
  const recording::MachineFacts& Machine() const { return m_machine; }
  std::size_t RecordedFrames() const { return m_exchanges.size(); }

  // Safe from any thread while the machine answers on another.
  std::optional<Divergence> FirstDivergence() const;
  std::size_t FramesReceived() const;
  // True when every recorded frame came, in order and unchanged, and nothing more.
  bool Same() const;
  // One sentence for people: the verdict.
  std::string Verdict() const;

 private:
  // One recorded frame and what the machine did about it.
  struct Exchange {
    recording::Event send;
    std::vector<PlannedReply> replies;
    bool unplug = false;  // gone as the frame arrived
    bool stall = false;   // the reply endpoint halted
  };
  RecordingPlayer() = default;
  std::optional<Divergence> Compare(std::size_t index, std::span<const std::uint8_t> bytes) const;

  recording::MachineFacts m_machine;
  std::vector<Exchange> m_exchanges;
  ReplayOptions m_options;
  mutable std::mutex m_mutex;
  std::size_t m_received = 0;
  std::optional<Divergence> m_divergence;
};

struct RecordingPlayer::Loaded {
  std::shared_ptr<RecordingPlayer> player;
  std::string error;
};

}  // namespace varnholt::emulator
