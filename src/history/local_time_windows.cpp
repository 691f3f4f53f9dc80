// The local offset on Windows: the zone Windows is set to, with the rules of
// the year asked about (the C runtime's localtime knows only this year's).
#include "history/local_time.h"

#include <windows.h>

namespace varnholt::history {

namespace {

// FILETIME counts 100 ns from 1601-01-01.
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::int64_t SECONDS_1601_TO_1970 = 11'644'473'600;
constexpr std::int64_t LAST_SECOND = INT64_MAX / TICKS_PER_SECOND - SECONDS_1601_TO_1970;

FILETIME FileTimeOf(std::int64_t ticks) {
  FILETIME at{};
  at.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
  at.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return at;
}

std::int64_t TicksOf(const FILETIME& at) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(at.dwHighDateTime) << 32) | at.dwLowDateTime);
}

}  // namespace

std::optional<std::int64_t> LocalOffsetAt(std::int64_t secondsSinceEpoch) {
  if (secondsSinceEpoch < -SECONDS_1601_TO_1970 || secondsSinceEpoch > LAST_SECOND) return std::nullopt;
  const std::int64_t ticks = (secondsSinceEpoch + SECONDS_1601_TO_1970) * TICKS_PER_SECOND;
  const FILETIME utcTime = FileTimeOf(ticks);
  SYSTEMTIME utc{};
  if (!FileTimeToSystemTime(&utcTime, &utc)) return std::nullopt;
  // The zone's rules for that year, read afresh each time so that a zone
  // changed while we run counts. (SystemTimeToTzSpecificLocalTimeEx would
  // do both at once, but Wine lacks it.)
  TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME local{};
  FILETIME localTime{};
  if (!GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !SystemTimeToFileTime(&local, &localTime)) {
    return std::nullopt;
  }
  return (TicksOf(localTime) - ticks) / TICKS_PER_SECOND;
}

}  // namespace varnholt::history
