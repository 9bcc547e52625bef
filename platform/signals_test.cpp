#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
  // Real-time signals have no fixed name and stay outside the table.
  EXPECT_GT(SIGRTMIN, 31);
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
