#include "base/date_time.h"

#include <chrono>

namespace oak {

DateTime DateTime::now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return DateTime{seconds.count(), static_cast<std::uint32_t>(nanos.count()), 0};
}

std::expected<std::string, std::string> write_rfc3339(const DateTime&) {
  return std::unexpected(std::string("not implemented yet"));
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view) {
  return std::unexpected(std::string("not implemented yet"));
}

}  // namespace oak
