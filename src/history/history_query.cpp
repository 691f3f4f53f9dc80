// Choosing and ordering history records: one reader of ISO 8601 times for
// both the records and --since, and local time through the platform's zone.
#include "history/history_query.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "history/local_time.h"
#include "text/outside_text.h"

namespace varnholt::history {

namespace {

constexpr std::int64_t MS_PER_SECOND = 1000;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// A date-time as written, before any zone is applied.
struct WrittenTime {
  std::int64_t civilSeconds = 0;  // the wall-clock reading counted as if it were UTC
  std::int64_t millis = 0;        // fraction of the second
  std::optional<std::int64_t> offsetSeconds;  // east of UTC; nothing: local time
};

enum class ReadOutcome { Read, Malformed, NoSuchDay, NoSuchTime };

// Reads exactly `count` digits at `at`.
bool Digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// "YYYY-MM-DD", optionally "THH:MM[:SS[.fff]]" (or a space for the T), then
// optionally "Z", "+HH:MM", "+HHMM" or "+HH" (or '-'). A zone only after a time.
ReadOutcome ReadIsoTime(std::string_view text, WrittenTime& out) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, at, 4, year) || !Expect(text, at, '-') || !Digits(text, at, 2, month) || !Expect(text, at, '-') ||
      !Digits(text, at, 2, day))
    return ReadOutcome::Malformed;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  std::int64_t millis = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return ReadOutcome::Malformed;
    ++at;
    if (!Digits(text, at, 2, hour) || !Expect(text, at, ':') || !Digits(text, at, 2, minute))
      return ReadOutcome::Malformed;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!Digits(text, at, 2, second)) return ReadOutcome::Malformed;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        const std::size_t first = at;
        std::int64_t scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          millis += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        if (at == first) return ReadOutcome::Malformed;
      }
    }
    if (at < text.size()) {
      const char sign = text[at++];
      if (sign == 'Z' || sign == 'z') {
        out.offsetSeconds = 0;
      } else if (sign == '+' || sign == '-') {
        int offsetHours = 0, offsetMinutes = 0;
        if (!Digits(text, at, 2, offsetHours)) return ReadOutcome::Malformed;
        if (at < text.size()) {
          Expect(text, at, ':');
          if (!Digits(text, at, 2, offsetMinutes)) return ReadOutcome::Malformed;
        }
        if (offsetHours > 23 || offsetMinutes > 59) return ReadOutcome::NoSuchTime;
        const std::int64_t east = offsetHours * 3600 + offsetMinutes * 60;
        out.offsetSeconds = sign == '+' ? east : -east;
      } else {
        return ReadOutcome::Malformed;
      }
      if (at != text.size()) return ReadOutcome::Malformed;
    }
  }
  if (!date.ok()) return ReadOutcome::NoSuchDay;
  if (hour > 23 || minute > 59 || second > 59) return ReadOutcome::NoSuchTime;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  out.civilSeconds = days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
  out.millis = millis;
  return ReadOutcome::Read;
}

// The instant a local wall-clock reading names. Where clocks went back and
// it names two, the earlier, so that --since leaves nothing out; where they
// jumped forward over it, the moment they jumped.
std::optional<std::int64_t> LocalToUtcSeconds(std::int64_t civil) {
  // The offsets in force a day either side cover every zone's transitions.
  const std::optional<std::int64_t> before = LocalOffsetAt(civil - SECONDS_PER_DAY);
  const std::optional<std::int64_t> after = LocalOffsetAt(civil + SECONDS_PER_DAY);
  if (!before || !after) return std::nullopt;
  std::optional<std::int64_t> earliest;
  for (const std::int64_t offset : {*before, *after}) {
    const std::int64_t candidate = civil - offset;
    const std::optional<std::int64_t> there = LocalOffsetAt(candidate);
    if (there && candidate + *there == civil && (!earliest || candidate < *earliest)) earliest = candidate;
  }
  if (earliest) return earliest;
  // In the gap: the jump lies between the two readings; find its second.
  std::int64_t low = std::min(civil - *before, civil - *after);
  std::int64_t high = std::max(civil - *before, civil - *after);
  const std::optional<std::int64_t> lowOffset = LocalOffsetAt(low);
  if (!lowOffset) return std::nullopt;
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    const std::optional<std::int64_t> offset = LocalOffsetAt(middle);
    if (!offset) return std::nullopt;
    (*offset == *lowOffset ? low : high) = middle;
  }
  return high;
}

std::optional<std::int64_t> ToUtcMs(const WrittenTime& written) {
  std::optional<std::int64_t> seconds;
  if (written.offsetSeconds) {
    seconds = written.civilSeconds - *written.offsetSeconds;
  } else {
    seconds = LocalToUtcSeconds(written.civilSeconds);
  }
  if (!seconds) return std::nullopt;
  return *seconds * MS_PER_SECOND + written.millis;
}

std::optional<std::int64_t> ReadRecordTime(const std::string& text) {
  WrittenTime written;
  // The history writes UTC with a Z; a line without a zone is damaged, not local.
  if (ReadIsoTime(text, written) != ReadOutcome::Read || !written.offsetSeconds) return std::nullopt;
  return ToUtcMs(written);
}

constexpr char WANTED[] =
    "give a date (2026-12-01), a date and time (2026-12-01T08:30, local time unless it ends in Z or an offset "
    "such as +01:00), or a time back from now (45s, 30m, 8h, 2d)";

std::string Quoted(std::string_view text) { return "'" + ForTerminal(TruncateUtf8(DecodeOutsideText(text), 60)) + "'"; }

// "30m": a count and one unit, back from now.
std::optional<SinceArgument> ReadDuration(std::string_view text, std::int64_t nowMs) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unitMs = 0;
  switch (text.back()) {
    case 's': unitMs = MS_PER_SECOND; break;
    case 'm': unitMs = 60 * MS_PER_SECOND; break;
    case 'h': unitMs = 3600 * MS_PER_SECOND; break;
    case 'd': unitMs = SECONDS_PER_DAY * MS_PER_SECOND; break;
    default: return std::nullopt;
  }
  const std::string_view count = text.substr(0, text.size() - 1);
  if (!std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  SinceArgument result;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
  // Further back than the epoch is no time anything was recorded.
  if (error != std::errc() || end != count.data() + count.size() ||
      value > static_cast<std::uint64_t>(std::max<std::int64_t>(nowMs, 0) / unitMs)) {
    result.error = "--since " + Quoted(text) + " is further back than any update could have been";
  } else if (value == 0) {
    result.error = "--since " + Quoted(text) + " is no time back: give a count above zero";
  } else {
    result.sinceMs = nowMs - static_cast<std::int64_t>(value) * unitMs;
  }
  return result;
}

}  // namespace

SinceArgument ParseSince(std::string_view text, std::int64_t nowMs) {
  if (std::optional<SinceArgument> duration = ReadDuration(text, nowMs)) return *duration;
  SinceArgument result;
  WrittenTime written;
  switch (ReadIsoTime(text, written)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::NoSuchDay:
      result.error = "--since " + Quoted(text) + " names a day the calendar does not have";
      return result;
    case ReadOutcome::NoSuchTime:
      result.error = "--since " + Quoted(text) + " names a time of day or an offset that does not exist";
      return result;
    case ReadOutcome::Malformed:
      result.error = "--since " + Quoted(text) + " is not a time: " + WANTED;
      return result;
  }
  const std::optional<std::int64_t> ms = ToUtcMs(written);
  if (!ms) {
    result.error = "--since " + Quoted(text) + ": the local time zone cannot place it; give an offset such as Z";
    return result;
  }
  result.sinceMs = *ms;
  return result;
}

std::optional<std::int64_t> RecordTimeMs(const UpdateRecord& record) {
  if (const std::optional<std::int64_t> end = ReadRecordTime(record.end)) return end;
  return ReadRecordTime(record.start);
}

std::vector<UpdateRecord> SelectRecords(std::vector<UpdateRecord> records, const HistoryFilter& filter) {
  struct Keyed {
    std::optional<std::int64_t> at;
    UpdateRecord record;
  };
  std::vector<Keyed> kept;
  kept.reserve(records.size());
  for (UpdateRecord& record : records) {
    if (!filter.serial.empty() && record.serial != filter.serial) continue;
    if (filter.failedOnly && record.result == RESULT_SUCCESS) continue;
    const std::optional<std::int64_t> at = RecordTimeMs(record);
    // A record that cannot be placed in time cannot be said to be since anything.
    if (filter.sinceMs && (!at || *at < *filter.sinceMs)) continue;
    kept.push_back({at, std::move(record)});
  }
  // Unplaceable records first, in file order; the rest by time, ties in file order.
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    return a.at.value_or(std::numeric_limits<std::int64_t>::min()) <
           b.at.value_or(std::numeric_limits<std::int64_t>::min());
  });
  std::vector<UpdateRecord> selected;
  selected.reserve(kept.size());
  for (Keyed& k : kept) selected.push_back(std::move(k.record));
  return selected;
}

std::string FormatLocalTime(std::int64_t ms) {
  // Whole seconds, rounded down: given back to --since, it still takes this record in.
  const std::int64_t seconds = ms >= 0 ? ms / MS_PER_SECOND : -((-ms + MS_PER_SECOND - 1) / MS_PER_SECOND);
  const std::int64_t offset = LocalOffsetAt(seconds).value_or(0);
  const std::int64_t local = seconds + offset;
  const std::int64_t days = local >= 0 ? local / SECONDS_PER_DAY : -((-local + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
  const std::int64_t inDay = local - days * SECONDS_PER_DAY;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  const std::int64_t east = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60),
                offset < 0 ? '-' : '+', static_cast<int>(east / 3600), static_cast<int>(east / 60 % 60));
  return text;
}

}  // namespace varnholt::history
