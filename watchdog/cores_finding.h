// The `cores` finding of `oak_watchdog --check`: where this machine's cores go, so that support
// knows whether a crash can carry its frames. Built from values the check reads (core_pattern,
// core_uses_pid, this process's core limit, systemd-coredump's storage setting), without any
// reading of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crash/check_line.h"
#include "crash/core_destination.h"

namespace oak::watchdog {

inline constexpr std::string_view CORES_SUBJECT = "cores";

struct CoresFacts {
  // The content of /proc/sys/kernel/core_pattern, or the errno of its read.
  std::expected<std::string, int> pattern;
  // core_uses_pid is not 0.
  bool uses_pid = false;
  // This process's RLIMIT_CORE, soft and hard, in bytes; none for unlimited. The game inherits
  // the launcher's, as this check inherits its caller's.
  std::optional<std::uint64_t> soft_core_limit;
  std::optional<std::uint64_t> hard_core_limit;
  // The kernel writes no core file under a limit of less than a page.
  std::uint64_t page_size = 4096;
  // The errno of faccessat(W_OK | X_OK) on checked_folder(pattern), where it failed.
  std::optional<int> folder_error;
  // coredump.conf's Storage=, which matters where the pattern pipes to systemd-coredump.
  crash::CoredumpStorage storage = crash::CoredumpStorage::External;
};

struct CoresFinding {
  crash::Mark mark = crash::Mark::Ok;
  std::string text;
};

// The folder of a file pattern that this check can test for the player: absolute, without a
// specifier. None for any other pattern (a relative folder is the game's working directory's,
// and a specifier's value is the crashed process's).
std::optional<std::string> checked_folder(std::string_view pattern);

// Ok where a core file is kept that the crash frames helper can read; a warn where none is
// (the core limit is below a page, the folder cannot be written, systemd-coredump keeps none,
// apport, another program or a socket takes it, or the pattern names no place), saying what support
// or the launcher can do.
CoresFinding cores_finding(const CoresFacts& facts);

}  // namespace oak::watchdog
