// A point in time with the UTC offset it was observed at, and its RFC 3339 text form, the form in
// which times travel on the wire and in stored records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oak {

// `unix_seconds` and `nanoseconds` give the instant (UTC); `offset_seconds` is the local offset
// east of UTC that the instant is shown in (local time = UTC + offset). Any instant of the years
// 0 to 9999 fits. Two values are equal only when instant and offset are both equal.
struct DateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999'999'999
  std::int32_t offset_seconds = 0;

  // The wall clock, at offset zero.
  static DateTime now_utc();

  bool operator==(const DateTime&) const = default;
};

// How the fraction of a second is written when it is not zero.
enum class FractionDigits {
  shortest,     // without trailing zeros: the wire and stored form
  nanoseconds,  // always nine digits: the log line's form
};

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds as `fraction_digits` says when they are
// not zero, then "Z" for offset zero or "+HH:MM" / "-HH:MM". Fails when the local year lies
// outside 0 to 9999, the offset is 24 hours or more, or the offset has a seconds part; the error
// text names the component: "year", "offset_hour" or "offset_second".
Result<std::string> write_rfc3339(
    const DateTime& time, FractionDigits fraction_digits = FractionDigits::shortest);

// Parses the RFC 3339 date-time form ("T" or "t", "Z" or "z", a fraction of any length cut to
// nanoseconds, offset "-00:00" read as zero). Every text that write_rfc3339 produces reads back to
// an equal value.
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace oak
