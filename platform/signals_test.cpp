#include "platform/signals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <set>
#include <string>

namespace oak::platform {
namespace {

// Each name against the host's own <signal.h> number for it. (sigabbrev_np is no help here: it
// names 29 "POLL", the other name of SIGIO.)
#define HOST_SIGNAL(name) \
  { name, #name }
TEST(Signals, LinuxTableMatchesTheHostsNumbering) {
  EXPECT_EQ(&host_signals(), &LINUX_SIGNALS);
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

TEST(Signals, LinuxStopAndContinueRuleMatchesTheHostsWaitStatus) {
  EXPECT_EQ(LINUX_SIGNALS.continued, ContinuedRule::AllOnes);
  EXPECT_EQ(LINUX_SIGNALS.sigcont, SIGCONT);
  EXPECT_TRUE(WIFCONTINUED(0xffff));
  const int stopped = (SIGTSTP << 8) | 0x7f;
  EXPECT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(WSTOPSIG(stopped), (stopped >> 8) & 0xff);
}

TEST(Signals, MacosTable) {
  EXPECT_EQ(MACOS_SIGNALS.continued, ContinuedRule::SigcontInStopBits);
  EXPECT_EQ(MACOS_SIGNALS.sigcont, 19);
  EXPECT_EQ(MACOS_SIGNALS.names[0], "");
  const std::pair<int, std::string_view> spots[] = {
      {1, "SIGHUP"},   {7, "SIGEMT"},   {10, "SIGBUS"},  {11, "SIGSEGV"},
      {12, "SIGSYS"},  {17, "SIGSTOP"}, {19, "SIGCONT"}, {20, "SIGCHLD"},
      {29, "SIGINFO"}, {30, "SIGUSR1"}, {31, "SIGUSR2"},
  };
  for (const auto& [signal, name] : spots) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(MACOS_SIGNALS.names[signal], name);
  }
}

// Linux names each real-time signal as bash's `kill -l` does; macOS has none, and neither host
// has a signal 0 or one above its last.
TEST(Signals, NamesOfEveryNumber) {
  struct Case {
    const SignalTable* signals;
    int number;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {&LINUX_SIGNALS, 0, std::nullopt},   {&LINUX_SIGNALS, 1, "SIGHUP"},
      {&LINUX_SIGNALS, 31, "SIGSYS"},      {&LINUX_SIGNALS, 32, "32"},
      {&LINUX_SIGNALS, 33, "33"},          {&LINUX_SIGNALS, 34, "SIGRTMIN"},
      {&LINUX_SIGNALS, 35, "SIGRTMIN+1"},  {&LINUX_SIGNALS, 36, "SIGRTMIN+2"},
      {&LINUX_SIGNALS, 49, "SIGRTMIN+15"}, {&LINUX_SIGNALS, 50, "SIGRTMAX-14"},
      {&LINUX_SIGNALS, 63, "SIGRTMAX-1"},  {&LINUX_SIGNALS, 64, "SIGRTMAX"},
      {&LINUX_SIGNALS, 65, std::nullopt},  {&LINUX_SIGNALS, 127, std::nullopt},
      {&LINUX_SIGNALS, -1, std::nullopt},  {&MACOS_SIGNALS, 0, std::nullopt},
      {&MACOS_SIGNALS, 29, "SIGINFO"},     {&MACOS_SIGNALS, 31, "SIGUSR2"},
      {&MACOS_SIGNALS, 32, std::nullopt},  {&MACOS_SIGNALS, 34, std::nullopt},
      {&MACOS_SIGNALS, 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.signals == &LINUX_SIGNALS ? "linux" : "macos", c.number));
    EXPECT_EQ(signal_name(*c.signals, c.number), c.name);
  }
}

TEST(Signals, EveryNameIsDistinctAndWellFormed) {
  for (const SignalTable* table : {&LINUX_SIGNALS, &MACOS_SIGNALS}) {
    std::set<std::string_view> seen;
    for (int signal = 1; signal <= 31; ++signal) {
      SCOPED_TRACE(table->names[signal]);
      EXPECT_TRUE(table->names[signal].starts_with("SIG"));
      EXPECT_TRUE(seen.insert(table->names[signal]).second);
    }
  }
}

}  // namespace
}  // namespace oak::platform
