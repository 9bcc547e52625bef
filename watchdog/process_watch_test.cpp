#include "watchdog/process_watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace oak::watchdog {
namespace {

using platform::LINUX_SIGNALS;
using platform::MACOS_SIGNALS;
using platform::SignalTable;

std::string outcome(const Result<WanderlyExit>& exit) {
  if (!exit) return "error: " + exit.error().full_form();
  return exit->kind == WanderlyExit::Kind::Clean ? "clean" : exit->description;
}

TEST(DescribeWaitStatus, BothHostsRules) {
  struct Case {
    const SignalTable* signals;
    std::int32_t status;
    std::string_view expected;
  };
  const Case cases[] = {
      // Exits, the same on both hosts.
      {&LINUX_SIGNALS, 0x0000, "clean"},
      {&LINUX_SIGNALS, 0x0100, "exit 1"},
      {&LINUX_SIGNALS, 0x0300, "exit 3"},
      {&MACOS_SIGNALS, 0xff00, "exit 255"},
      // Signals by each host's numbering.
      {&LINUX_SIGNALS, 9, "signal SIGKILL"},
      {&LINUX_SIGNALS, 11, "signal SIGSEGV"},
      {&LINUX_SIGNALS, 0x8b, "signal SIGSEGV (core dumped)"},
      {&LINUX_SIGNALS, 6, "signal SIGABRT"},
      {&LINUX_SIGNALS, 10, "signal SIGUSR1"},
      {&LINUX_SIGNALS, 15, "signal SIGTERM"},
      {&LINUX_SIGNALS, 7, "signal SIGBUS"},
      {&LINUX_SIGNALS, 31, "signal SIGSYS"},
      {&MACOS_SIGNALS, 10, "signal SIGBUS"},
      {&MACOS_SIGNALS, 7, "signal SIGEMT"},
      {&MACOS_SIGNALS, 30, "signal SIGUSR1"},
      {&MACOS_SIGNALS, 0x86, "signal SIGABRT (core dumped)"},
      // Real-time signals are crashes like any other on Linux; macOS has none.
      {&LINUX_SIGNALS, 32, "signal 32"},
      {&LINUX_SIGNALS, 34, "signal SIGRTMIN"},
      {&LINUX_SIGNALS, 0x80 | 40, "signal SIGRTMIN+6 (core dumped)"},
      {&LINUX_SIGNALS, 63, "signal SIGRTMAX-1"},
      {&LINUX_SIGNALS, 64, "signal SIGRTMAX"},
      {&MACOS_SIGNALS, 34, "error: EINVAL: Invalid argument"},
      // Numbers no host has.
      {&LINUX_SIGNALS, 65, "error: EINVAL: Invalid argument"},
      {&LINUX_SIGNALS, 0x7e, "error: EINVAL: Invalid argument"},
      // Stopped and continued.
      {&LINUX_SIGNALS, 0x137f, "Stopped(Pid(4242), SIGSTOP)"},
      {&LINUX_SIGNALS, 0x147f, "Stopped(Pid(4242), SIGTSTP)"},
      {&LINUX_SIGNALS, 0xffff, "Continued(Pid(4242))"},
      // Linux reads the stop signal from bits 8 to 15 only.
      {&LINUX_SIGNALS, 0x1137f, "Stopped(Pid(4242), SIGSTOP)"},
      {&LINUX_SIGNALS, 0x2a7f, "Stopped(Pid(4242), SIGRTMIN+8)"},
      {&LINUX_SIGNALS, 0x417f, "error: EINVAL: Invalid argument"},
      {&MACOS_SIGNALS, 0x227f, "error: EINVAL: Invalid argument"},
      {&MACOS_SIGNALS, 0x137f, "Continued(Pid(4242))"},
      {&MACOS_SIGNALS, 0x117f, "Stopped(Pid(4242), SIGSTOP)"},
      {&MACOS_SIGNALS, 0xffff, "error: EINVAL: Invalid argument"},
      {&MACOS_SIGNALS, 0x1137f, "error: EINVAL: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {:#x}", c.signals == &LINUX_SIGNALS ? "linux" : "macos", c.status));
    EXPECT_EQ(outcome(describe_wait_status(4242, c.status, *c.signals)), c.expected);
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
    EXPECT_EQ(process_name_matches(c.name, c.expected, 15), c.matches);
  }
}

}  // namespace
}  // namespace oak::watchdog
