// UTF-8 to UTF-16 and back.
#include "text/utf16.h"

#include "text/outside_text.h"
#include "text/utf8.h"

namespace varnholt {

std::optional<std::u16string> Utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  // No sequence yields more UTF-16 units than it has bytes, so this one reservation is enough.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t length = Utf8SequenceAt(utf8, i, cp);
    // One bad byte discards everything converted so far; going on with length 0 would never
    // advance i.
    if (length == 0) {
      return std::nullopt;
    }
    i += length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

// The same rule as a device's strings.
std::string Utf8FromUtf16(std::u16string_view utf16) { return DecodeUtf16(utf16); }

}  // namespace varnholt
