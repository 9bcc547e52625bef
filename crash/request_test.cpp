#include "crash/request.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace oak::crash {
namespace {

// What the watchdog writes, the report reads back as it was; bytes of the argument list that are
// not UTF-8 arrive replaced, never as invalid JSON.
TEST(CrashEventRequest, RoundTrip) {
  const CrashEventRequest request{
      .arguments = {"/usr/bin/oak_watchdog", "--session-id", "s\xff"},
      .crash = {.session_id = "s\xEF\xBF\xBD",
                .wanderly_version = "1.0 \"beta\"",
                .exit = platform::ExitStatus::signaled(SIGRTMIN + 2, false),
                .context = {.run_ms = 1500, .oom_killed = std::nullopt},
                .dialog_suppressed = true},
      .log_fd = 7,
      .deadline = decltype(CrashEventRequest::deadline)(std::chrono::milliseconds(81234567))};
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
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().full_form(), c.error);
  }
}

}  // namespace
}  // namespace oak::crash
