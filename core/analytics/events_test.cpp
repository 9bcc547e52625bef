/*
 * Checks the event catalogue against literal expectations, so a changed wire name or property
 * shows up as a failing row and not as altered tracking data. The first test walks a table with
 * one row per alternative and sends each event through event_kind, event_name and
 * event_properties. The other two pin the exact serialized text and the result for text that is
 * not UTF-8. All three read results through event_properties; the tests that look at log lines
 * share the recorder behind log_recorder(), so they clear it before the calls they judge.
 */
#include "core/analytics/events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "tests/support/log_recorder.h"

namespace oak::core::analytics {
namespace {

using nlohmann::json;
using oak::testing::log_recorder;
using oak::testing::LoggedLine;

// The JSON types of `actual` and `expected` agree member by member (numbers included: an
// unsigned number is not a signed one), and so do their values.
void expect_same_json(const json& actual, const json& expected) {
  // Equality alone is too weak here, because nlohmann compares numbers across types: a signed 255
  // equals an unsigned 255u. The type check in the loop below catches that difference.
  EXPECT_EQ(actual, expected);
  // The ASSERT macros return from this helper only, so after a fatal mismatch the calling test
  // goes on with its next row.
  ASSERT_TRUE(actual.is_object());
  ASSERT_EQ(actual.size(), expected.size());
  // Walking only the expected members is enough, since the sizes are already known to be equal: an
  // extra member in the actual object implies a missing one or a different size.
  for (const auto& [key, value] : expected.items()) {
    SCOPED_TRACE(key);
    // Must be fatal, because at() on the next line throws for a key that is not there.
    ASSERT_TRUE(actual.contains(key));
    EXPECT_EQ(actual.at(key).type(), value.type()) << actual.at(key).dump();
  }
}

// 5368709120, which does not fit in 32 bits, so a size narrowed on its way into the JSON would
// change. The ull suffix matters: the same shift on a plain int would overflow.
constexpr std::uint64_t FIVE_GIB = 5ull << 30;
// Lies above the signed 64-bit range and cannot be held exactly by a double, so only an unsigned
// 64-bit JSON number passes both the value and the type check.
constexpr std::uint64_t LARGEST = UINT64_MAX;

TEST(Events, Catalogue) {
  // The last expectation wants an empty log, so lines left over from an earlier test must go
  // first.
  log_recorder().clear();
  const struct {
    // Used only to label failures; the enumerator itself is checked through the row's position.
    std::string_view identifier;
    // The outer braces initialise the Event and the inner ones its payload, whose fields are given
    // in declaration order. Reordering fields of the same type in a payload record would therefore
    // still compile but put the values under other keys.
    AnalyticsEvent event;
    std::string_view name;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // Rows without payload spell out json::object(), since empty braces would give null. Unsigned
    // payload fields need unsigned literals such as 255u or 8043000u to pass the type check. The
    // unexpected-exit row expects six members from seven fields: the unset crash_frames is left
    // out, whereas the unset oom_killed stays as null.
    json properties;
  } cases[] = {
      {"LAUNCHER_OPEN",
       Event<EventKind::LAUNCHER_OPEN>{{"1.2.3"}},
       "Launcher Open",
       {{"version", "1.2.3"}}},
      {"LAUNCHER_CLOSE",
       Event<EventKind::LAUNCHER_CLOSE>{{"1.2.3"}},
       "Launcher Close",
       {{"version", "1.2.3"}}},
      {"FETCH_VERSION_START", Event<EventKind::FETCH_VERSION_START>{}, "Fetch Version Start",
       json::object()},
      {"FETCH_VERSION_SUCCESS",
       Event<EventKind::FETCH_VERSION_SUCCESS>{{"2.0"}},
       "Fetch Version Success",
       {{"version", "2.0"}}},
      {"FETCH_VERSION_ERROR",
       Event<EventKind::FETCH_VERSION_ERROR>{{"timeout"}},
       "Fetch Version Error",
       {{"error", "timeout"}}},
      {"DOWNLOAD_VERSION",
       Event<EventKind::DOWNLOAD_VERSION>{{"2.0"}},
       "Download Version",
       {{"version", "2.0"}}},
      {"DOWNLOAD_VERSION_PROGRESS",
       Event<EventKind::DOWNLOAD_VERSION_PROGRESS>{{"https://cdn/w.zip", FIVE_GIB, LARGEST}},
       "Download Version Progress",
       {{"downloaded_file_url", "https://cdn/w.zip"},
        {"size_downloaded", FIVE_GIB},
        {"size_remaining", LARGEST}}},
      {"DOWNLOAD_VERSION_SUCCESS",
       Event<EventKind::DOWNLOAD_VERSION_SUCCESS>{{"2.0"}},
       "Download Version Success",
       {{"version", "2.0"}}},
      {"DOWNLOAD_VERSION_ERROR",
       Event<EventKind::DOWNLOAD_VERSION_ERROR>{{std::nullopt, "disk"}},
       "Download Version Error",
       {{"version", nullptr}, {"error", "disk"}}},
      {"DOWNLOAD_VERSION_CANCELLED",
       Event<EventKind::DOWNLOAD_VERSION_CANCELLED>{{"2.0"}},
       "Download Version Cancelled",
       {{"version", "2.0"}}},
      {"DOWNLOAD_VERSION_SKIPPED",
       Event<EventKind::DOWNLOAD_VERSION_SKIPPED>{{"2.0"}},
       "Download Version Skipped",
       {{"version", "2.0"}}},
      {"INSTALL_VERSION_START",
       Event<EventKind::INSTALL_VERSION_START>{{"2.0"}},
       "Install Version Start",
       {{"version", "2.0"}}},
      {"INSTALL_VERSION_SUCCESS",
       Event<EventKind::INSTALL_VERSION_SUCCESS>{{"2.0"}},
       "Install Version Success",
       {{"version", "2.0"}}},
      {"INSTALL_VERSION_ERROR",
       Event<EventKind::INSTALL_VERSION_ERROR>{{"2.0", "no space"}},
       "Install Version Error",
       {{"version", "2.0"}, {"error", "no space"}}},
      {"INSTALL_VERSION_SKIPPED",
       Event<EventKind::INSTALL_VERSION_SKIPPED>{{"2.0"}},
       "Install Version Skipped",
       {{"version", "2.0"}}},
      {"UPDATE_STRATEGY_DECIDED",
       Event<EventKind::UPDATE_STRATEGY_DECIDED>{{"2.0", "delta", "leaf-7"}},
       "Update Strategy Decided",
       {{"version", "2.0"}, {"strategy", "delta"}, {"leaf", "leaf-7"}}},
      {"UPDATE_STRATEGY_FALLBACK",
       Event<EventKind::UPDATE_STRATEGY_FALLBACK>{{"2.0", "patch", "hash mismatch"}},
       "Update Strategy Fallback",
       {{"version", "2.0"}, {"phase", "patch"}, {"error", "hash mismatch"}}},
      {"LAUNCH_CLIENT_START",
       Event<EventKind::LAUNCH_CLIENT_START>{{"2.0"}},
       "Launch Client Start",
       {{"version", "2.0"}}},
      {"LAUNCH_CLIENT_SUCCESS",
       Event<EventKind::LAUNCH_CLIENT_SUCCESS>{{"2.0"}},
       "Launch Client Success",
       {{"version", "2.0"}}},
      {"LAUNCH_CLIENT_ERROR",
       Event<EventKind::LAUNCH_CLIENT_ERROR>{{"2.0", "spawn failed"}},
       "Launch Client Error",
       {{"version", "2.0"}, {"error", "spawn failed"}}},
      {"LAUNCHER_UPDATE_CHECKING", Event<EventKind::LAUNCHER_UPDATE_CHECKING>{},
       "Launcher Update Checking", json::object()},
      {"LAUNCHER_UPDATE_AVAILABLE",
       Event<EventKind::LAUNCHER_UPDATE_AVAILABLE>{{"1.25.0"}},
       "Launcher Update Available",
       {{"version", "1.25.0"}}},
      {"LAUNCHER_UPDATE_NOT_AVAILABLE", Event<EventKind::LAUNCHER_UPDATE_NOT_AVAILABLE>{},
       "Launcher Update Not Available", json::object()},
      {"LAUNCHER_UPDATE_CANCELLED",
       Event<EventKind::LAUNCHER_UPDATE_CANCELLED>{{"1.25.0"}},
       "Launcher Update Cancelled",
       {{"version", "1.25.0"}}},
      {"LAUNCHER_UPDATE_ERROR",
       Event<EventKind::LAUNCHER_UPDATE_ERROR>{{"1.25.0", "offline"}},
       "Launcher Update Error",
       {{"version", "1.25.0"}, {"error", "offline"}}},
      {"LAUNCHER_UPDATE_DOWNLOADED",
       Event<EventKind::LAUNCHER_UPDATE_DOWNLOADED>{{"1.25.0"}},
       "Launcher Update Downloaded",
       {{"version", "1.25.0"}}},
      {"FLOW_ATTEMPT_ERROR",
       Event<EventKind::FLOW_ATTEMPT_ERROR>{{"gave up", 255}},
       "Launcher Attempt Error",
       {{"message", "gave up"}, {"attempt", 255u}}},
      {"RETRY_FLOW_BUTTON_CLICK",
       Event<EventKind::RETRY_FLOW_BUTTON_CLICK>{{"2.0"}},
       "Retry Flow Button Click",
       {{"version", "2.0"}}},
      {"CAMPAIGN_ATTRIBUTION_DETECTED",
       Event<EventKind::CAMPAIGN_ATTRIBUTION_DETECTED>{{"anon-42"}},
       "Campaign Attribution Detected",
       {{"anon_user_id", "anon-42"}}},
      {"LAUNCHER_INSTALLER_START",
       Event<EventKind::LAUNCHER_INSTALLER_START>{{"setup.pkg"}},
       "Launcher Installer Start",
       {{"installer_file_name", "setup.pkg"}}},
      {"LAUNCHER_INSTALLER_FINISH",
       Event<EventKind::LAUNCHER_INSTALLER_FINISH>{{"setup.pkg"}},
       "Launcher Installer Finish",
       {{"installer_file_name", "setup.pkg"}}},
      {"WANDERLY_UNEXPECTED_EXIT",
       Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{
           {"s-1", "0.9.1", "signal SIGSEGV", true, 8043000, std::nullopt}},
       "Wanderly Unexpected Exit",
       {{"session_id", "s-1"},
        {"wanderly_version", "0.9.1"},
        {"exit_code", "signal SIGSEGV"},
        {"dialog_suppressed", true},
        {"wanderly_run_ms", 8043000u},
        {"oom_killed", nullptr}}},
      {"CRASH_REPORT_DIALOG_SHOWN",
       Event<EventKind::CRASH_REPORT_DIALOG_SHOWN>{{"s-1", "0.9.1", "exit 3"}},
       "Crash Report Dialog Shown",
       {{"session_id", "s-1"}, {"wanderly_version", "0.9.1"}, {"exit_code", "exit 3"}}},
      {"CRASH_REPORT_FORM_OPENED",
       Event<EventKind::CRASH_REPORT_FORM_OPENED>{{"s-1"}},
       "Crash Report Form Opened",
       {{"session_id", "s-1"}}},
      {"CRASH_REPORT_SUBMIT",
       Event<EventKind::CRASH_REPORT_SUBMIT>{{"s-1", "freeze", true}},
       "Crash Report Submit",
       {{"session_id", "s-1"}, {"issue_type", "freeze"}, {"share_logs", true}}},
      {"CRASH_REPORT_SUBMIT_SUCCESS",
       Event<EventKind::CRASH_REPORT_SUBMIT_SUCCESS>{{"s-1", false}},
       "Crash Report Submit Success",
       {{"session_id", "s-1"}, {"intercom", false}}},
      {"CRASH_REPORT_SUBMIT_ERROR",
       Event<EventKind::CRASH_REPORT_SUBMIT_ERROR>{{"s-1", "HTTP 500"}},
       "Crash Report Submit Error",
       {{"session_id", "s-1"}, {"error", "HTTP 500"}}},
      {"CRASH_REPORT_DISMISSED",
       Event<EventKind::CRASH_REPORT_DISMISSED>{{"s-1", true, false, true}},
       "Crash Report Dismissed",
       {{"session_id", "s-1"},
        {"submitted", true},
        {"relaunch", false},
        {"dont_show_again", true}}},
  };
  // Fatal because the loop indexes the table up to EVENT_COUNT and would read past its end if a
  // row were missing. A new alternative therefore needs a new row at the matching position.
  ASSERT_EQ(std::size(cases), EVENT_COUNT);

  // Collects the names to prove them distinct, which the row-by-row comparison cannot do when a
  // duplicate was copied into the table as well.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(row.identifier);
    // The rows follow the catalogue order, one per alternative.
    EXPECT_EQ(static_cast<std::size_t>(event_kind(row.event)), i);
    EXPECT_EQ(event_name(row.event), row.name);
    names.insert(event_name(row.event));

    const json properties = event_properties(row.event);
    // Also establishes that a payload-free event gives an empty object rather than null, as the
    // helper requires an object.
    expect_same_json(properties, row.properties);
    // The tagged form used inside the conversion never leaks into the properties.
    const std::string text = properties.dump();
    // The search includes the quotes, so a longer key or text that merely contains the word does
    // not match. A row whose text is exactly "event" or "data" would match, so the table's values
    // must avoid those two.
    EXPECT_EQ(text.find("\"event\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"data\""), std::string::npos) << text;
  }
  // Two alternatives sharing a name would leave 37 entries in the set.
  EXPECT_EQ(names.size(), EVENT_COUNT);
  // Converting well-formed payloads must not log at all, across the whole table.
  EXPECT_EQ(log_recorder().lines(), std::vector<LoggedLine>{});
}

TEST(Events, PropertiesAreWrittenInKeyOrder) {
  // The fields are set in declaration order, starting with session_id, yet the text below starts
  // with dialog_suppressed: nlohmann's default object type sorts its keys. crash_frames is not
  // named here, so its default of no value applies and the key does not appear.
  const AnalyticsEvent crash = Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{{
      .session_id = "b2f1",
      .wanderly_version = "0.9.1",
      .exit_code = "signal SIGSEGV (core dumped)",
      .dialog_suppressed = false,
      .wanderly_run_ms = std::nullopt,
      .oom_killed = true,
  }};
  // A run time that is not known is left out; the OOM answer is there, null when unknown.
  EXPECT_EQ(event_properties(crash).dump(),
            R"json({"dialog_suppressed":false,"exit_code":"signal SIGSEGV (core dumped)",)json"
            R"json("oom_killed":true,"session_id":"b2f1","wanderly_version":"0.9.1"})json");
  // The first size is 2^32, one more than 32 bits can hold, and the second is 2^64 - 1. Comparing
  // the dumped text proves that all digits are written; a double would round the second and print
  // it with an exponent.
  const AnalyticsEvent progress =
      Event<EventKind::DOWNLOAD_VERSION_PROGRESS>{{"u", 4294967296ull, 18446744073709551615ull}};
  EXPECT_EQ(event_properties(progress).dump(),
            R"({"downloaded_file_url":"u","size_downloaded":4294967296,)"
            R"("size_remaining":18446744073709551615})");
}

// The reported offset is where the faulty sequence starts within its field. In "1.\xff" the bad
// byte follows two good ones, giving 2. In "ok\xc3(" the lead byte at 2 lacks its continuation
// byte, and 2 is reported rather than the 3 of the parenthesis. "\xe2\x82" is a three-byte
// sequence cut short, so the offset is 0.
TEST(Events, TextThatIsNotUtf8CannotBeSerialized) {
  const struct {
    const char* name;
    AnalyticsEvent event;
    // The tail of the log line. It names the field at fault, so the second row also shows that an
    // absent version is passed over and the third that the valid fields before exit_code are not
    // blamed.
    std::string fault;
  } cases[] = {
      {"version", Event<EventKind::LAUNCHER_OPEN>{{"1.\xff"}},
       "invalid UTF-8 in \"version\" at byte 2"},
      {"absent version, bad error",
       Event<EventKind::INSTALL_VERSION_ERROR>{{std::nullopt, "ok\xc3("}},
       "invalid UTF-8 in \"error\" at byte 2"},
      {"later field",
       Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{
           {"s", "v", "\xe2\x82", false, std::nullopt, std::nullopt}},
       "invalid UTF-8 in \"exit_code\" at byte 0"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, because the comparison below is with the whole log and not just its
    // last line.
    log_recorder().clear();
    // One bad text discards the whole object: in the third row the valid session_id "s" is lost
    // too.
    EXPECT_EQ(event_properties(row.event), json::object());
    // Comparing complete vectors demands exactly one line, with its level, target and text. The
    // extra parentheses stop the preprocessor from splitting the macro arguments at the commas
    // inside the braces.
    EXPECT_EQ(log_recorder().lines(),
              (std::vector<LoggedLine>{{log::Level::Error, std::string(EVENTS_LOG_TARGET),
                                        "Cannot serialize event; " + row.fault}}));
  }
  // Any valid UTF-8 passes unchanged.
  log_recorder().clear();
  // Covers a two-byte and a three-byte character, so the check is shown to accept more than ASCII.
  EXPECT_EQ(event_properties(Event<EventKind::FETCH_VERSION_ERROR>{{"Zeitüberschreitung ✓"}}),
            (json{{"error", "Zeitüberschreitung ✓"}}));
  // Holds only because of the clear above; the last failing row left its error line in the
  // recorder.
  EXPECT_EQ(log_recorder().lines(), std::vector<LoggedLine>{});
}

}  // namespace
}  // namespace oak::core::analytics
