#include "core/config.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "base/fd.h"
#include "base/file.h"
#include "base/json_document.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/installs.h"

namespace oak::core {
namespace {

using nlohmann::json;

constexpr std::string_view USER_ID_KEY = "analytics-user-id";
constexpr std::string_view ARGUMENTS_KEY = "cmd-arguments";
constexpr std::string_view READ_FAILED = "Failed to read config.json";
constexpr std::string_view PARSE_FAILED = "Failed to parse JSON";

// Objects and arrays nested deeper than this are refused: writing a value back recurses once per
// level, and a hostile or broken file must not be able to exhaust the stack.
constexpr std::size_t MAX_NESTING = 512;
// Far beyond any real settings file; a larger config.json is a read error, not a read.
constexpr std::size_t MAX_CONFIG_SIZE = 1 << 20;
// Symbolic links followed before a rewrite gives up with ELOOP, as the kernel does.
constexpr int MAX_LINK_HOPS = 40;

Result<std::string> config_path() {
  auto folder = app_directory();
  if (!folder) return fail(folder.error());
  return join_path(*folder, CONFIG_FILE_NAME);
}

// "line L, column C" of the byte at `offset`, both counted from 1, columns in bytes as the
// parser counts them.
std::string position_text(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  std::size_t line = 1;
  for (char c : before) line += c == '\n' ? 1 : 0;
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// The opening bracket that goes deeper than MAX_NESTING, ignoring brackets inside strings.
std::optional<std::size_t> offset_beyond_nesting(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > MAX_NESTING) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// The parser's message without the library's "[json.exception.<kind>.<id>] " prefix.
std::string without_exception_prefix(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (const std::size_t end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return std::string(message);
}

Result<ParsedConfig> parse_text(std::string_view text) {
  // The library would skip a byte order mark silently; a configuration file holds a JSON value
  // with nothing but whitespace around it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(std::string(PARSE_FAILED),
                {"parse error at line 1, column 1: unexpected byte order mark"});
  }
  JsonDocumentBuilder builder(MAX_NESTING);
  try {
    if (!builder.parse(text)) {
      if (builder.too_deep()) {
        const std::size_t offset = offset_beyond_nesting(text).value_or(0);
        return fail(std::string(PARSE_FAILED),
                    {fmt::format("nesting deeper than {} levels at {}", MAX_NESTING,
                                 position_text(text, offset))});
      }
      const JsonParseFailure& failure = *builder.failure();
      std::string error = without_exception_prefix(failure.what);
      // Syntax errors name their line and column already; the others (a number too large for a
      // double) get the position added.
      if (!failure.names_position) {
        error += " at " + position_text(text, failure.offset > 0 ? failure.offset - 1 : 0);
      }
      return fail(std::string(PARSE_FAILED), {std::move(error)});
    }
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string(PARSE_FAILED), {without_exception_prefix(error.what())});
  }
  // The parser takes a NUL byte for the end of the input, so text after one would be ignored.
  // Inside a value it is an error already; after the value it is trailing text like any other.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(std::string(PARSE_FAILED),
                {fmt::format("parse error at {}: syntax error while parsing value - unexpected "
                             "NUL byte; expected end of input",
                             position_text(text, nul))});
  }
  json& root = builder.root();
  if (!root.is_object()) {
    const std::size_t start = text.find_first_not_of(" \t\n\r");
    return fail(std::string(PARSE_FAILED),
                {"invalid type: expected a JSON object at " + position_text(text, start)});
  }
  ParsedConfig config;
  config.inexact_number = builder.inexact_integer();
  for (auto& [key, value] : root.get_ref<json::object_t&>()) {
    config.map.emplace(key, std::move(value));
  }
  return config;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The target of the symbolic link at `path`, or nothing when `path` is not a link or does not
// exist.
Result<std::optional<std::string>> read_link(const std::string& path) {
  auto target = read_link_at(AT_FDCWD, path.c_str());
  if (target) return std::optional<std::string>(std::move(*target));
  if (target.error() == EINVAL || target.error() == ENOENT) return std::optional<std::string>();
  return fail(Error::from_errno(target.error()));
}

// The file that `path` finally names. A configuration file kept elsewhere through a symbolic
// link is rewritten where it lies, and the link stays; this also works when the link's target
// does not exist yet.
Result<std::string> resolve_links(std::string path) {
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    auto target = read_link(path);
    if (!target) return fail(target.error());
    if (!*target) return path;
    path = (*target)->starts_with('/') ? std::move(**target)
                                       : folder_of(path) + "/" + std::move(**target);
  }
  return fail(Error::from_errno(ELOOP));
}

Result<void> write_config(const ConfigMap& config) {
  auto path = config_path();
  if (!path) return fail(path.error());
  auto target = resolve_links(*path);
  if (!target) return fail(target.error());
  return replace_file(*target, config_text(config));
}

Result<ParsedConfig> read_parsed_config() {
  auto located = config_path();
  if (!located) return fail(located.error());
  const std::string& path = *located;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return ParsedConfig{};
  // Another program may have put a FIFO, a device or a huge file there: none of them holds or
  // floods this read.
  auto text = read_regular_file(path, MAX_CONFIG_SIZE);
  if (!text) return fail(std::move(text.error()).wrap(std::string(READ_FAILED)));
  if (const auto fault = find_utf8_fault(*text)) {
    return fail(std::string(READ_FAILED),
                {fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                             fault->valid_up_to)});
  }
  return parse_text(*text);
}

}  // namespace

Result<ParsedConfig> parse_config(std::string_view text) { return parse_text(text); }

Result<ConfigMap> read_config() {
  auto config = read_parsed_config();
  if (!config) return fail(std::move(config.error()));
  return std::move(config->map);
}

bool crash_report_dialog_disabled() {
  auto config = read_config();
  if (!config) {
    log::error(CONFIG_TARGET, "Cannot read config, crash report dialog stays enabled: {}",
               config.error().full_form());
    return false;
  }
  return crash_report_dialog_disabled(*config);
}

bool crash_report_dialog_disabled(const ConfigMap& config) {
  const auto entry = config.find(std::string(DIALOG_DISABLED_KEY));
  return entry != config.end() && entry->second.is_boolean() && entry->second.get<bool>();
}

Result<std::string> analytics_user_id() {
  auto parsed = read_parsed_config();
  if (!parsed) return fail(std::move(parsed.error()));
  ConfigMap& config = parsed->map;
  const std::string key(USER_ID_KEY);
  if (const auto entry = config.find(key); entry != config.end()) {
    if (entry->second.is_string()) return entry->second.get<std::string>();
    return fail(fmt::format("Value under key {} is in a wrong format", key));
  }
  auto id = random_uuid();
  if (!id) return id;
  // The launcher's values must come back as they were; a number that would come back changed
  // keeps the whole file as it is, at the price of a new id on every run.
  if (!parsed->inexact_number.empty()) {
    log::warn(CONFIG_TARGET,
              "config.json holds the number {} that cannot be written back exactly; the file is "
              "left as it is and the new user id {} is used for this run only",
              parsed->inexact_number, *id);
    return id;
  }
  config.emplace(key, *id);
  if (auto written = write_config(config); !written) return fail(std::move(written.error()));
  return id;
}

std::string analytics_user_id_or_fallback() {
  auto id = analytics_user_id();
  if (id) return std::move(*id);
  log::error(CONFIG_TARGET, "Cannot get user id from config, fallback is used: {}",
             id.error().full_form());
  return "none";
}

std::vector<std::string> config_arguments() {
  auto config = read_config();
  if (!config) {
    log::error(CONFIG_TARGET, "Error on reading config content: {}", config.error().short_form());
    return {};
  }
  const auto entry = config->find(std::string(ARGUMENTS_KEY));
  if (entry == config->end() || !entry->second.is_string()) return {};
  const auto& line = entry->second.get_ref<const std::string&>();
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    arguments.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return arguments;
    start = space + 1;
  }
}

std::string config_text(const ConfigMap& config) {
  // The library's two-space layout is the file's layout: "{}" and "[]" for empty values, ": "
  // after keys, no final line break. Keys of nested objects are kept in byte order as well.
  // Invalid UTF-8 cannot come from a parsed file; should a caller pass some, it is replaced
  // rather than thrown.
  json object = json::object();
  for (const auto& [key, value] : config) object[key] = value;
  return object.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace oak::core
