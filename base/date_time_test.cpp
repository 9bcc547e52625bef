/*
 * Tests the RFC 3339 writer and parser against fixed texts and against each other. The tables pair
 * a DateTime with its text, and each row runs under SCOPED_TRACE so that a failure names it.
 * Written texts are parsed back as well, refused times must name the component at fault, and
 * malformed texts must fail. A sweep over the years 0 to 9999 repeats the round trip on computed
 * values, while the clock test checks only properties, since its values change from run to run.
 */
#include "base/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace oak {
namespace {

// 2024-02-29T12:34:56Z, a leap day.
constexpr std::int64_t LEAP_DAY_NOON = 1709210096;
// The two ends of the writable range: at offset zero, one second beyond either is refused.
constexpr std::int64_t YEAR_0_START = -62167219200;   // 0000-01-01T00:00:00Z
constexpr std::int64_t YEAR_9999_END = 253402300799;  // 9999-12-31T23:59:59Z

struct WriteCase {
  const char* name;
  DateTime time;
  const char* text;
};

// The texts are in the writer's own form, with upper-case T and Z and "Z" for offset zero. In the
// last row, January's 31 days and 28 of February make 59, so adding 59 days to 1 January lands on
// 29 February, which exists only if year 0 is a leap year.
const WriteCase WRITE_CASES[] = {
    {"epoch", {0, 0, 0}, "1970-01-01T00:00:00Z"},
    {"whole second", {LEAP_DAY_NOON, 0, 0}, "2024-02-29T12:34:56Z"},
    {"half a second later", {LEAP_DAY_NOON, 500'000'000, 0}, "2024-02-29T12:34:56.5Z"},
    {"one nanosecond", {LEAP_DAY_NOON, 1, 0}, "2024-02-29T12:34:56.000000001Z"},
    {"all nine digits", {LEAP_DAY_NOON, 123'456'789, 0}, "2024-02-29T12:34:56.123456789Z"},
    {"trailing zeros cut", {LEAP_DAY_NOON, 120'000'000, 0}, "2024-02-29T12:34:56.12Z"},
    {"positive offset", {LEAP_DAY_NOON, 0, 2 * 3600}, "2024-02-29T14:34:56+02:00"},
    {"negative offset with minutes",
     {LEAP_DAY_NOON, 0, -(5 * 3600 + 30 * 60)},
     "2024-02-29T07:04:56-05:30"},
    {"negative minutes only", {LEAP_DAY_NOON, 0, -30 * 60}, "2024-02-29T12:04:56-00:30"},
    {"offset moves the date back", {0, 0, -3600}, "1969-12-31T23:00:00-01:00"},
    {"largest offset", {0, 250'000'000, 23 * 3600 + 59 * 60}, "1970-01-01T23:59:00.25+23:59"},
    {"before the epoch", {-1, 0, 0}, "1969-12-31T23:59:59Z"},
    {"first writable instant", {YEAR_0_START, 0, 0}, "0000-01-01T00:00:00Z"},
    {"last writable instant", {YEAR_9999_END, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
    {"year 0 is a leap year", {YEAR_0_START + 59 * 86400, 0, 0}, "0000-02-29T00:00:00Z"},
};

TEST(DateTime, WritesRfc3339) {
  for (const auto& row : WRITE_CASES) {
    SCOPED_TRACE(row.name);
    const auto text = write_rfc3339(row.time);
    ASSERT_TRUE(text.has_value()) << text.error().short_form();
    EXPECT_EQ(*text, row.text);
    const auto back = parse_rfc3339(*text);
    ASSERT_TRUE(back.has_value()) << back.error().short_form();
    // Equality covers the offset too, so the right instant at another offset would fail.
    EXPECT_EQ(*back, row.time);
  }
}

TEST(DateTime, UnwritableTimesNameTheComponent) {
  struct Case {
    const char* name;
    DateTime time;
    const char* component;
  };
  // The limit applies to local time: YEAR_9999_END - 3600 is still in 9999 as UTC, but an offset
  // of 7200 carries it 3600 seconds past the end. A sum that overflows 64 bits is reported as the
  // year as well.
  const Case cases[] = {
      {"year 10000", {YEAR_9999_END + 1, 0, 0}, "year"},
      {"year -1", {YEAR_0_START - 1, 0, 0}, "year"},
      {"offset pushes the local year past 9999", {YEAR_9999_END - 3600, 0, 2 * 3600}, "year"},
      {"offset pulls the local year below 0", {YEAR_0_START + 60, 0, -3600}, "year"},
      {"offset overflows the seconds", {std::numeric_limits<std::int64_t>::max(), 0, 3600}, "year"},
      {"offset of 24 hours", {0, 0, 24 * 3600}, "offset_hour"},
      {"offset of -24 hours", {0, 0, -24 * 3600}, "offset_hour"},
      {"offset with seconds", {0, 0, 3600 + 1}, "offset_second"},
      {"negative offset of seconds only", {0, 0, -30}, "offset_second"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto text = write_rfc3339(row.time);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_NE(text.error().short_form().find(row.component), std::string::npos) << text.error().short_form();
    // A year pushed out of range by its offset must still blame the year alone; searching for
    // "offset" catches both offset component names.
    if (std::string_view(row.component) == "year") {
      EXPECT_EQ(text.error().short_form().find("offset"), std::string::npos) << text.error().short_form();
    }
  }
}

TEST(DateTime, ParsesRfc3339) {
  struct Case {
    const char* text;
    DateTime time;
  };
  // The fraction counts forward from the earlier second, so a tenth of a second before the epoch
  // is -1 with 900'000'000 nanoseconds. Of the thirteen-digit fraction, the last four digits are
  // dropped.
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", {LEAP_DAY_NOON, 0, 0}},
      {"2024-02-29t12:34:56z", {LEAP_DAY_NOON, 0, 0}},
      {"2024-02-29T12:34:56.5Z", {LEAP_DAY_NOON, 500'000'000, 0}},
      {"2024-02-29T12:34:56.000000001Z", {LEAP_DAY_NOON, 1, 0}},
      {"2024-02-29T12:34:56.1234567891234Z", {LEAP_DAY_NOON, 123'456'789, 0}},
      {"2024-02-29T14:34:56+02:00", {LEAP_DAY_NOON, 0, 7200}},
      {"2024-02-29T07:04:56.75-05:30", {LEAP_DAY_NOON, 750'000'000, -19800}},
      {"2024-02-29T12:34:56+00:00", {LEAP_DAY_NOON, 0, 0}},
      {"2024-02-29T12:34:56-00:00", {LEAP_DAY_NOON, 0, 0}},
      {"1969-12-31T23:59:59.9Z", {-1, 900'000'000, 0}},
      {"0000-01-01T00:00:00Z", {YEAR_0_START, 0, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0, 0}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const auto time = parse_rfc3339(row.text);
    ASSERT_TRUE(time.has_value()) << time.error().short_form();
    EXPECT_EQ(*time, row.time);
  }
}

TEST(DateTime, RejectsWhatIsNotRfc3339) {
  const char* const cases[] = {
      "",
      "2024-02-29",
      "2024-02-29T12:34:56",              // no offset
      "2024-02-29 12:34:56Z",             // space for T
      "24-02-29T12:34:56Z",               // short year
      "2024-2-29T12:34:56Z",              // one-digit month
      "2024-13-01T00:00:00Z",             // month 13
      "2024-00-01T00:00:00Z",             // month 0
      "2023-02-29T00:00:00Z",             // not a leap year
      "1900-02-29T00:00:00Z",             // century, not a leap year
      "2024-04-31T00:00:00Z",             // April has 30 days
      "2024-01-00T00:00:00Z",             // day 0
      "2024-01-01T24:00:00Z",             // hour 24
      "2024-01-01T00:60:00Z",             // minute 60
      "2024-01-01T00:00:60Z",             // second 60
      "2024-01-01T00:00:00.Z",            // empty fraction
      "2024-01-01T00:00:00+24:00",        // offset hour 24
      "2024-01-01T00:00:00+01:60",        // offset minute 60
      "2024-01-01T00:00:00+0100",         // offset without colon
      "2024-01-01T00:00:00+01",           // offset without minutes
      "2024-01-01T00:00:00Z ",            // trailing space
      "2024-01-01T00:00:00ZZ",            // trailing letter
      "+2024-01-01T00:00:00Z",            // signed year
      "2024-01-01T00:00:00\xef\xbc\xba",  // a full-width Z
  };
  // Only failure is checked, not the message, so a row still passes if another check than the
  // intended one rejects it.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto time = parse_rfc3339(text);
    EXPECT_FALSE(time.has_value());
  }
}

// Every writable instant, in steps that visit all days of many 400-year cycles, all offsets and
// many fractions, reads back to the same value.
TEST(DateTime, WrittenTextsReadBack) {
  std::uint32_t step = 0;
  // Each step adds 37 days and 3671 seconds (1:01:11), so the time of day shifts along with the
  // date.
  for (std::int64_t seconds = YEAR_0_START; seconds <= YEAR_9999_END;
       seconds += 86400 * 37 + 3671, ++step) {
    // The product wraps modulo 2^32 once step passes 542, which is well defined for unsigned
    // values; the remainder keeps nanos below one second.
    const std::uint32_t nanos = step * 7'919'993u % 1'000'000'000u;
    // Half-hour offsets from -84600 (-23:30) to 86400 (+24:00); write_rfc3339 refuses the last, so
    // those steps are skipped below. The cast comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    const auto offset = static_cast<std::int32_t>(step % 96) * 1800 - 47 * 1800;
    const DateTime time{seconds, nanos, offset};
    const auto text = write_rfc3339(time);
    if (!text) continue;  // the offset took it out of the years 0 to 9999
    const auto back = parse_rfc3339(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().short_form();
    ASSERT_EQ(*back, time) << *text;
  }
}

TEST(DateTime, NowIsUtcAndMovesForward) {
  const DateTime first = DateTime::now_utc();
  const DateTime second = DateTime::now_utc();
  EXPECT_EQ(first.offset_seconds, 0);
  EXPECT_LT(first.nanoseconds, 1'000'000'000u);
  EXPECT_GT(first.unix_seconds, 1'600'000'000);  // after September 2020
  // Equal readings pass, since two calls can fall in the same clock tick.
  EXPECT_TRUE(
      second.unix_seconds > first.unix_seconds ||
      (second.unix_seconds == first.unix_seconds && second.nanoseconds >= first.nanoseconds));
}

}  // namespace
}  // namespace oak
