// Fuzz input taken for a recording's lines: packed as the recorder packs
// them, true end line included, so that the fuzzers reach what reads the
// lines and not only the checks in front of them.
#pragma once

#include <string>
#include <string_view>

#include "recording/gzip.h"
#include "recording/recording_format.h"

namespace varnholt::fuzz {

inline std::string PackedLines(std::string_view lines) {
  using namespace varnholt::recording;
  std::string text(lines);
  if (!text.empty() && text.back() != '\n') text += '\n';
  Event end;
  end.kind = EventKind::End;
  for (const char c : text) end.lines += c == '\n';
  end.crc32 = Crc32(0, text);
  return GzipText(text + EncodeEvent(end));
}

}  // namespace varnholt::fuzz
