/*
 * Checks the decisions of the process watch that need no live Wanderly: refusing ids that no
 * process has, comparing paths and process names, telling who may be a wrapper, and thinning out
 * the lines about stray signals. The cases sit in tables that a loop walks. The wrapper and signal
 * tests pass their times in as plain values, so they neither sleep nor read a clock. The steps of
 * the stray signal test share one log and depend on their order, while the rows of the other
 * tables stand alone.
 */
#include "watchdog/process_watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oak::watchdog {
namespace {

// Ids that no process has: out of the range of process ids, or above any pid the kernel gives.
TEST(ProcessWatch, NoProcessForThesePids) {
  // INT_MAX is the largest value that still fits a signed 32-bit pid. The two after it turn
  // negative in such a type, UINT32_MAX into -1, and calls like kill() read 0 and negative numbers
  // as groups of processes instead of one process.
  const std::uint32_t pids[] = {0, INT_MAX, 0x80000000u, UINT32_MAX};
  for (const std::uint32_t pid : pids) {
    SCOPED_TRACE(pid);
    const auto watch = attach_to_wanderly({.pid = pid,
                                           .wanderly_exe = "/Games/Wanderly",
                                           .session_id = "s",
                                           .wanderly_version = "1",
                                           .launcher_exe = "/Games/Launcher"});
    // Must be an ASSERT: the next line reads the error, which exists only when the attach has
    // failed.
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().full_form(),
              fmt::format("Process {} is not running; nothing to watch", pid));
  }
}

TEST(ProcessWatch, PathComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // "//Games///Wanderly//" comes down to the root, "Games" and "Wanderly", so it equals the plain
  // path. A ".." has to count as a difference, because striking it out by text alone could name
  // another file when the component before it is a symbolic link.
  const Case cases[] = {
      {"/Games/Wanderly", "/Games/Wanderly", true},
      {"/Games//Wanderly", "/Games/Wanderly", true},
      {"/Games/Wanderly/", "/Games/Wanderly", true},
      {"/Games/./Wanderly", "/Games/Wanderly", true},
      {"/Games/Wanderly/.", "/Games/Wanderly", true},
      {"//Games///Wanderly//", "/Games/Wanderly", true},
      {"/games/wanderly", "/Games/Wanderly", false},
      {"/Games/../Games/Wanderly", "/Games/Wanderly", false},
      {"Games/Wanderly", "/Games/Wanderly", false},
      {"./Wanderly", "Wanderly", false},
      {"a/./b", "a/b", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(same_path_components(c.a, c.b), c.same);
    // The swapped call makes sure that the order of the arguments does not matter.
    EXPECT_EQ(same_path_components(c.b, c.a), c.same);
  }
}

TEST(ProcessWatch, FileNameAndProcessName) {
  EXPECT_EQ(path_file_name("/Games/Wanderly"), "Wanderly");
  EXPECT_EQ(path_file_name("/Games/Wanderly/"), "Wanderly");
  EXPECT_EQ(path_file_name("Wanderly"), "Wanderly");
  EXPECT_EQ(path_file_name("/Games/.."), std::nullopt);
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name(""), std::nullopt);

  struct Case {
    std::string_view name, expected;
    bool matches;
  };
  // "WanderlyClientB" has exactly 15 bytes, so the expected name is cut to 15 before comparing and
  // matches. "WanderlyClient" has 14, cannot have been cut, and is compared with the whole
  // expected name.
  const Case cases[] = {
      {"Wanderly", "Wanderly", true},
      {"wanderly", "WANDERLY", true},
      {"Wanderly2", "Wanderly", false},
      {"Wanderl", "Wanderly", false},
      // Only ASCII letters fold.
      {"\xC3\xA9", "\xC3\x89", false},
      // The system keeps 15 bytes of a longer name.
      {"WanderlyClientB", "WanderlyClientBeta", true},
      {"wanderlyclientb", "WanderlyClientBeta", true},
      {"WanderlyClient", "WanderlyClientBeta", false},
      {"WanderlyClientX", "WanderlyClientBeta", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.name, c.expected));
    EXPECT_EQ(process_name_matches(c.name, c.expected), c.matches);
  }
}

// Only the launcher's own young child, which runs a program we can see, gets time to exec the
// Wanderly; every other process is refused at once.
TEST(ProcessWatch, WhoMayBeALaunchersWrapper) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::nanoseconds(100s);
  const platform::ProcessEntry sh{
      .executable_path = "/usr/bin/dash", .name = "sh", .kernel_thread = false, .parent = 4000};
  struct Case {
    std::string_view name;
    platform::ProcessEntry entry;
    std::optional<std::chrono::nanoseconds> start;
    std::uint32_t own_parent;
    bool wrapper;
  };
  // An entry without an executable path stands for a program that cannot be read.
  auto zombie = sh;
  zombie.executable_path.reset();
  auto kernel_thread = sh;
  kernel_thread.kernel_thread = true;
  // With now at 100 s and a window of 5 s, a start at 95 s is just inside and one at 94.99 s is
  // outside. A start after now has a negative age, which a bare "no more than the window"
  // comparison would let through. In the init row the parents do match, and the entry is still
  // refused.
  const Case cases[] = {
      {"sibling started 1 s ago", sh, now - 1s, 4000, true},
      {"sibling started just now", sh, now, 4000, true},
      {"sibling started 5 s ago", sh, now - 5s, 4000, true},
      {"sibling started 5.01 s ago", sh, now - 5010ms, 4000, false},
      {"another parent's child", sh, now - 1s, 4001, false},
      {"both adopted by init", platform::ProcessEntry{sh.executable_path, "sh", false, 1}, now - 1s,
       1, false},
      {"start time unknown", sh, std::nullopt, 4000, false},
      {"start after now", sh, now + 1s, 4000, false},
      {"no readable executable (a zombie, another user's)", zombie, now - 1s, 4000, false},
      {"kernel thread", kernel_thread, now - 1s, 4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_be_launchers_wrapper(c.entry, c.start, c.own_parent, now, 5s), c.wrapper);
  }
}

// One line a second at most for each signal: the first as it comes, then counts with the first
// signal a second or more after the last line, and what is left at the end.
TEST(StraySignalLog, CountsInsteadOfLoggingEachSignal) {
  using namespace std::chrono_literals;
  using Clock = StraySignalLog::Clock;
  // This equals the default last_line of a Tally, so the first step also proves that a new signal
  // is logged for being new, not for the time passed since that default.
  const Clock::time_point t0{};
  StraySignalLog log;
  const std::optional<std::string> none;
  struct Step {
    int signal;
    Clock::duration at;
    std::optional<std::string> line;
  } const steps[] = {
      {SIGUSR1, 0ms, "Ignoring SIGUSR1 sent to the watchdog"},
      {SIGUSR1, 1ms, none},
      {SIGUSR1, 999ms, none},
      // Each signal has its own first line and its own second.
      {SIGUSR2, 999ms, "Ignoring SIGUSR2 sent to the watchdog"},
      {SIGUSR1, 1000ms, "Ignoring 3 more SIGUSR1 sent to the watchdog"},
      {SIGUSR1, 1500ms, none},
      {SIGUSR2, 1500ms, none},
      {SIGUSR1, 5000ms, "Ignoring 2 more SIGUSR1 sent to the watchdog"},
      {SIGUSR1, 5001ms, none},
  };
  // The line at 1000 ms counts the signals at 1, 999 and 1000 ms, hence 3, and starts a new second
  // for SIGUSR1. The one at 5000 ms counts those at 1500 and 5000 ms, hence 2.
  for (const Step& step : steps) {
    SCOPED_TRACE(
        fmt::format("signal {} at {} ms", step.signal,
                    std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()));
    EXPECT_EQ(log.seen(step.signal, t0 + step.at), step.line);
  }
  // What is left is the SIGUSR1 of 5001 ms and the SIGUSR2 of 1500 ms, which came only 501 ms
  // after that signal's own first line.
  EXPECT_EQ(log.flush(),
            (std::vector<std::string>{"Ignoring 1 more SIGUSR1 sent to the watchdog",
                                      "Ignoring 1 more SIGUSR2 sent to the watchdog"}));
  // Nothing is counted twice.
  EXPECT_TRUE(log.flush().empty());
}

TEST(StraySignalLog, GroupsThousands) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},        {4414, "4,414"},
      {50000, "50,000"}, {999999, "999,999"}, {1234567, "1,234,567"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(with_thousands(count), text);
}

}  // namespace
}  // namespace oak::watchdog
