#include "platform/exit_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace oak::platform {
namespace {

// Each wait status an ended process can have, decoded once and shown as the log, the attachment
// and the event show it; the text reads back as the same status (the request carries it so).
TEST(ExitStatus, WaitStatusesAndTheirTexts) {
  struct Case {
    int wait_status;
    ExitStatus status;
    std::string_view text;
  };
  const Case cases[] = {
      {0x0000, ExitStatus::exited(0), "exit 0"},
      {0x0100, ExitStatus::exited(1), "exit 1"},
      {0xff00, ExitStatus::exited(255), "exit 255"},
      {9, ExitStatus::signaled(SIGKILL, false), "signal SIGKILL"},
      {0x8b, ExitStatus::signaled(SIGSEGV, true), "signal SIGSEGV (core dumped)"},
      {0x86, ExitStatus::signaled(SIGABRT, true), "signal SIGABRT (core dumped)"},
      {10, ExitStatus::signaled(SIGUSR1, false), "signal SIGUSR1"},
      {31, ExitStatus::signaled(SIGSYS, false), "signal SIGSYS"},
      // Real-time signals are crashes like any other; 32 and 33 have no name.
      {32, ExitStatus::signaled(32, false), "signal 32"},
      {34, ExitStatus::signaled(34, false), "signal SIGRTMIN"},
      {0x80 | 40, ExitStatus::signaled(40, true), "signal SIGRTMIN+6 (core dumped)"},
      {63, ExitStatus::signaled(63, false), "signal SIGRTMAX-1"},
      {64, ExitStatus::signaled(64, false), "signal SIGRTMAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}", c.wait_status));
    const ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(status.clean(), c.wait_status == 0);
    // The host's own <sys/wait.h> reads the word the same way.
    if (WIFEXITED(c.wait_status)) {
      EXPECT_EQ(status.code, WEXITSTATUS(c.wait_status));
    } else {
      EXPECT_EQ(status.signal, WTERMSIG(c.wait_status));
      EXPECT_EQ(status.core_dumped, WCOREDUMP(c.wait_status) != 0);
    }
    EXPECT_EQ(exit_text(status), c.text);
    EXPECT_EQ(parse_exit_text(c.text), status);
  }
  // waitid's report of a child decodes to the same statuses.
  EXPECT_EQ(ExitStatus::from_child_code(CLD_EXITED, 3), ExitStatus::exited(3));
  EXPECT_EQ(ExitStatus::from_child_code(CLD_KILLED, SIGKILL), ExitStatus::signaled(SIGKILL, false));
  EXPECT_EQ(ExitStatus::from_child_code(CLD_DUMPED, SIGSEGV), ExitStatus::signaled(SIGSEGV, true));
  // Texts that no status renders read as nothing.
  for (const std::string_view text :
       {"", "exit", "exit 256", "exit -1", "exit 3 ", "signal", "signal SIGNOPE",
        "signal SIGKILL (core)", "Exit 3", "exit 03", "signal 032", "signal 0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_exit_text(text), std::nullopt);
  }
}

}  // namespace
}  // namespace oak::platform
