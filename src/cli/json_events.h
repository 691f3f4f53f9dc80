// Writes one JSON event per line, flushed at once so a reader sees it live.
#pragma once

#include <QJsonValue>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace varnholt::cli {

using JsonField = std::pair<const char*, QJsonValue>;

// Keys keep the order given, "event" first, so a line reads as documented.
void EmitJson(std::FILE* out, std::initializer_list<JsonField> fields);

}  // namespace varnholt::cli
