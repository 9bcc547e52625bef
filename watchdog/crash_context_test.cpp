/*
 * Checks the arithmetic of crash_context and the wording of its results with fixed readings, so no
 * process or cgroup is involved. The rows of the first test share one wake-up time and vary the
 * start, the counts and the signal.
 */
#include "watchdog/crash_context.h"

#include <gtest/gtest.h>

namespace oak::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(CrashContext, FromItsReadings) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> started;
    std::optional<std::uint64_t> before, after;
    bool sigkill;
    CrashContext expected;
  };
  // A verdict of true takes both a SIGKILL and a risen count; with either count absent the verdict
  // is empty, even after a SIGKILL.
  const Case cases[] = {
      {"OOM-killed", 10s, 3, 4, true, {1500, true}},
      {"a SIGKILL the counter does not show", 10s, 3, 3, true, {1500, false}},
      {"another end while the counter rose", 10s, 3, 4, false, {1500, false}},
      {"no counter at the end (the cgroup has gone)",
       10s,
       3,
       std::nullopt,
       true,
       {1500, std::nullopt}},
      {"no counter at attach", 10s, std::nullopt, 4, true, {1500, std::nullopt}},
      {"no start time", std::nullopt, 0, 0, false, {std::nullopt, false}},
      {"a start after the wake-up reads 0", 12s, 0, 0, false, {0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashContext expected = c.expected;
    // The wake-up lies a nanosecond short of 11.501 s: less a start of 10 s it is cut to 1500 ms,
    // not rounded to 1501. A start of 12 s gives a negative run, which becomes 0.
    EXPECT_EQ(crash_context(c.started, 11'500'999'999ns, c.before, c.after, c.sigkill), expected);
  }
}

TEST(CrashContext, InWords) {
  struct Case {
    std::chrono::milliseconds run;
    const char* text;
  };
  // Minutes begin at exactly 60 s, the 900 ms are dropped beyond that point, and hours are not
  // gathered into days.
  const Case cases[] = {
      {0ms, "0.0 s"},          {1532ms, "1.5 s"},      {59'949ms, "59.9 s"},
      {60s, "1 min 0 s"},      {3599s, "59 min 59 s"}, {2h + 14min + 3s + 900ms, "2 h 14 min 3 s"},
      {50h, "50 h 0 min 0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_time_text(c.run), c.text);
  }
  // 8043000 ms is 7200 s + 840 s + 3 s.
  EXPECT_EQ(context_text(42, {8'043'000, true}),
            "Wanderly pid 42 ran for 2 h 14 min 3 s; the kernel's out-of-memory killer ended it");
  EXPECT_EQ(context_text(42, {1500, false}),
            "Wanderly pid 42 ran for 1.5 s; the kernel's out-of-memory killer did not end it");
  EXPECT_EQ(context_text(42, {std::nullopt, std::nullopt}),
            "Wanderly pid 42 ran for an unknown time; whether the kernel's out-of-memory killer "
            "ended it is unknown");
}

}  // namespace
}  // namespace oak::watchdog
