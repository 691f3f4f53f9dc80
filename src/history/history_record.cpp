// The history line: a flat JSON object with fixed keys, written and read
// through the tool's one JSON line writer and reader.
#include "history/history_record.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "json/json_line.h"

namespace varnholt::history {

std::string EncodeRecord(const UpdateRecord& r) {
  // The order lines already on disk have, and the README documents.
  json::Object line;
  line["start"] = r.start;
  line["end"] = r.end;
  line["duration_ms"] = r.durationMs;
  line["source"] = r.source;
  line["image"] = r.image.path;
  line["length"] = r.image.length;
  line["model"] = r.image.model;
  line["sha256"] = r.image.sha256;
  line["location"] = r.location;
  line["id"] = r.usbId;
  line["name"] = r.name;
  line["serial"] = r.serial;
  line["result"] = r.result;
  line["phase"] = r.phase;
  line["reason"] = r.reason;
  line["message"] = r.message;
  // Named only when a recording was kept, as lines from before recordings.
  if (!r.recording.empty()) line["recording"] = r.recording;
  // Only on a machine played back: a real machine's line is as before.
  if (r.emulated) line["emulated"] = true;
  return json::EncodeLine(line);
}

std::optional<UpdateRecord> DecodeRecord(std::string_view line) {
  const std::optional<json::Object> fields = json::ParseLine(line);
  if (!fields || !fields->is_object()) return std::nullopt;
  bool complete = true;
  // Later versions may add keys; a missing or mistyped one makes the line damaged.
  const auto text = [&](const char* key) -> std::string {
    const auto it = fields->find(key);
    if (it == fields->end() || !it->is_string()) {
      complete = false;
      return {};
    }
    return it->get<std::string>();
  };
  const auto number = [&](const char* key) -> std::uint64_t {
    const auto it = fields->find(key);
    if (it == fields->end() || !it->is_number_unsigned()) {
      complete = false;
      return 0;
    }
    return it->get<std::uint64_t>();
  };
  UpdateRecord r;
  r.start = text("start");
  r.end = text("end");
  r.durationMs = number("duration_ms");
  r.source = text("source");
  r.image.path = text("image");
  const std::uint64_t length = number("length");
  r.image.length = static_cast<std::uint32_t>(length);
  r.image.model = text("model");
  r.image.sha256 = text("sha256");
  r.location = text("location");
  r.usbId = text("id");
  r.name = text("name");
  r.serial = text("serial");
  r.result = text("result");
  r.phase = text("phase");
  r.reason = text("reason");
  r.message = text("message");
  if (fields->contains("recording")) r.recording = text("recording");
  if (const auto it = fields->find("emulated"); it != fields->end()) {
    if (it->is_boolean()) r.emulated = it->get<bool>();
    else complete = false;
  }
  if (!complete || length > UINT32_MAX || r.result.empty()) return std::nullopt;
  return r;
}

std::string FormatUtc(std::int64_t ms) {
  // The calendar from <chrono>: no gmtime_r on Windows, and no shared state.
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds{ms}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{at - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace varnholt::history
