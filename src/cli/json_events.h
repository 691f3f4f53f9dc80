// Writes one JSON event per line, flushed at once so a reader sees it live.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "json/json_line.h"

namespace varnholt::cli {

using JsonField = std::pair<const char*, json::Object>;

// Keys keep the order given, "event" first, so a line reads as documented.
// The line goes through json::EncodeLine, the tool's one JSON writer.
void EmitJson(std::FILE* out, std::initializer_list<JsonField> fields);

}  // namespace varnholt::cli
