// One update as the history keeps it, and its encoding as one JSON line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::history {

// Stable words for the "result" field, for scripts.
inline constexpr char RESULT_SUCCESS[] = "success";
inline constexpr char RESULT_FAILED[] = "failed";
inline constexpr char RESULT_INTERRUPTED[] = "interrupted";
inline constexpr char RESULT_TIMEOUT[] = "timeout";

// What the front end knows of the image before the update starts.
struct ImageFacts {
  std::string path;
  std::uint32_t length = 0;
  std::string model;
  std::string sha256;  // lower-case hex
};

struct UpdateRecord {
  std::string start;  // UTC, "2026-03-01T09:30:12.345Z"
  std::string end;
  std::uint64_t durationMs = 0;
  std::string source;  // "cli", "window" or "station"
  ImageFacts image;
  // The machine that took the update; empty location when none did.
  std::string location;
  std::string usbId;  // "1209:0001"
  std::string name;
  std::string serial;
  std::string result;  // one of the RESULT_ words
  // Empty on success.
  std::string phase;
  std::string reason;   // CauseKeyword
  std::string message;  // DescribeFailure
  // Where the update's recording was written; empty when none was kept, and
  // then the line has no such key, as lines from before recordings.
  std::string recording;
  // The machine was a recording played back, not hardware: "emulated": true
  // on the line, and no key for a real machine, as lines from before.
  bool emulated = false;
};

// One line, ending in '\n'. Texts must be UTF-8.
std::string EncodeRecord(const UpdateRecord& record);
// Nothing when the line is not a record: damaged, cut short, or not JSON.
// A trailing '\n' is allowed.
std::optional<UpdateRecord> DecodeRecord(std::string_view line);

// "2026-03-01T09:30:12.345Z" for milliseconds since the epoch.
std::string FormatUtc(std::int64_t millisecondsSinceEpoch);

}  // namespace varnholt::history
