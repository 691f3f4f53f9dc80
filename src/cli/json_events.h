// Writes one JSON event per line, flushed at once so a reader sees it live.
#pragma once

#include "cli/output_stream.h"
#include <initializer_list>
#include <utility>

#include "cli/queued_output.h"
#include "json/json_line.h"

namespace varnholt::cli {

using JsonField = std::pair<const char*, json::Object>;

// Keys keep the order given, "event" first, so a line reads as documented.
// The line goes through json::EncodeLine, the tool's one JSON writer.
void EmitJson(OutputStream* out, std::initializer_list<JsonField> fields);
// The same for an event already built.
void EmitJsonEvent(OutputStream* out, const json::Object& event);

// What an event may become when the reader falls far behind: the newest
// transfer, progress and status of a machine replaces the older ones still
// waiting, and log lines are left out and counted in one "not_shown" event.
// Every other event (results, the summary, errors) always gets through.
LineRole RoleOfEvent(const json::Object& event);

}  // namespace varnholt::cli
