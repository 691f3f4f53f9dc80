// UTF-8 decoding one character at a time, shared by the text helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnholt {

// Length of the well-formed UTF-8 sequence at i, with its code point; 0 when
// there is none (a stray byte, an overlong form, a surrogate, a cut sequence).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& codePoint);

// Inclusive ranges of code points, sorted and apart.
struct CodeRange {
  char32_t first;
  char32_t last;
};

template <std::size_t N>
bool InRanges(char32_t cp, const CodeRange (&ranges)[N]) {
  std::size_t low = 0;
  std::size_t high = N;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (cp < ranges[mid].first) {
      high = mid;
    } else if (cp > ranges[mid].last) {
      low = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace varnholt
