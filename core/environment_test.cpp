/*
 * Checks how launch options are found in argument lists, combined from two sources, printed and
 * logged. The table tests call the parsing and merging functions directly on vectors, so they
 * depend on no process state. The last two tests drive load_args through its real inputs: a
 * config.json in a temporary data directory named by an environment variable, and the recorded
 * process arguments. They also share the log recorder, which has to be cleared after the setup and
 * before load_args, because the recorded lines are then checked by count and position.
 */
#include "core/environment.h"

#include <gtest/gtest.h>

#include "base/process_arguments.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace oak::core {
namespace {

using oak::testing::log_recorder;
using oak::testing::LoggedLine;
using oak::testing::ScopedEnv;
using oak::testing::TempDir;
using Arguments = std::vector<std::string>;

TEST(Environment, FlagsAndValues) {
  // Each row checks both lookups on the same arguments because their rules differ: a bare
  // "use-updater-url" is no flag for has_flag, yet flag_value still returns the argument after it.
  struct Case {
    const char* name;
    Arguments arguments;
    std::string_view option;
    bool flag;
    // An absent value and an empty one are different results: an option in last place gives
    // nullopt, an option followed by "" gives "".
    std::optional<std::string> value;
  };
  // Dashes are removed in pairs: "----skip-analytics" loses two pairs and matches, while
  // "---skip-analytics" loses one and leaves "-skip-analytics", which does not. The search for a
  // value also stops at the first matching name, so in {"--use-updater-url", "--use-updater-url",
  // "y"} the second name blocks the value and "y" is not found.
  const Case cases[] = {
      {"absent", {"--other", "x"}, "skip-analytics", false, std::nullopt},
      {"plain flag", {"--skip-analytics"}, "skip-analytics", true, std::nullopt},
      {"four dashes are two pairs", {"----skip-analytics"}, "skip-analytics", true, std::nullopt},
      {"three dashes leave one", {"---skip-analytics"}, "skip-analytics", false, std::nullopt},
      {"one dash", {"-skip-analytics"}, "skip-analytics", false, std::nullopt},
      {"no dashes: a value, not a flag", {"use-updater-url", "u1"}, "use-updater-url", false, "u1"},
      {"names are case-sensitive",
       {"--bridgeonly", "--BridgeOnly"},
       "bridgeOnly",
       false,
       std::nullopt},
      {"value", {"--use-updater-url", "u"}, "use-updater-url", true, "u"},
      {"value may begin with one dash", {"--use-updater-url", "-u"}, "use-updater-url", true, "-u"},
      {"value may be empty", {"--use-updater-url", ""}, "use-updater-url", true, ""},
      {"last argument has no value",
       {"x", "--use-updater-url"},
       "use-updater-url",
       true,
       std::nullopt},
      {"next begins with two dashes",
       {"--use-bucket-url", "--skip-analytics"},
       "use-bucket-url",
       true,
       std::nullopt},
      {"first occurrence wins",
       {"--use-updater-url", "x", "--use-updater-url", "y"},
       "use-updater-url",
       true,
       "x"},
      {"first occurrence wins even without value",
       {"--use-updater-url", "--use-updater-url", "y"},
       "use-updater-url",
       true,
       std::nullopt},
      {"no equals form", {"--use-updater-url=x"}, "use-updater-url", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The expectations below are shared by all rows, so a failure needs the row's name to be
    // traced to its case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_flag(c.option, c.arguments), c.flag);
    EXPECT_EQ(flag_value(c.option, c.arguments), c.value);
  }
}

TEST(Environment, SourcesAreParsedAndMerged) {
  // Builds an expected record from the defaults plus the fields a row changes; delta_updates
  // therefore stays true unless the row turns it off.
  const auto with = [](auto change) {
    Args args;
    change(args);
    return args;
  };
  struct Case {
    const char* name;
    Arguments process;
    Arguments config;
    Args expected;
  };
  // Delta updates do not follow the rule that the process wins: "on" from the process and "off"
  // from the configuration merge to false. Values do follow it: "a" from the process beats "b"
  // from the configuration.
  const Case cases[] = {
      {"nothing anywhere", {"/bin/oak"}, {}, Args{}},
      {"value of a flag-like argument is absent",
       {"/bin/oak", "--use-bucket-url", "--skip-analytics"},
       {},
       with([](Args& a) { a.skip_analytics = true; })},
      {"no dashes: value found, flag not",
       {"/bin/oak", "use-updater-url", "u1", "skip-analytics"},
       {},
       with([](Args& a) { a.use_updater_url = "u1"; })},
      {"a value missing in the process arguments comes from the configuration",
       {"/bin/oak", "--use-updater-url"},
       {"--use-updater-url", "u2"},
       with([](Args& a) { a.use_updater_url = "u2"; })},
      {"the process value wins",
       {"/bin/oak", "--use-updater-url", "a"},
       {"--use-updater-url", "b"},
       with([](Args& a) { a.use_updater_url = "a"; })},
      {"off in either source turns delta updates off",
       {"/bin/oak", "--delta-updates", "on"},
       {"--delta-updates", "off"},
       with([](Args& a) { a.delta_updates = false; })},
      {"only exactly off counts",
       {"/bin/oak", "--delta-updates", "OFF"},
       {"--delta-updates"},
       Args{}},
      {"either name opens a new instance", {"/bin/oak", "--multi-instance"}, {}, with([](Args& a) {
         // Two names set this field: --multi-instance here and --open-deeplink-in-new-instance in
         // the last row.
         a.open_new_client_instance = true;
       })},
      {"every option, split over both sources",
       {"/bin/oak", "--skip-analytics", "--open-deeplink-in-new-instance",
        "--never-trigger-updater", "--use-latest-json-url", "l", "--bridgeOnly"},
       {"--force-in-memory-analytics-queue", "--always-trigger-updater", "--use-bucket-url", "b",
        "--local-scene", "--crash-report-with-attachment", "/tmp/a b.json", "--delta-updates",
        "off"},
       Args{true, true, true, true, true, std::nullopt, "l", "b", true, true, "/tmp/a b.json",
            false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources are parsed apart and merged afterwards, so an option that ends the process
    // arguments cannot take the first configuration argument as its value. With a trailing
    // --use-updater-url in the process list, that source yields nothing and the configuration's
    // "u2" fills the gap.
    EXPECT_EQ(merge_args(parse_source(c.process), parse_source(c.config)), c.expected);
  }
}

TEST(Environment, DebugLayouts) {
  Args args;
  args.skip_analytics = true;
  // The quotes here and the line break in the next value must come out as backslash escapes, which
  // keeps each field on a single line of the layout.
  args.use_bucket_url = "https://b/\"x\"";
  args.crash_report_attachment = "/tmp/crash\n.json";
  EXPECT_EQ(debug_text(args),
            "Args {\n"
            "    skip_analytics: true,\n"
            "    force_in_memory_analytics_queue: false,\n"
            "    open_new_client_instance: false,\n"
            "    always_trigger_updater: false,\n"
            "    never_trigger_updater: false,\n"
            "    use_updater_url: None,\n"
            "    use_latest_json_url: None,\n"
            "    use_bucket_url: Some(\"https://b/\\\"x\\\"\"),\n"
            "    local_scene: false,\n"
            "    bridge_only: false,\n"
            "    crash_report_attachment: Some(\"/tmp/crash\\n.json\"),\n"
            "    delta_updates: true,\n"
            "}");
  EXPECT_EQ(debug_list({}), "[]");
  // An empty element must stay visible as "". The expected text is a raw string, so its \t is a
  // backslash and a letter, while the input holds a real tab.
  EXPECT_EQ(debug_list({"/bin/oak", "", "a\tb"}), R"(["/bin/oak", "", "a\tb"])");
}

// Restores the recorded process arguments (empty in the test binary) after a test.
class ScopedProcessArguments {
 public:
  // The pointer array belongs to the parameter and ends with the constructor call, so what is
  // recorded must not depend on that array later.
  explicit ScopedProcessArguments(std::vector<const char*> argv) {
    record_process_arguments(static_cast<int>(argv.size()), argv.data());
  }
  // Runs on an early return from a failed ASSERT too, so one test's arguments do not reach the
  // next.
  ~ScopedProcessArguments() { record_process_arguments(0, nullptr); }
};

TEST(Environment, LoadArgsReadsBothSourcesAndLogsThem) {
  // Declared first and so destroyed last: the directory object outlives the environment and
  // argument guards below.
  TempDir dir;
  ScopedEnv data_dir("OAK_LAUNCHER_DATA_DIR", dir.path());
  oak::testing::write_file(dir / "config.json",
                           R"({"cmd-arguments": "--use-updater-url u2 --delta-updates off"})");
  // The byte FF is not valid UTF-8; the log line must show the replacement character U+FFFD (EF BF
  // BD) in its place. The updater option is followed by another "--" argument and so has no value
  // here.
  ScopedProcessArguments process({"/bin/oak \xFF", "--use-updater-url", "--skip-analytics"});
  log_recorder().clear();

  // Each changed field shows one merge rule: a flag set by the process alone, a URL taken from the
  // configuration because the process gave no value, and delta updates turned off by the
  // configuration alone.
  Args expected;
  expected.skip_analytics = true;
  expected.use_updater_url = "u2";
  expected.delta_updates = false;
  EXPECT_EQ(load_args(), expected);

  const auto info = [](std::string message) {
    return LoggedLine{log::Level::Info, std::string(ENVIRONMENT_TARGET), std::move(message)};
  };
  // Comparing the whole list fixes the order of the three lines and also fails on any extra one.
  EXPECT_EQ(log_recorder().lines(),
            (std::vector{
                info("cmd args: [\"/bin/oak \xEF\xBF\xBD\", \"--use-updater-url\", "
                     "\"--skip-analytics\"]"),
                info(R"(config args: ["--use-updater-url", "u2", "--delta-updates", "off"])"),
                info("parsed args: " + debug_text(expected)),
            }));
}

TEST(Environment, UnreadableConfigurationOnlyRemovesItsSource) {
  TempDir dir;
  ScopedEnv data_dir("OAK_LAUNCHER_DATA_DIR", dir.path());
  // Valid JSON, but an array where settings are looked up by key, so the configuration contributes
  // no arguments.
  oak::testing::write_file(dir / "config.json", "[]");
  ScopedProcessArguments process({"/bin/oak", "--local-scene"});
  log_recorder().clear();

  Args expected;
  expected.local_scene = true;
  EXPECT_EQ(load_args(), expected);
  const auto lines = log_recorder().lines();
  // An assertion that stops the test, because the indexes below need these lines to exist. Four is
  // the usual three plus the configuration error, which comes directly before the "config args"
  // line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], (LoggedLine{log::Level::Error, "oak_launcher_core::config",
                                  "Error on reading config content: Failed to parse JSON"}));
  EXPECT_EQ(lines[2].message, "config args: []");
}

}  // namespace
}  // namespace oak::core
