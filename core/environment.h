// The launch options shared by the launcher and every program of the core library. They come
// from the process arguments and from the "cmd-arguments" configuration string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::core {

inline constexpr std::string_view ENVIRONMENT_TARGET = "oak_launcher_core::environment";

struct Args {
  bool skip_analytics = false;
  bool force_in_memory_analytics_queue = false;
  bool open_new_client_instance = false;
  bool always_trigger_updater = false;
  bool never_trigger_updater = false;
  std::optional<std::string> use_updater_url;
  std::optional<std::string> use_latest_json_url;
  std::optional<std::string> use_bucket_url;
  bool local_scene = false;
  bool bridge_only = false;
  std::optional<std::string> crash_report_attachment;
  bool delta_updates = true;

  friend bool operator==(const Args&, const Args&) = default;
};

// Whether `arguments` hold the flag `name`: an argument that begins with "--" and equals `name`
// once every leading "--" pair is removed.
bool has_flag(std::string_view name, const std::vector<std::string>& arguments);

// The argument after the first one that equals `name` once every leading "--" pair is removed
// (dashes not required); absent when there is none, it is last, or the next one begins "--".
std::optional<std::string> flag_value(std::string_view name,
                                      const std::vector<std::string>& arguments);

// One source's options.
Args parse_source(const std::vector<std::string>& arguments);

// Process options first, configuration options second: flags or-ed, values from the process
// when present, delta updates only when both sources leave them on.
Args merge_args(const Args& process, const Args& config);

// The multi-line "Args { ... }" layout used in the "parsed args: {}" line: one line per field,
// indented by four spaces, "name: value,"; absent options None, present ones Some("...") quoted
// with quote_debug (base/debug_text.h).
std::string debug_text(const Args& args);

// A list written as ["a", "b"], each element quoted with quote_debug.
std::string debug_list(const std::vector<std::string>& items);

// Reads the process arguments and config_arguments() anew, logs "cmd args: {}",
// "config args: {}" and "parsed args: {}", and returns the merged record. Never fails.
Args load_args();

}  // namespace oak::core
