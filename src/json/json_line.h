// One JSON writer for every line the tool writes (events, history,
// recordings), and the one reader for lines read back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::json {

// Keys keep the order they were added in, so a line reads as documented.
using Object = nlohmann::ordered_json;

// The value on one line, ending in '\n'. Strings are expected in UTF-8; a
// stray byte becomes U+FFFD rather than breaking the line. Besides what JSON
// must escape, DEL, the C1 controls and U+2028/U+2029 are written as \uXXXX:
// they would reach a terminal that the line is printed to, and some line
// splitters cut a line at them.
std::string EncodeLine(const Object& value);

// The value of one line (a trailing newline allowed), nothing when it is not
// JSON or an object repeats a key. Bytes that are not UTF-8 are decoded as all outside text is, so a
// damaged line reads back as valid text.
std::optional<Object> ParseLine(std::string_view line);

// The string at key, or fallback when it is missing or not a string.
std::string StringAt(const Object& object, const char* key, const std::string& fallback = {});

}  // namespace varnholt::json
