/*
 * Formats the findings of a check and keeps their overall verdict.
 */
#include "crash/check_line.h"

#include <fmt/format.h>

namespace oak::crash {

std::string check_line(Mark mark, std::string_view subject, std::string_view text) {
  const std::string_view word = mark == Mark::Ok ? "ok" : mark == Mark::Warn ? "warn" : "fail";
  return fmt::format("{:<4} {}: {}", word, subject, text);
}

void add(Findings& findings, Mark mark, std::string_view subject, std::string_view text) {
  findings.lines.push_back(check_line(mark, subject, text));
  // Set but not cleared here, so a later ok cannot hide an earlier fail.
  if (mark == Mark::Fail) findings.failed = true;
}

std::string size_text(unsigned long long bytes) {
  constexpr const char* UNITS[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at TiB, the last unit. 1536 becomes "1.5 KiB" and 10240 "10 KiB", as the decimal is
  // dropped from 10 upwards.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} bytes", bytes);
  return value < 10 ? fmt::format("{:.1f} {}", value, UNITS[unit])
                    : fmt::format("{:.0f} {}", value, UNITS[unit]);
}

}  // namespace oak::crash
