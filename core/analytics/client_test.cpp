/*
 * Checks the parts of the client that need no network: how common properties are merged, how ids
 * are made and kept, and which queue is chosen. The merge and id tests call free functions on
 * fixed values. The queue test works on a real temporary folder and reads the recorded log, so its
 * cases depend on the order of setup, call and checks.
 */
#include "core/analytics/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uuid_v4.h"

namespace oak::core::analytics {
namespace {

using nlohmann::json;
using testing::is_uuid_v4;
using testing::LoggedLine;

TEST(AnalyticsClient, CommonPropertiesMergeRules) {
  struct Case {
    const char* name;
    json event;
    std::optional<std::string> campaign_id;
    json expected;
  };
  const json device = {{"fp_language", "en-US"}, {"fp_platform", "linux/x86_64"}};
  const json common = {
      {"appId", "app"}, {"launcherVersion", "1.24.4"}, {"os", "linux"}, {"sessionId", "s-1"}};
  // Builds the expected object by overwriting: `extra` is applied last, so {"fp_language", "de"}
  // replaces the device's "en-US". Passing an empty object expects just the common and device
  // values.
  const auto with = [&](json extra) {
    json merged = common;
    merged.update(device);
    merged.update(extra);
    return merged;
  };
  const Case cases[] = {
      {"plain event", {{"version", "2"}}, std::nullopt, with({{"version", "2"}})},
      {"event values of the common keys are replaced",
       {{"os", "other"}, {"sessionId", "mine"}, {"appId", "x"}, {"launcherVersion", "0"}},
       std::nullopt,
       with(json::object())},
      {"the event's value wins over the device's",
       {{"fp_language", "de"}},
       std::nullopt,
       with({{"fp_language", "de"}})},
      {"a null event value also wins",
       {{"fp_platform", nullptr}},
       std::nullopt,
       with({{"fp_platform", nullptr}})},
      {"campaign id replaces",
       {{"campaign_anon_user_id", "old"}},
       "c-9",
       with({{"campaign_anon_user_id", "c-9"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommonProperties values{.os = "linux",
                                  .launcher_version = "1.24.4",
                                  .session_id = "s-1",
                                  .app_id = "app",
                                  .campaign_id = c.campaign_id,
                                  .device = device};
    EXPECT_EQ(with_common_properties(c.event, values), c.expected);
  }
}

TEST(AnalyticsClient, SessionIdsAreFreshVersion4Uuids) {
  const std::string first = new_session_id();
  const std::string second = new_session_id();
  EXPECT_TRUE(is_uuid_v4(first)) << first;
  EXPECT_NE(first, second);
}

TEST(AnalyticsClient, EveryRecordGetsItsOwnMessageIdThatSurvivesTheQueueText) {
  // Two events of the same kind, user and content, built in the same second.
  const DateTime second{.unix_seconds = 1781568000, .nanoseconds = 0, .offset_seconds = 0};
  const json context = {{"network", {{"cellular", false}, {"wifi", true}}}};
  // Both records get identical arguments, so a difference between them can come only from the
  // message id.
  const tracking::Track first =
      track_record("user-1", "Launcher Open", {{"version", "1"}}, context, second);
  const tracking::Track again =
      track_record("user-1", "Launcher Open", {{"version", "1"}}, context, second);

  // Exactly one extra member shows that nothing besides the id is added. These are ASSERTs because
  // the lookup below needs the key to exist.
  ASSERT_EQ(first.extra.size(), 1u);
  ASSERT_TRUE(first.extra.contains("messageId"));
  const std::string id = first.extra.at("messageId");
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_NE(again.extra.at("messageId"), id);

  // The id is one more member after the record's own; reading the stored text back keeps it, so
  // a resend carries the same id.
  const auto text = tracking::write_message(tracking::Message{first});
  ASSERT_TRUE(text.has_value());
  // The timestamp follows from the input: 1781568000 seconds are exactly 20620 days of 86400
  // seconds, hence midnight with no fraction. The id is random, so it is spliced into the expected
  // text.
  EXPECT_EQ(*text,
            R"({"anonymousId":"user-1","event":"Launcher Open","properties":{"version":"1"},)"
            R"("timestamp":"2026-06-16T00:00:00Z","context":{"network":{"cellular":false,)"
            R"("wifi":true}},"messageId":")" +
                id + R"("})");
  const auto read_back = tracking::read_message(*text);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(*read_back, tracking::Message{first});
}

TEST(AnalyticsClient, QueueSelection) {
  struct Case {
    const char* name;
    bool force_in_memory;
    bool database_is_a_folder;
    bool persistent;
    std::string logged_prefix;
    // In the last case the test itself makes the folder, so only the first two show what
    // choose_event_queue does to it.
    bool data_directory_created;
  };
  const Case cases[] = {
      {"file", false, false, true, "", true},
      {"in memory by flag", true, false, false,
       "CombinedAnalyticsEventQueue created with InMemory queue by flag, "
       "InMemoryAnalyticsEventQueue in use",
       false},
      {"file cannot be opened", false, true, false,
       "Cannot create persistent event queue, fallback to InMemory queue: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Only named here, not created, so that its existence afterwards tells whether the call made
    // it.
    const std::string data = dir / "data";
    testing::ScopedEnv data_dir("OAK_LAUNCHER_DATA_DIR", data);
    // A folder with the database's name cannot be opened as a file, which forces the fallback. It
    // is no regular file either, so the check against `persistent` below stays false.
    if (c.database_is_a_folder) std::filesystem::create_directories(data + "/analytics_queue.db");
    // The recorder is shared by the cases; clearing it right before the call leaves only that
    // call's lines to count.
    testing::log_recorder().clear();

    // Kept in a variable to the end of the case: the second open below must fail because this
    // queue still holds the file.
    const auto queue = choose_event_queue(c.force_in_memory);
    EXPECT_EQ(std::filesystem::exists(data), c.data_directory_created);
    EXPECT_EQ(std::filesystem::is_regular_file(data + "/analytics_queue.db"), c.persistent);
    if (c.persistent) {
      EXPECT_FALSE(tracking::PersistentAnalyticsEventQueue::open(data).has_value())
          << "the chosen queue holds the file";
    }
    const auto lines = testing::log_recorder().lines();
    if (c.logged_prefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].target, CLIENT_TARGET);
      EXPECT_EQ(lines[0].level, c.force_in_memory ? log::Level::Info : log::Level::Error);
      // Only the start is compared, since the open failure's message ends in SQLite's own text.
      EXPECT_TRUE(lines[0].message.starts_with(c.logged_prefix)) << lines[0].message;
    }
  }
}

}  // namespace
}  // namespace oak::core::analytics
