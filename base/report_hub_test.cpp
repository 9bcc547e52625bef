/*
 * Checks, through a client that stores explicit captures, how nested scopes merge into a report
 * and what becomes of a report made with no client. Both tests swap the process-wide client and
 * put the previous one back, so neither leaves its recorder installed for the other.
 */
#include "base/report_hub.h"

#include <gtest/gtest.h>

namespace oak::report_hub {
namespace {

struct Captured {
  std::string message;
  log::Level level;
  Scope scope;
};

struct Recorder : Client {
  std::vector<Captured> captured;
  void capture_log_event(log::Level, std::string_view, std::string_view) override {}
  void add_breadcrumb(log::Level, std::string_view, std::string_view) override {}
  void capture_message(std::string_view message, log::Level level, const Scope& scope) override {
    // Message and scope are copied because they are read long after the delivering call has ended.
    captured.push_back({std::string(message), level, scope});
  }
};

TEST(ReportHub, CapturesWithTheScopesOpenOnTheThread) {
  const auto recorder = std::make_shared<Recorder>();
  const auto previous = set_client(recorder);
  {
    ScopeGuard outer;
    outer.set_tag("area", "outer");
    outer.set_tag("kept", "yes");
    outer.set_fingerprint({"outer"});
    {
      ScopeGuard inner;
      inner.set_tag("area", "inner");
      inner.set_extra("detail", "text");
      // Here area is overwritten by the inner scope, kept comes from the outer one, and the
      // fingerprint stays outer because the inner scope sets none.
      capture_message("inside both", log::Level::Error);
    }
    capture_message("inside outer", log::Level::Warn);
  }
  capture_message("outside", log::Level::Error);
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
  set_client(previous);

  ASSERT_EQ(recorder->captured.size(), 3u);
  const Scope both{{{"area", "inner"}, {"kept", "yes"}}, {{"detail", "text"}}, {"outer"}};
  EXPECT_EQ(recorder->captured[0].message, "inside both");
  EXPECT_EQ(recorder->captured[0].scope, both);
  const Scope outer_only{{{"area", "outer"}, {"kept", "yes"}}, {}, {"outer"}};
  EXPECT_EQ(recorder->captured[1].scope, outer_only);
  EXPECT_EQ(recorder->captured[1].level, log::Level::Warn);
  EXPECT_EQ(recorder->captured[2].scope, Scope{});
}

// What is captured while no client is installed is dropped, not kept for a client installed
// later.
TEST(ReportHub, DiscardsWithoutAClient) {
  const auto previous = set_client(nullptr);
  const auto recorder = std::make_shared<Recorder>();
  {
    ScopeGuard scope;
    scope.set_tag("t", "v");
    capture_message("nobody listens", log::Level::Error);
    offer_log_record({log::Level::Error, "t", "nobody listens either"});
    // The scope opened before this install still counts afterwards: scopes live on the thread, not
    // in the client.
    set_client(recorder);
    capture_message("heard", log::Level::Error);
  }
  set_client(previous);
  ASSERT_EQ(recorder->captured.size(), 1u);
  EXPECT_EQ(recorder->captured[0].message, "heard");
}

}  // namespace
}  // namespace oak::report_hub
