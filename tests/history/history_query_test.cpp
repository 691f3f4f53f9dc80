// Searching the history: --since as people write it, in fixed time zones
// across the clocks' changes, and the filters and the end-time order together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "history/history_query.h"
#include "history/history_record.h"
#include "support/environment.h"
#include "support/system_codes.h"

namespace varnholt::history {
namespace {

constexpr char CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char NEW_YORK[] = "America/New_York";
// Rows that hold in any zone: CET where TZ sets the zone, and where it
// does not (Windows), whatever zone the system is set to.
constexpr char ANY[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    test::SetEnvironment("TZ", zone);
    tzset();
  }
  ~ZoneScope() {
    if (m_old) test::SetEnvironment("TZ", m_old->c_str());
    else test::ClearEnvironment("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_old;
};

// Empty when the rows of this zone can run here, else why not.
std::string ZoneUnavailable(const char* zone) {
  if (zone == ANY) return {};
  if (!test::ZONE_FROM_TZ) return "TZ does not set the zone here";
  if (zone[0] == 'A' && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) {
    return std::string("no tzdata for ") + zone;
  }
  return {};
}

// 2026-12-18T04:00:00Z
constexpr std::int64_t NOW_MS = 1797566400000;

struct SinceCase {
  const char* name;
  const char* zone;
  const char* text;
  const char* utc;    // the instant it names; nullptr: refused
  const char* said;   // in the refusal
};
inline void PrintTo(const SinceCase& row, std::ostream* os) { *os << row.name; }

class SinceTest : public ::testing::TestWithParam<SinceCase> {};

TEST_P(SinceTest, NamesTheInstantOrSaysWhatIsWanted) {
  const SinceCase& row = GetParam();
  if (const std::string why = ZoneUnavailable(row.zone); !why.empty()) GTEST_SKIP() << why;
  const ZoneScope zone(row.zone);
  const SinceArgument since = ParseSince(row.text, NOW_MS);
  if (row.utc != nullptr) {
    ASSERT_EQ(since.error, "");
    EXPECT_EQ(FormatUtc(since.sinceMs), row.utc);
  } else {
    ASSERT_NE(since.error, "") << "took it as " << FormatUtc(since.sinceMs);
    EXPECT_NE(since.error.find(row.said), std::string::npos) << since.error;
    EXPECT_EQ(since.error.find('\x1b'), std::string::npos) << "the text is quoted terminal-safe";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SinceTest,
    ::testing::Values(
        SinceCase{"date_is_local_midnight", CET, "2026-12-01", "2026-11-30T23:00:00.000Z", nullptr},
        SinceCase{"date_in_utc", "UTC0", "2026-12-01", "2026-12-01T00:00:00.000Z", nullptr},
        SinceCase{"minutes_in_winter", CET, "2026-12-01T08:30", "2026-12-01T07:30:00.000Z", nullptr},
        SinceCase{"seconds_in_summer", CET, "2026-07-01T08:30:05", "2026-07-01T06:30:05.000Z", nullptr},
        SinceCase{"fraction", CET, "2026-12-01T08:30:05.25", "2026-12-01T07:30:05.250Z", nullptr},
        SinceCase{"space_for_t", CET, "2026-12-01 08:30", "2026-12-01T07:30:00.000Z", nullptr},
        SinceCase{"zulu", ANY, "2026-12-01T08:30:05Z", "2026-12-01T08:30:05.000Z", nullptr},
        SinceCase{"offset_with_colon", NEW_YORK, "2026-12-01T08:30+01:00", "2026-12-01T07:30:00.000Z", nullptr},
        SinceCase{"offset_without_colon", ANY, "2026-12-01T08:30:00.5-0500", "2026-12-01T13:30:00.500Z", nullptr},
        SinceCase{"new_york_winter", NEW_YORK, "2026-12-01T08:30", "2026-12-01T13:30:00.000Z", nullptr},
        // Clocks jump 02:00 -> 03:00: a time in the gap means the jump.
        SinceCase{"cet_gap", CET, "2026-03-29T02:30", "2026-03-29T01:00:00.000Z", nullptr},
        SinceCase{"new_york_gap", NEW_YORK, "2026-03-08T02:30", "2026-03-08T07:00:00.000Z", nullptr},
        // Clocks go back: a time that came twice means the first.
        SinceCase{"cet_overlap", CET, "2026-10-25T02:30", "2026-10-25T00:30:00.000Z", nullptr},
        SinceCase{"new_york_overlap", NEW_YORK, "2026-11-01T01:30", "2026-11-01T05:30:00.000Z", nullptr},
        SinceCase{"seconds_back", ANY, "45s", "2026-12-18T03:59:15.000Z", nullptr},
        SinceCase{"minutes_back", ANY, "30m", "2026-12-18T03:30:00.000Z", nullptr},
        SinceCase{"hours_back", ANY, "8h", "2026-12-17T20:00:00.000Z", nullptr},
        SinceCase{"days_back", ANY, "2d", "2026-12-16T04:00:00.000Z", nullptr},
        SinceCase{"empty", ANY, "", nullptr, "a time back from now (45s, 30m, 8h, 2d)"},
        SinceCase{"zero", ANY, "0m", nullptr, "above zero"},
        SinceCase{"negative", ANY, "-5m", nullptr, "is not a time"},
        SinceCase{"unknown_unit", ANY, "5w", nullptr, "is not a time"},
        SinceCase{"unit_alone", ANY, "h", nullptr, "is not a time"},
        SinceCase{"exponent", ANY, "1e3m", nullptr, "is not a time"},
        SinceCase{"overflow", ANY, "99999999999999999999999d", nullptr, "further back"},
        SinceCase{"before_the_epoch", ANY, "30000d", nullptr, "further back"},
        SinceCase{"words", ANY, "yesterday\x1b[2J", nullptr, "is not a time"},
        SinceCase{"no_such_day", ANY, "2026-02-29", nullptr, "day the calendar does not have"},
        SinceCase{"no_such_month", ANY, "2026-13-01", nullptr, "day the calendar does not have"},
        SinceCase{"hour_24", ANY, "2026-12-01T24:00", nullptr, "does not exist"},
        SinceCase{"minute_60", ANY, "2026-12-01T08:60", nullptr, "does not exist"},
        SinceCase{"offset_too_big", ANY, "2026-12-01T08:30+25:00", nullptr, "does not exist"},
        SinceCase{"hour_alone", ANY, "2026-12-01T08", nullptr, "is not a time"},
        SinceCase{"zone_on_a_date", ANY, "2026-12-01Z", nullptr, "is not a time"},
        SinceCase{"empty_fraction", ANY, "2026-12-01T08:30:05.", nullptr, "is not a time"},
        SinceCase{"trailing", ANY, "2026-12-01T08:30Zx", nullptr, "is not a time"},
        SinceCase{"short_year", ANY, "26-12-01", nullptr, "is not a time"}),
    [](const auto& row) { return std::string(row.param.name); });

// What the list shows can be given back to --since and names that second,
// in winter, in summer and on both sides of each change of the clocks.
TEST(LocalTimeTest, TheShownEndGivenToSinceNamesItsSecond) {
  // Where TZ does not set the zone, the round trip holds in the system's own.
  const std::vector<const char*> zones =
      test::ZONE_FROM_TZ ? std::vector<const char*>{"UTC0", CET, NEW_YORK} : std::vector<const char*>{ANY};
  for (const char* zone : zones) {
    if (!ZoneUnavailable(zone).empty()) continue;
    const ZoneScope scope(zone);
    for (const char* utc : {"2026-12-01T07:30:12.999Z", "2026-07-01T06:30:05.000Z", "2026-03-29T00:59:59.500Z",
                            "2026-03-29T01:00:00.000Z", "2026-10-25T00:30:00.000Z", "2026-10-25T01:30:00.000Z",
                            "2026-03-08T07:00:00.000Z", "2026-11-01T05:30:00.000Z", "2026-11-01T06:30:00.000Z"}) {
      const SinceArgument exact = ParseSince(utc, NOW_MS);
      ASSERT_EQ(exact.error, "") << utc;
      const std::string shown = FormatLocalTime(exact.sinceMs);
      const SinceArgument back = ParseSince(shown, NOW_MS);
      ASSERT_EQ(back.error, "") << shown;
      EXPECT_EQ(back.sinceMs, exact.sinceMs / 1000 * 1000) << zone << ": " << utc << " shown as " << shown;
    }
  }
  if (!test::ZONE_FROM_TZ) return;
  const ZoneScope cet(CET);
  EXPECT_EQ(FormatLocalTime(ParseSince("2026-12-01T07:30:12.999Z", NOW_MS).sinceMs), "2026-12-01T08:30:12+01:00");
  EXPECT_EQ(FormatLocalTime(ParseSince("2026-07-01T06:30:05Z", NOW_MS).sinceMs), "2026-07-01T08:30:05+02:00");
  if (ZoneUnavailable(NEW_YORK).empty()) {
    const ZoneScope ny(NEW_YORK);
    EXPECT_EQ(FormatLocalTime(ParseSince("2026-12-01T13:30:00Z", NOW_MS).sinceMs), "2026-12-01T08:30:00-05:00");
  }
}

// The stamp every record and recording carries: UTC, milliseconds, and the
// calendar right across month, year and leap-day ends and before 1970.
TEST(FormatUtcTest, WritesTheCalendarInUtc) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1772357412345, "2026-03-01T09:30:12.345Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {1709251200000, "2024-03-01T00:00:00.000Z"},
      {1798761599001, "2026-12-31T23:59:59.001Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : rows) EXPECT_EQ(FormatUtc(ms), text) << ms;
}

UpdateRecord Record(const char* name, const char* start, const char* end, const char* serial, const char* result) {
  UpdateRecord r;
  r.name = name;
  r.start = start;
  r.end = end;
  r.serial = serial;
  r.result = result;
  return r;
}

std::vector<std::string> Names(const std::vector<UpdateRecord>& records) {
  std::vector<std::string> names;
  for (const UpdateRecord& r : records) names.push_back(r.name);
  return names;
}

// Station updates end out of their start order; a damaged end falls back to
// the start; a record with no readable time at all cannot be "since" anything.
struct FilterCase {
  const char* name;
  HistoryFilter filter;
  std::vector<std::string> shown;
};
inline void PrintTo(const FilterCase& row, std::ostream* os) { *os << row.name; }

class SelectTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SelectTest, KeepsWhatPassesInEndOrder) {
  const std::vector<UpdateRecord> file{
      Record("long", "2026-12-01T08:00:00.000Z", "2026-12-01T08:20:00.000Z", "A1", RESULT_SUCCESS),
      Record("short", "2026-12-01T08:05:00.000Z", "2026-12-01T08:06:00.000Z", "B2", RESULT_FAILED),
      Record("damaged_end", "2026-12-01T08:10:00.000Z", "08:30 or so", "A1", RESULT_TIMEOUT),
      Record("no_time", "soon", "later", "A1", RESULT_INTERRUPTED),
      Record("same_end", "2026-12-01T08:01:00.000Z", "2026-12-01T08:20:00.000Z", "A10", RESULT_SUCCESS),
      Record("offset_end", "2026-12-01T09:00:00+01:00", "2026-12-01T09:07:00+01:00", "B2", RESULT_INTERRUPTED),
  };
  EXPECT_EQ(Names(SelectRecords(file, GetParam().filter)), GetParam().shown);
}

HistoryFilter Filter(std::string serial, bool failed, std::optional<std::int64_t> since) {
  HistoryFilter f;
  f.serial = std::move(serial);
  f.failedOnly = failed;
  f.sinceMs = since;
  return f;
}

// 2026-12-01T08:07:00Z and 08:10:00Z
constexpr std::int64_t AT_0807 = 1796112420000;
constexpr std::int64_t AT_0810 = 1796112600000;

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectTest,
    ::testing::Values(
        FilterCase{"everything", {}, {"no_time", "short", "offset_end", "damaged_end", "long", "same_end"}},
        FilterCase{"serial_exact", Filter("A1", false, {}), {"no_time", "damaged_end", "long"}},
        FilterCase{"failed", Filter("", true, {}), {"no_time", "short", "offset_end", "damaged_end"}},
        FilterCase{"since_is_inclusive", Filter("", false, AT_0807), {"offset_end", "damaged_end", "long", "same_end"}},
        FilterCase{"all_three", Filter("A1", true, AT_0810), {"damaged_end"}},
        FilterCase{"none_left", Filter("C3", false, {}), {}}),
    [](const auto& row) { return std::string(row.param.name); });

// Ordered by the instant, not the text: on the night the clocks go back a
// later end can read earlier, whatever offset it was written with.
TEST(SelectTest, OrdersByTheInstantAcrossTheClocksGoingBack) {
  const ZoneScope cet(CET);
  std::vector<UpdateRecord> file;
  for (const char* end : {"2026-10-25T02:10:00+01:00", "2026-10-25T02:50:00+02:00", "2026-10-25T00:20:00.000Z",
                          "2026-10-25T02:40:00+01:00"})
    file.push_back(Record(end, "2026-10-25T00:00:00.000Z", end, "", RESULT_SUCCESS));
  EXPECT_EQ(Names(SelectRecords(file, {})),
            (std::vector<std::string>{"2026-10-25T00:20:00.000Z", "2026-10-25T02:50:00+02:00",
                                      "2026-10-25T02:10:00+01:00", "2026-10-25T02:40:00+01:00"}));
}

}  // namespace
}  // namespace varnholt::history
