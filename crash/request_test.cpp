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

// The result pipe carries the fate and, for an event refused before it was queued, the reason;
// a line that is not one of these is Unknown, never a guess.
TEST(ResultLine, CarriesTheFateAndTheReasonOfARefusal) {
  const DeliveryResult refused{EventDelivery::Refused, "message too large"};
  EXPECT_EQ(result_line(refused), "refused message too large\n");
  EXPECT_EQ(event_delivery_text(EventDelivery::Refused), "dropped");
  for (const DeliveryResult& told :
       {DeliveryResult{EventDelivery::Sent}, DeliveryResult{EventDelivery::Queued},
        DeliveryResult{EventDelivery::Lost}, DeliveryResult{EventDelivery::Dropped}, refused}) {
    SCOPED_TRACE(result_line(told));
    EXPECT_EQ(parse_result_line(result_line(told)), told);
  }
  // A reason stays one line and fits the reader's buffer.
  const std::string line =
      result_line({EventDelivery::Refused, "two\nlines" + std::string(900, 'x')});
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_LE(line.size(), RESULT_LINE_MAX);
  EXPECT_EQ(parse_result_line(line).delivery, EventDelivery::Refused);
  for (const std::string_view garbage : {"", "sent", "sent\nsent\n", "refused\n", "lost \n"}) {
    SCOPED_TRACE(garbage);
    EXPECT_EQ(parse_result_line(garbage).delivery, EventDelivery::Unknown);
  }
}

}  // namespace
}  // namespace oak::crash
