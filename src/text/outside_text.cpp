// Decoding and terminal safety for text from outside.
#include "text/outside_text.h"

#include <cstddef>
#include <cstdint>

#include "text/utf8.h"

namespace varnholt {

namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t C1_FIRST = 0x80;
constexpr char32_t C1_LAST = 0x9F;
constexpr char32_t DEL = 0x7F;
constexpr char REPLACEMENT = '?';

// Besides controls, a terminal (and a window) must not get the characters
// that make text read other than it is: every format character (category Cf,
// Unicode 14) and the line and paragraph separators U+2028, U+2029. Among them:
// the bidi embeddings and overrides U+202A..U+202E and isolates
// U+2066..U+2069, which reorder what follows them (U+202E shows "RTL-ABC" as
// "CBA-LTR"); the direction marks U+200E, U+200F and U+061C, which move the
// digits and dashes around them; the zero-width space, joiners and word
// joiner, U+FEFF and the soft hyphen, which hide inside a word and make two
// serials look alike; the interlinear annotation marks U+FFF9..U+FFFB and the
// tag characters U+E0001, U+E0020..U+E007F, which hide text; the deprecated
// shaping controls U+206A..U+206F. The rest of Cf (Arabic number signs,
// Egyptian hieroglyph, shorthand and musical format controls) only steer
// shaping that terminals do not do. A serial, a place or a machine's message
// needs none of them; the cost is that an emoji joined with U+200D shows as
// its parts with '?' between them. U+2028 and U+2029 break a line in a window.
constexpr CodeRange FORMAT[] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

}  // namespace

std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& codePoint) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b & 0x3Fu);
  }
  if (codePoint < minimum || codePoint > MAX_CODE_POINT) return 0;
  if (codePoint >= SURROGATE_FIRST && codePoint <= SURROGATE_LAST) return 0;
  return length;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceAt(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string DecodeOutsideText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendUtf8(text, static_cast<std::uint8_t>(c));
  return text;
}

std::string DecodeUtf16(std::u16string_view units) {
  constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
  constexpr char32_t LOW_FIRST = 0xDC00;
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= SURROGATE_FIRST && cp < LOW_FIRST && i + 1 < units.size() && units[i + 1] >= LOW_FIRST &&
        units[i + 1] <= SURROGATE_LAST) {
      cp = 0x10000 + ((cp - SURROGATE_FIRST) << 10) + (units[i + 1] - LOW_FIRST);
      ++i;
    } else if (cp >= SURROGATE_FIRST && cp <= SURROGATE_LAST) {
      cp = REPLACEMENT_CHARACTER;
    }
    AppendUtf8(text, cp);
  }
  return text;
}

std::string TruncateUtf8(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  // Continuation bytes (10xxxxxx) belong to the character before them.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string ForTerminal(std::string_view utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = Utf8SequenceAt(utf8, i, cp);
    if (n == 0) {
      shown.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    const bool control = cp < 0x20 || cp == DEL || (cp >= C1_FIRST && cp <= C1_LAST);
    if (control || InRanges(cp, FORMAT)) {
      shown.push_back(REPLACEMENT);
    } else {
      shown.append(utf8.substr(i, n));
    }
    i += n;
  }
  return shown;
}

}  // namespace varnholt
