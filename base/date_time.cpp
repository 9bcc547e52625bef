/*
 * Converts between DateTime and RFC 3339 text, and reads the system clock. write_rfc3339 adds the
 * offset to the UTC seconds, checks that the local result can be written, then splits it into date
 * and time of day. parse_rfc3339 runs the other way: a Reader takes the fields strictly from left
 * to right, each range is checked as its field is read, and the offset is subtracted at the end to
 * return to UTC. Both cover the local years 0 to 9999.
 */
#include "base/date_time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace oak {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(const std::chrono::year_month_day& date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// The local seconds of 0000-01-01T00:00:00 and of 9999-12-31T23:59:59.
constexpr std::int64_t FIRST_WRITABLE =
    days_from_civil(std::chrono::year(0) / 1 / 1) * SECONDS_PER_DAY;
constexpr std::int64_t LAST_WRITABLE =
    days_from_civil(std::chrono::year(10000) / 1 / 1) * SECONDS_PER_DAY - 1;

std::unexpected<Error> unwritable(std::string_view component) {
  return fail(fmt::format("the {} component cannot be written as RFC 3339", component));
}

// Reads RFC 3339 text from left to right; each step consumes what it recognised.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[at_]; }
  // Has no bounds check, so call it only after peek has shown a real character.
  void skip() { ++at_; }

  // Exactly `count` decimal digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - at_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      // at_ has not moved yet, so a failed read consumes nothing.
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    at_ += count;
    return value;
  }

  bool literal(char expected) {
    if (peek() != expected) return false;
    ++at_;
    return true;
  }

  bool either(char upper, char lower) { return literal(upper) || literal(lower); }

 private:
  std::string_view text_;
  // Must stay at or below text_.size(): digits subtracts it from the size, and a larger value
  // would wrap to a huge remaining count.
  std::size_t at_ = 0;
};

std::unexpected<Error> invalid(std::string_view what) {
  return fail(fmt::format("invalid RFC 3339 date-time: {}", what));
}

}  // namespace

DateTime DateTime::now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor goes to the earlier second even before 1970, which keeps the remainder in 0 to
  // 999'999'999; a plain cast truncates towards zero and could leave it negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return DateTime{seconds.count(), static_cast<std::uint32_t>(nanos.count()), 0};
}

Result<std::string> write_rfc3339(const DateTime& time,
                                                      FractionDigits fraction_digits) {
  std::int64_t local = 0;
  // Checked first, so a bad year is reported ahead of a bad offset and the day arithmetic below
  // works on a bounded value. The builtin returns true on overflow, as for the largest 64-bit
  // value plus 3600.
  if (__builtin_add_overflow(time.unix_seconds, std::int64_t{time.offset_seconds}, &local) ||
      local < FIRST_WRITABLE || local > LAST_WRITABLE) {
    return unwritable("year");
  }
  // Widened before std::abs because the magnitude of the smallest 32-bit value does not fit in 32
  // bits.
  const std::int64_t offset_magnitude = std::abs(std::int64_t{time.offset_seconds});
  if (offset_magnitude >= 24 * 3600) return unwritable("offset_hour");
  if (offset_magnitude % 60 != 0) return unwritable("offset_second");
  if (time.nanoseconds > 999'999'999) return unwritable("nanosecond");

  // Floor division keeps the time of day positive for instants before the epoch.
  std::int64_t days = local / SECONDS_PER_DAY;
  std::int64_t second_of_day = local % SECONDS_PER_DAY;
  // For local = -1, division gives day 0 and remainder -1; the correction makes them day -1 and
  // second 86399, which is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += SECONDS_PER_DAY;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()),
                                 second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (time.nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", time.nanoseconds);
    if (fraction_digits == FractionDigits::shortest) {
      // 120'000'000 is formatted as "120000000"; its last non-zero digit is at index 1, so erasing
      // from index 2 leaves "12".
      fraction.erase(fraction.find_last_not_of('0') + 1);
    }
    text += '.';
    text += fraction;
  }
  if (time.offset_seconds == 0) {
    text += 'Z';
  } else {
    // The sign is written on its own because the hour part can be zero: -1800 gives "-00:30".
    fmt::format_to(std::back_inserter(text), "{}{:02}:{:02}", time.offset_seconds < 0 ? '-' : '+',
                   offset_magnitude / 3600, offset_magnitude / 60 % 60);
  }
  return text;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  const auto year = reader.digits(4);
  if (!year) return invalid("expected a four-digit year");
  if (!reader.literal('-')) return invalid("expected '-' after the year");
  const auto month = reader.digits(2);
  if (!month || *month < 1 || *month > 12) return invalid("month out of range");
  if (!reader.literal('-')) return invalid("expected '-' after the month");
  const auto day = reader.digits(2);
  // A failed day read becomes day 0 so that the date can be built before the check; ok() then
  // applies the month's length and the leap-year rule.
  const auto date = std::chrono::year(int(*year)) / std::chrono::month(*month) /
                    std::chrono::day(day.value_or(0));
  if (!day || !date.ok()) return invalid("day out of range");
  if (!reader.either('T', 't')) return invalid("expected 'T' after the date");
  const auto hour = reader.digits(2);
  if (!hour || *hour > 23) return invalid("hour out of range");
  if (!reader.literal(':')) return invalid("expected ':' after the hour");
  const auto minute = reader.digits(2);
  if (!minute || *minute > 59) return invalid("minute out of range");
  if (!reader.literal(':')) return invalid("expected ':' after the minute");
  const auto second = reader.digits(2);
  if (!second || *second > 59) return invalid("second out of range");

  std::uint32_t nanoseconds = 0;
  if (reader.literal('.')) {
    // Digits beyond the ninth are below a nanosecond and are dropped.
    std::size_t count = 0;
    while (reader.peek() >= '0' && reader.peek() <= '9') {
      if (count < 9)
        nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(reader.peek() - '0');
      ++count;
      reader.skip();
    }
    if (count == 0) return invalid("expected digits after '.'");
    // Scales a short fraction: ".5" leaves 5 with count 1, and eight multiplications make it
    // 500'000'000.
    for (; count < 9; ++count) nanoseconds *= 10;
  }

  std::int32_t offset = 0;
  if (!reader.either('Z', 'z')) {
    const char sign = reader.peek();
    if (sign != '+' && sign != '-') return invalid("expected 'Z' or a numeric offset");
    reader.skip();
    const auto offset_hour = reader.digits(2);
    if (!offset_hour || *offset_hour > 23) return invalid("offset hour out of range");
    if (!reader.literal(':')) return invalid("expected ':' in the offset");
    const auto offset_minute = reader.digits(2);
    if (!offset_minute || *offset_minute > 59) return invalid("offset minute out of range");
    offset = static_cast<std::int32_t>(*offset_hour * 3600 + *offset_minute * 60);
    if (sign == '-') offset = -offset;
  }
  if (!reader.at_end()) return invalid("unexpected characters after the offset");

  // The fields are local time: 14:34:56+02:00 less 7200 seconds is 12:34:56 UTC. The UTC second
  // may fall just outside the years 0 to 9999; write_rfc3339 still accepts it because it checks
  // the local year.
  const std::int64_t local =
      days_from_civil(date) * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + *second;
  return DateTime{local - offset, nanoseconds, offset};
}

}  // namespace oak
