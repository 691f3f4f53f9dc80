// Writes and reads single JSON lines through nlohmann/json, with our one
// extra escaping rule on top.
#include "json/json_line.h"

#include <array>
#include <set>
#include <vector>

#include "text/outside_text.h"

namespace varnholt::json {

namespace {

void AppendEscape(std::string& out, unsigned codePoint) {
  constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(codePoint >> shift) & 0xF];
}

// The dump is valid UTF-8 and these characters can only stand inside a
// string, where \uXXXX means the same character.
std::string EscapeInvisible(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(dumped[i]); };
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const unsigned char c = byteAt(i);
    if (c == 0x7F) {
      AppendEscape(out, c);
    } else if (c == 0xC2 && i + 1 < dumped.size() && byteAt(i + 1) >= 0x80 && byteAt(i + 1) <= 0x9F) {
      AppendEscape(out, byteAt(i + 1));
      ++i;
    } else if (c == 0xE2 && i + 2 < dumped.size() && byteAt(i + 1) == 0x80 &&
               (byteAt(i + 2) == 0xA8 || byteAt(i + 2) == 0xA9)) {
      AppendEscape(out, 0x2000u | (byteAt(i + 2) - 0x80u));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string EncodeLine(const Object& value) {
  std::string line = EscapeInvisible(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  line += '\n';
  return line;
}

std::optional<Object> ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // A raw NUL is never JSON, but the parser takes it for the end of the
  // input and would accept whatever came before it.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  // Readers disagree on which of two equal keys counts, so such a line could
  // say one thing to us and another to jq.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  const Object::parser_callback_t watch = [&](int, Object::parse_event_t event, Object& parsed) {
    using Event = Object::parse_event_t;
    if (event == Event::object_start) keys.emplace_back();
    else if (event == Event::object_end && !keys.empty()) keys.pop_back();
    else if (event == Event::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  Object value = Object::parse(DecodeOutsideText(line), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::string StringAt(const Object& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

}  // namespace varnholt::json
