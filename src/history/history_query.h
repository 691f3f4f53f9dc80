// Choosing and ordering history records for people searching them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_record.h"

namespace varnholt::history {

struct HistoryFilter {
  std::string serial;                   // exact match; empty: any
  bool failedOnly = false;              // every result but success
  std::optional<std::int64_t> sinceMs;  // ended at or after (ms since the epoch, UTC)
};

struct SinceArgument {
  std::int64_t sinceMs = 0;
  std::string error;  // empty when parsed; else why, for a usage message
};

// "2026-12-01", "2026-12-01T08:30", "2026-12-01T08:30:00+01:00", "...Z"
// (local time unless an offset is given), or a duration back from nowMs:
// "30m", "8h", "2d".
SinceArgument ParseSince(std::string_view text, std::int64_t nowMs);

// The records that pass the filter, ordered by end time (oldest first); a
// record without a readable end time is ordered by its start.
std::vector<UpdateRecord> SelectRecords(std::vector<UpdateRecord> records, const HistoryFilter& filter);

// When the record's update ended (ms since the epoch): its end, else its
// start; nothing when neither can be read.
std::optional<std::int64_t> RecordTimeMs(const UpdateRecord& record);

// "2026-12-01T09:30:12+01:00": local time to the second, with the offset in
// force then, so that it reads as local and can be given to --since as it is.
std::string FormatLocalTime(std::int64_t millisecondsSinceEpoch);

}  // namespace varnholt::history
