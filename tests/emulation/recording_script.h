// Recordings written by hand, event by event, for the tests of what plays
// them: the frames of an update of a patterned image, and a script of link
// events on a clock in milliseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "recording/gzip.h"
#include "recording/recording_reader.h"

namespace varnholt::emulation {

constexpr std::uint32_t IMAGE_LENGTH = 1000;  // packs of 496, 496 and 8

inline std::vector<std::uint8_t> Pattern(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(IMAGE_LENGTH);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

inline std::vector<std::uint8_t> Bytes(const CommandFrame& frame) { return {frame.begin(), frame.end()}; }

// The frames an update of image sends: connect, the three packs, end.
inline std::vector<std::vector<std::uint8_t>> UpdateFrames(const std::vector<std::uint8_t>& image) {
  std::vector<std::vector<std::uint8_t>> frames{Bytes(MakeConnectFrame())};
  for (std::uint32_t offset = 0; offset <= IMAGE_LENGTH; offset += MAX_FRAME_PAYLOAD) {
    const std::size_t n = std::min<std::size_t>(MAX_FRAME_PAYLOAD, IMAGE_LENGTH - offset);
    frames.push_back(Bytes(MakeDataFrame(image.data() + offset, n)));
  }
  frames.push_back(Bytes(MakeEndFrame()));
  return frames;
}

// A recording written by hand, event by event, on a clock in milliseconds.
class Script {
 public:
  explicit Script(const std::vector<std::uint8_t>& image) : m_image(image) {
    m_recording.header.machine = {"1-2", "1209:0001", "Varnholt Counting Machine", "A1"};
    m_recording.header.image.length = IMAGE_LENGTH;
  }
  Script& Open(const std::string& location, LinkErrorKind result = LinkErrorKind::None) {
    recording::Event e = At(recording::EventKind::Open, 1);
    e.machine.location = location;
    e.result = result;
    return Add(e);
  }
  // The frame: whole, or by reference when it is one of the image's.
  Script& Send(const std::vector<std::uint8_t>& frame, LinkErrorKind result = LinkErrorKind::None) {
    recording::Event e = At(recording::EventKind::Send, 1);
    e.result = result;
    const std::uint32_t length = static_cast<std::uint32_t>(frame[4] << 8 | frame[5]);
    if (frame[3] == (CMD_DATA >> 8)) {
      for (std::uint32_t offset = 0; offset + length <= IMAGE_LENGTH; offset += MAX_FRAME_PAYLOAD) {
        if (Bytes(MakeDataFrame(m_image.data() + offset, length)) != frame) continue;
        e.reference = recording::FrameReference{static_cast<std::uint32_t>(offset / MAX_FRAME_PAYLOAD), offset, length,
                                                recording::Crc32(0, std::string(frame.begin(), frame.end()))};
      }
    }
    if (!e.reference) e.bytes = frame;
    return Add(e);
  }
  // A read that took tookMs and brought bytes (or, when empty, ended with result).
  Script& Receive(std::vector<std::uint8_t> bytes, unsigned tookMs,
                  LinkErrorKind result = LinkErrorKind::None) {
    recording::Event e = At(recording::EventKind::Receive, tookMs);
    e.bytes = std::move(bytes);
    e.result = e.bytes.empty() && result == LinkErrorKind::None ? LinkErrorKind::Timeout : result;
    return Add(e);
  }
  recording::Recording recording() const { return m_recording; }

 private:
  recording::Event At(recording::EventKind kind, unsigned tookMs) {
    recording::Event e;
    e.kind = kind;
    e.atUs = m_nowUs;
    e.tookUs = tookMs * 1000u;
    m_nowUs += e.tookUs;
    return e;
  }
  Script& Add(const recording::Event& e) {
    m_recording.events.push_back(e);
    return *this;
  }
  std::vector<std::uint8_t> m_image;
  recording::Recording m_recording;
  std::uint64_t m_nowUs = 0;
};

}  // namespace varnholt::emulation
