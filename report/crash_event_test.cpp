/*
 * Checks that report_crash_event, when it cannot build its runtime, logs one error and still
 * returns a result.
 */
#include "report/crash_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "tests/support/log_recorder.h"

namespace oak::report {
namespace {

TEST(CrashEventReport, ARuntimeThatCannotBeBuiltDropsTheEventWithAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to report on memory.
  GTEST_SKIP() << "needs descriptors that the sanitizers' runtime also needs";
#endif
  testing::log_recorder().clear();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Lowering the soft limit alone makes new descriptors fail with EMFILE, leaves open ones usable
  // and lets the limit be raised again without privilege.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // No deadline is set, because the runtime fails before the send would use it.
  const crash::CrashEventRequest request{
      .arguments = {"oak_watchdog"},
      .crash = {.session_id = "session",
                .wanderly_version = "0.9.1",
                .exit = platform::ExitStatus::signaled(SIGSEGV, false),
                .dialog_suppressed = false}};
  const auto reported = report_crash_event(request);
  // Restored before the expectations, which may need descriptors themselves.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(reported.has_value());

  EXPECT_EQ(testing::log_recorder().lines(),
            (std::vector<testing::LoggedLine>{
                {log::Level::Error, "oak_watchdog",
                 "Cannot build a runtime for analytics, event dropped: Too many open files (os "
                 "error 24)"}}));
}

}  // namespace
}  // namespace oak::report
