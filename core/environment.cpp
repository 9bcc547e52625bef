/*
 * Builds the launcher's Args from two argument lists, the process's own and the one stored in
 * config.json. load_args parses each list separately with parse_source, combines the results with
 * merge_args and logs both raw lists and the outcome. A flag in either list counts, and for
 * options with a value the process's list has precedence.
 */
#include "core/environment.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/process_arguments.h"
#include "core/config.h"

namespace oak::core {
namespace {

bool starts_with_dashes(std::string_view argument) { return argument.starts_with("--"); }

// `argument` without every leading "--" pair ("----a" gives "a", "---a" gives "-a").
std::string_view without_dashes(std::string_view argument) {
  while (starts_with_dashes(argument)) argument.remove_prefix(2);
  return argument;
}

// Keeps a missing value (None) apart from one that is present but empty, which still appears
// inside Some(...).
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quote_debug(*value)) : "None";
}

}  // namespace

// The whole rest of the argument must equal `name`, so "--local-scene=1" does not set local-scene.
// At least one "--" is required, and "----local-scene" matches too.
bool has_flag(std::string_view name, const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (starts_with_dashes(argument) && without_dashes(argument) == name) return true;
  }
  return false;
}

// The value is the following argument; the form "--name=value" is not split. The name itself
// matches with or without leading dashes.
std::optional<std::string> flag_value(std::string_view name,
                                      const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (without_dashes(arguments[i]) != name) continue;
    // Only the first occurrence counts, whether or not it has a value.
    if (i + 1 == arguments.size() || starts_with_dashes(arguments[i + 1])) return std::nullopt;
    // A single dash does not rule a value out, so "-x" is returned as it is. So is an empty
    // string, which config_arguments yields for doubled spaces.
    return arguments[i + 1];
  }
  return std::nullopt;
}

// Unknown arguments are ignored. Each source is parsed alone, so a flag ending one list cannot
// take the first item of the other as its value.
Args parse_source(const std::vector<std::string>& arguments) {
  Args args;
  args.skip_analytics = has_flag("skip-analytics", arguments);
  args.force_in_memory_analytics_queue = has_flag("force-in-memory-analytics-queue", arguments);
  args.open_new_client_instance =
      has_flag("open-deeplink-in-new-instance", arguments) || has_flag("multi-instance", arguments);
  args.always_trigger_updater = has_flag("always-trigger-updater", arguments);
  args.never_trigger_updater = has_flag("never-trigger-updater", arguments);
  args.use_updater_url = flag_value("use-updater-url", arguments);
  args.use_latest_json_url = flag_value("use-latest-json-url", arguments);
  args.use_bucket_url = flag_value("use-bucket-url", arguments);
  args.local_scene = has_flag("local-scene", arguments);
  args.bridge_only = has_flag("bridgeOnly", arguments);
  args.crash_report_attachment = flag_value("crash-report-with-attachment", arguments);
  // On unless the value is exactly "off": a missing flag or missing value gives nullopt, which
  // differs from "off", and so does "OFF".
  args.delta_updates = flag_value("delta-updates", arguments) != "off";
  return args;
}

// Flags are joined with "or", so neither source can switch off what the other switched on.
Args merge_args(const Args& process, const Args& config) {
  // Presence decides, not content: an empty string from the process still wins. A process flag
  // without a value parses to nullopt, so the config's value is used.
  const auto first = [](const std::optional<std::string>& preferred,
                        const std::optional<std::string>& fallback) {
    return preferred ? preferred : fallback;
  };
  Args merged;
  merged.skip_analytics = process.skip_analytics || config.skip_analytics;
  merged.force_in_memory_analytics_queue =
      process.force_in_memory_analytics_queue || config.force_in_memory_analytics_queue;
  merged.open_new_client_instance =
      process.open_new_client_instance || config.open_new_client_instance;
  merged.always_trigger_updater = process.always_trigger_updater || config.always_trigger_updater;
  merged.never_trigger_updater = process.never_trigger_updater || config.never_trigger_updater;
  merged.use_updater_url = first(process.use_updater_url, config.use_updater_url);
  merged.use_latest_json_url = first(process.use_latest_json_url, config.use_latest_json_url);
  merged.use_bucket_url = first(process.use_bucket_url, config.use_bucket_url);
  merged.local_scene = process.local_scene || config.local_scene;
  merged.bridge_only = process.bridge_only || config.bridge_only;
  merged.crash_report_attachment =
      first(process.crash_report_attachment, config.crash_report_attachment);
  // "off" in either source turns delta updates off.
  merged.delta_updates = process.delta_updates && config.delta_updates;
  return merged;
}

// Placeholders are filled by position, so a new field needs its name and its argument at the same
// place; two swapped booleans would still compile. Doubled braces print as single ones.
std::string debug_text(const Args& args) {
  return fmt::format(
      "Args {{\n"
      "    skip_analytics: {},\n"
      "    force_in_memory_analytics_queue: {},\n"
      "    open_new_client_instance: {},\n"
      "    always_trigger_updater: {},\n"
      "    never_trigger_updater: {},\n"
      "    use_updater_url: {},\n"
      "    use_latest_json_url: {},\n"
      "    use_bucket_url: {},\n"
      "    local_scene: {},\n"
      "    bridge_only: {},\n"
      "    crash_report_attachment: {},\n"
      "    delta_updates: {},\n"
      "}}",
      args.skip_analytics, args.force_in_memory_analytics_queue, args.open_new_client_instance,
      args.always_trigger_updater, args.never_trigger_updater, optional_text(args.use_updater_url),
      optional_text(args.use_latest_json_url), optional_text(args.use_bucket_url), args.local_scene,
      args.bridge_only, optional_text(args.crash_report_attachment), args.delta_updates);
}

// An empty list gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += quote_debug(items[i]);
  }
  text += ']';
  return text;
}

// An unreadable configuration does not stop this: config_arguments logs it and returns an empty
// list, leaving the process arguments to decide alone. The raw lists are logged before parsing, so
// ignored arguments can be seen too.
Args load_args() {
  const std::vector<std::string>& process = process_arguments();
  log::info(ENVIRONMENT_TARGET, "cmd args: {}", debug_list(process));
  const std::vector<std::string> config = config_arguments();
  log::info(ENVIRONMENT_TARGET, "config args: {}", debug_list(config));
  Args args = merge_args(parse_source(process), parse_source(config));
  log::info(ENVIRONMENT_TARGET, "parsed args: {}", debug_text(args));
  return args;
}

}  // namespace oak::core
