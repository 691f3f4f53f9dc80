// Feeds arbitrary files to the recording reader. Whatever the bytes, it
// either refuses them with a reason or gives a recording whose every line
// keeps within its bounds and reads back as it is written again, and which
// packed again reads back the same. Input that
// does not start as gzip does is taken for the lines themselves and packed
// as the recorder packs them, true end line included, so that the line
// decoders are reached and not only the checks in front of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <string>
#include <string_view>

#include "link/device_link.h"
#include "recording/gzip.h"
#include "recording/recording_reader.h"
#include "packed_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt::recording;
  std::string packed;
  std::span<const std::uint8_t> file(data, size);
  if (size > 0 && data[0] != 0x1F) {
    packed = varnholt::fuzz::PackedLines(std::string_view(reinterpret_cast<const char*>(data), size));
    file = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
  }
  const ReadResult result = ReadRecording(file);
  if (!result.recording) {
    if (result.error.empty()) std::abort();
    return 0;
  }
  if (!result.error.empty()) std::abort();
  const Recording& r = *result.recording;
  const HeaderResult header = DecodeHeader(EncodeHeader(r.header));
  if (!header.header || EncodeHeader(*header.header) != EncodeHeader(r.header)) std::abort();
  std::uint64_t previous = 0;
  for (const Event& e : r.events) {
    if (e.bytes.size() > varnholt::LINK_FRAME_SIZE || e.atUs < previous || e.kind == EventKind::End) std::abort();
    if (e.kind == EventKind::Send && !e.reference && e.bytes.size() != varnholt::LINK_FRAME_SIZE) std::abort();
    if (e.reference && std::uint64_t{e.reference->offset} + e.reference->length > r.header.image.length) std::abort();
    const std::string line = EncodeEvent(e);
    const EventResult back = DecodeEvent(line);
    if (!back.event || EncodeEvent(*back.event) != line) std::abort();
    previous = e.atUs;
  }
  const std::string again = PackRecording(r);
  const ReadResult back = ReadRecording(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
  if (!back.recording || EncodeHeader(back.recording->header) != EncodeHeader(r.header) ||
      back.recording->events.size() != r.events.size())
    std::abort();
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    if (EncodeEvent(back.recording->events[i]) != EncodeEvent(r.events[i])) std::abort();
  }
  return 0;
}
