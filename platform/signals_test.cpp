#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oak::platform {
namespace {

// Each name against the host's own <signal.h> number for it. (sigabbrev_np is no help here: it
// names 29 "POLL", the other name of SIGIO.)
#define HOST_SIGNAL(name) \
  { name, #name }
TEST(Signals, LinuxTableMatchesTheHostsNumbering) {
  EXPECT_EQ(LINUX_SIGNALS.names[0], "");
  const std::pair<int, std::string_view> host[] = {
      HOST_SIGNAL(SIGHUP),  HOST_SIGNAL(SIGINT),    HOST_SIGNAL(SIGQUIT), HOST_SIGNAL(SIGILL),
      HOST_SIGNAL(SIGTRAP), HOST_SIGNAL(SIGABRT),   HOST_SIGNAL(SIGBUS),  HOST_SIGNAL(SIGFPE),
      HOST_SIGNAL(SIGKILL), HOST_SIGNAL(SIGUSR1),   HOST_SIGNAL(SIGSEGV), HOST_SIGNAL(SIGUSR2),
      HOST_SIGNAL(SIGPIPE), HOST_SIGNAL(SIGALRM),   HOST_SIGNAL(SIGTERM), HOST_SIGNAL(SIGSTKFLT),
      HOST_SIGNAL(SIGCHLD), HOST_SIGNAL(SIGCONT),   HOST_SIGNAL(SIGSTOP), HOST_SIGNAL(SIGTSTP),
      HOST_SIGNAL(SIGTTIN), HOST_SIGNAL(SIGTTOU),   HOST_SIGNAL(SIGURG),  HOST_SIGNAL(SIGXCPU),
      HOST_SIGNAL(SIGXFSZ), HOST_SIGNAL(SIGVTALRM), HOST_SIGNAL(SIGPROF), HOST_SIGNAL(SIGWINCH),
      HOST_SIGNAL(SIGIO),   HOST_SIGNAL(SIGPWR),    HOST_SIGNAL(SIGSYS),
  };
  std::set<int> numbers;
  for (const auto& [number, name] : host) {
    SCOPED_TRACE(name);
    ASSERT_GE(number, 1);
    ASSERT_LE(number, 31);
    EXPECT_EQ(LINUX_SIGNALS.names[number], name);
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), 31u);
  // The real-time range as the C library gives it to programs, and the kernel's last signal.
  EXPECT_EQ(LINUX_SIGNALS.realtime_min, SIGRTMIN);
  EXPECT_EQ(LINUX_SIGNALS.realtime_max, SIGRTMAX);
  EXPECT_EQ(LINUX_SIGNALS.realtime_max, NSIG - 1);
}
#undef HOST_SIGNAL

// Each real-time signal is named as bash's `kill -l` names it; there is no signal 0 and none
// above the last.
TEST(Signals, NamesOfEveryNumber) {
  struct Case {
    int number;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0, std::nullopt},   {1, "SIGHUP"},       {31, "SIGSYS"},     {32, "32"},
      {33, "33"},          {34, "SIGRTMIN"},    {35, "SIGRTMIN+1"}, {36, "SIGRTMIN+2"},
      {49, "SIGRTMIN+15"}, {50, "SIGRTMAX-14"}, {63, "SIGRTMAX-1"}, {64, "SIGRTMAX"},
      {65, std::nullopt},  {127, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(signal_name(LINUX_SIGNALS, c.number), c.name);
  }
}

TEST(Signals, EveryNameIsDistinctAndWellFormed) {
  std::set<std::string_view> seen;
  for (int signal = 1; signal <= 31; ++signal) {
    SCOPED_TRACE(LINUX_SIGNALS.names[signal]);
    EXPECT_TRUE(LINUX_SIGNALS.names[signal].starts_with("SIG"));
    EXPECT_TRUE(seen.insert(LINUX_SIGNALS.names[signal]).second);
  }
}

// The signals the watch holds back: those whose default action ends the process but that carry
// no request to stop, where the table has them, and every real-time signal of the range. SIGXFSZ
// is not held back: the process's own writes raise it.
TEST(Signals, StraySignals) {
  std::vector<int> expected = {SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                               SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU};
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) expected.push_back(number);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stray_signals(LINUX_SIGNALS), expected);

  // A table without SIGPWR and SIGSTKFLT (as a BSD host's), with another real-time range.
  SignalTable other = LINUX_SIGNALS;
  other.names[SIGPWR] = "SIGINFO";
  other.names[SIGSTKFLT] = "";
  other.realtime_min = 40;
  other.realtime_max = 41;
  const std::vector<int> others = stray_signals(other);
  EXPECT_EQ(std::count(others.begin(), others.end(), SIGPWR), 0);
  EXPECT_EQ(std::count(others.begin(), others.end(), SIGSTKFLT), 0);
  EXPECT_EQ(others.size(), 7u + 2u);
  EXPECT_EQ(others.back(), 41);
}

}  // namespace
}  // namespace oak::platform
