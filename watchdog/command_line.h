// The watchdog's command line: five options, each the first occurrence of its name followed by
// its value. Everything else on the line is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crash/log_target.h"

namespace oak::watchdog {

inline constexpr std::string_view TARGET = crash::LOG_TARGET;

// The parsed command line, owned by the run for its whole duration. Values are used exactly
// as given: no trimming, no normalisation; a relative path stays relative. The two paths keep
// their bytes, valid UTF-8 or not, so that they name the files they name (convert them with
// to_utf8_lossy to show them); the session id and the version are text, with each invalid
// UTF-8 sequence replaced by U+FFFD, since they go into JSON as they are.
struct WatchdogArgs {
  std::uint32_t pid = 0;
  std::string wanderly_exe;
  std::string session_id;
  std::string wanderly_version;
  std::string launcher_exe;

  friend bool operator==(const WatchdogArgs&, const WatchdogArgs&) = default;
};

// The element after the first one equal to `name` (the program path included in the search).
// Fails with "{} is not provided" when there is no such element and with "{} has no value"
// when it is last or followed by a word of two or more characters that begins with "--".
Result<std::string> option_value(const std::vector<std::string>& arguments, std::string_view name);

// Reads --pid, --wanderly-exe, --session-id, --wanderly-version and --launcher-exe in this
// order; the first failure ends it. A pid is an optional "+" and decimal digits within 32 bits.
Result<WatchdogArgs> parse_args(const std::vector<std::string>& arguments);

}  // namespace oak::watchdog
