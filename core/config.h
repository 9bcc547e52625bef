// config.json in the data directory: the launcher's settings, shared with the launcher. The
// core library reads three keys and writes one. All calls come from one thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::core {

inline constexpr std::string_view CONFIG_TARGET = "oak_launcher_core::config";

// The configuration as a map ordered by key, keys compared byte by byte.
using ConfigMap = std::map<std::string, nlohmann::json>;

struct ParsedConfig {
  ConfigMap map;
  // The first integer, as written in the file, that the map holds only as a double because it
  // does not fit 64 bits; empty when there is none.
  std::string inexact_number;
};

// The text of config.json read as read_config reads it (the errors below with
// "Failed to parse JSON").
Result<ParsedConfig> parse_config(std::string_view text);

// Reads config.json. A file whose status cannot be obtained gives an empty map. Fails with
// "Failed to read config.json" (cause: the operating-system or decoding error) or
// "Failed to parse JSON" (cause: the parser's message with line and column; also for a value
// that is not an object, for nesting deeper than 512 levels and for a NUL byte after the
// object). A duplicate key keeps its last value. Never logs, never throws.
Result<ConfigMap> read_config();

// The file's name in the data directory, and the key of the launcher's crash dialog switch.
inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
inline constexpr std::string_view DIALOG_DISABLED_KEY = "crash-report-dialog-disabled";

// True only when DIALOG_DISABLED_KEY holds the JSON value true in `config`.
bool crash_report_dialog_disabled(const ConfigMap& config);

// The same for config.json as read_config reads it. Never fails; an unreadable configuration is
// logged and gives false.
bool crash_report_dialog_disabled();

// The string under "analytics-user-id". When the key is missing a new version 4 UUID is
// generated, stored under it and the file rewritten; a failed rewrite is returned as its
// operating-system error and leaves the old file as it was. The rewrite replaces the file as a
// whole (a temporary file in the same folder, renamed over it), keeps an existing file's
// permission bits, and, when config.json is a symbolic link, replaces the file the link names.
// A file holding an integer that does not fit 64 bits is not rewritten, since the integer would
// come back as a rounded floating-point number: the new id is returned (and logged as a warning)
// for this run only.
Result<std::string> analytics_user_id();

// analytics_user_id, or "none" (logged) on any error.
std::string analytics_user_id_or_fallback();

// "cmd-arguments" split at every single space; empty on any problem (an unreadable
// configuration is logged).
std::vector<std::string> config_arguments();

// The file text written for `config`: two-space indentation, keys in order, UTF-8 unescaped,
// no final line break.
std::string config_text(const ConfigMap& config);

}  // namespace oak::core
