// Feeds arbitrary files to the recording reader. Whatever the bytes, it
// either refuses them with a reason or gives a recording whose every line
// keeps within its bounds and reads back as it is written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/device_link.h"
#include "recording/recording_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt::recording;
  const ReadResult result = ReadRecording(std::span<const std::uint8_t>(data, size));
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
  return 0;
}
