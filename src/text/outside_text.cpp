// Decoding and terminal safety for text from outside.
#include "text/outside_text.h"

#include <cstddef>
#include <cstdint>

namespace varnholt {

namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t C1_FIRST = 0x80;
constexpr char32_t C1_LAST = 0x9F;
constexpr char32_t DEL = 0x7F;
constexpr char REPLACEMENT = '?';

// Length of the well-formed UTF-8 sequence at i, 0 when there is none;
// overlong forms and surrogates are not well-formed.
std::size_t SequenceAt(std::string_view s, std::size_t i, char32_t& codePoint) {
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
    const std::size_t n = SequenceAt(s, i, cp);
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
    const std::size_t n = SequenceAt(utf8, i, cp);
    if (n == 0) {
      shown.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    const bool control = cp < 0x20 || cp == DEL || (cp >= C1_FIRST && cp <= C1_LAST);
    if (control) {
      shown.push_back(REPLACEMENT);
    } else {
      shown.append(utf8.substr(i, n));
    }
    i += n;
  }
  return shown;
}

}  // namespace varnholt
