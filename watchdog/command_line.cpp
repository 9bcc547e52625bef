/*
 * Turns the argument list into WatchdogArgs by looking up each option on its own: option_value
 * finds the word after a name, parse_pid converts the pid, and a small table stores the other
 * four. The first failure ends the parse, so a caller gets either a complete struct or an error.
 */
#include "watchdog/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/utf8.h"

namespace oak::watchdog {
namespace {

Result<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty())
    return fail("--pid is not a number", {"cannot parse integer from empty string"});
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!all_digits) return fail("--pid is not a number", {"invalid digit found in string"});
  std::uint64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checking after each digit keeps the sum far from overflow: before a step it is at most
    // 4294967295, so the next is at most 42949672959. Leading zeros may therefore be of any
    // number.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return fail("--pid is not a number", {"number too large to fit in target type"});
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::string> option_value(const std::vector<std::string>& arguments, std::string_view name) {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  if (found == arguments.end()) return fail(fmt::format("{} is not provided", name));
  const auto value = std::next(found);
  // "-5" and "-" pass as values, and an empty word does too; "--" does not.
  if (value == arguments.end() || (value->size() >= 2 && value->starts_with("--"))) {
    return fail(fmt::format("{} has no value", name));
  }
  return *value;
}

Result<WatchdogArgs> parse_args(const std::vector<std::string>& arguments) {
  WatchdogArgs args;
  auto pid_text = option_value(arguments, "--pid");
  if (!pid_text) return fail(pid_text.error());
  auto pid = parse_pid(*pid_text);
  if (!pid) return fail(pid.error());
  args.pid = *pid;

  struct TextOption {
    std::string_view name;
    std::string* field;
    bool path;
  };
  // The order of the rows decides which missing option is reported first. The pointers lead into
  // `args`, which must stay in place until the loop is done.
  const TextOption text_options[] = {
      {"--wanderly-exe", &args.wanderly_exe, true},
      {"--session-id", &args.session_id, false},
      {"--wanderly-version", &args.wanderly_version, false},
      {"--launcher-exe", &args.launcher_exe, true},
  };
  for (const auto& [name, field, path] : text_options) {
    auto value = option_value(arguments, name);
    if (!value) return fail(value.error());
    *field = path ? std::move(*value) : to_utf8_lossy(*value);
  }
  return args;
}

}  // namespace oak::watchdog
