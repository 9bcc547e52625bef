/*
 * Tests the report where it cannot start its work, and the text form in which a request travels
 * from the watchdog to the report. The first test takes all new descriptors away from its own
 * process for the length of one call; the others only write and parse text.
 */
#include "watchdog/crash_event_report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/support/log_recorder.h"

namespace oak::watchdog {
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
  // Only the soft limit goes down, so it can be raised again without privileges. Descriptors
  // already open keep working, but a new one fails with EMFILE, which is error 24 in the expected
  // line.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // No deadline is set, because the call returns before anything is sent.
  const CrashEventRequest request{.arguments = {"oak_watchdog"},
                                  .session_id = "session",
                                  .wanderly_version = "0.9.1",
                                  .exit_description = "signal SIGSEGV",
                                  .dialog_suppressed = false,
                                  .context = {}};
  const auto reported = report_crash_event(request);
  // Restored before the checks, so that a failed one does not leave the process without
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A dropped event is still a value, Delivery::Lost; the log line is what tells of the failure.
  EXPECT_TRUE(reported.has_value());

  EXPECT_EQ(testing::log_recorder().lines(),
            (std::vector<testing::LoggedLine>{
                {log::Level::Error, "oak_watchdog",
                 "Cannot build a runtime for analytics, event dropped: Too many open files (os "
                 "error 24)"}}));
}

// What the watchdog writes, the report reads back as it was; bytes of the argument list that are
// not UTF-8 arrive replaced, never as invalid JSON.
TEST(CrashEventRequest, RoundTrip) {
  const CrashEventRequest request{
      .arguments = {"/usr/bin/oak_watchdog", "--session-id", "s\xff"},
      .session_id = "s\xEF\xBF\xBD",
      .wanderly_version = "1.0 \"beta\"",
      .exit_description = "signal SIGRTMIN+2",
      .dialog_suppressed = true,
      .context = {1500, std::nullopt},
      .log_fd = 7,
      .deadline = decltype(CrashEventRequest::deadline)(std::chrono::milliseconds(81234567))};
  // Only the argument differs after the round trip: its byte FF becomes EF BF BD, the UTF-8 form
  // of U+FFFD. session_id holds that character from the start and has to come back unchanged, as
  // do the quotes in the version and the empty oom_killed.
  auto expected = request;
  expected.arguments[2] = "s\xEF\xBF\xBD";
  EXPECT_EQ(parse_request(request_text(request)), Result<CrashEventRequest>(expected));
}

TEST(CrashEventRequest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The rows follow the order of the checks. Version 3 is refused for its version although its
  // members are missing too, so a request of another layout is not reported as incomplete.
  const Case cases[] = {
      {"not JSON", "{", "Cannot read the crash event request: not a JSON object"},
      {"no version", R"({"arguments": []})", "Cannot read the crash event request: no version"},
      {"another version", R"({"version": 3})",
       "Cannot read the crash event request: version 3 is not 4"},
      {"a member missing", R"({"version": 4, "arguments": []})",
       "Cannot read the crash event request: [json.exception.out_of_range.403] key 'session_id' "
       "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_request(c.text);
    // An ASSERT, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().full_form(), c.error);
  }
}

}  // namespace
}  // namespace oak::watchdog
