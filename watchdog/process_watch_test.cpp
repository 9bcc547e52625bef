#include "watchdog/process_watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace oak::watchdog {
namespace {

// Ids that no process has: out of the range of process ids, or above any pid the kernel gives.
TEST(ProcessWatch, NoProcessForThesePids) {
  const std::uint32_t pids[] = {0, INT_MAX, 0x80000000u, UINT32_MAX};
  for (const std::uint32_t pid : pids) {
    SCOPED_TRACE(pid);
    const auto watch = attach_to_wanderly({.pid = pid,
                                           .wanderly_exe = "/Games/Wanderly",
                                           .session_id = "s",
                                           .wanderly_version = "1",
                                           .launcher_exe = "/Games/Launcher"});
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
  auto zombie = sh;
  zombie.executable_path.reset();
  auto kernel_thread = sh;
  kernel_thread.kernel_thread = true;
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

}  // namespace
}  // namespace oak::watchdog
