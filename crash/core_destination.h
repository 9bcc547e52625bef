// Where the kernel hands this machine's cores, from the text of core_pattern alone: a file, a
// program that a pipe feeds, a socket, or nowhere. The crash frames helper builds its search on
// it and `oak_watchdog --check` reports it; both link this module, which needs nothing beyond
// the standard library, so that the watchdog maps no decompressor or unwinder for it.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oak::crash {

// The folder systemd-coredump stores to (its StateDirectory).
inline constexpr std::string_view COREDUMP_STORE_DIRECTORY = "/var/lib/systemd/coredump";

// What the program of a pipe pattern ("|/lib/systemd/systemd-coredump %P ...") is, judged by its
// file name.
enum class PipeHandler { SystemdCoredump, Apport, Other };
PipeHandler pipe_handler(std::string_view program);

// The Storage= setting of coredump.conf: "external" keeps files in the store, "journal" only
// in the journal, "none" nowhere.
enum class CoredumpStorage { External, Journal, None };
std::string_view storage_text(CoredumpStorage storage);

// The setting after reading `texts`, the configuration files in the order systemd applies them
// (later ones win); "external" when none sets it. Only the [Coredump] section counts.
CoredumpStorage parse_coredump_storage(const std::vector<std::string>& texts);

// Reads /etc/systemd/coredump.conf and the drop-ins of the coredump.conf.d folders under /etc,
// /run, /usr/local/lib and /usr/lib (regular files only, no link followed, at most 64 KiB each)
// and returns the storage setting. A file that cannot be read counts as not there.
CoredumpStorage read_coredump_storage();

// The core goes to a file: `pattern` is a path with specifiers (%p, %e, ...), relative to the
// crashing process's working directory unless it starts with '/'.
struct CoreFilePattern {
  std::string pattern;
  // core_uses_pid appends ".<pid>" to the name, since the pattern has no %p.
  bool pid_appended = false;
  friend bool operator==(const CoreFilePattern&, const CoreFilePattern&) = default;
};
// The core is handed to a program's standard input ("|/path args").
struct CorePipe {
  std::string program;
  friend bool operator==(const CorePipe&, const CorePipe&) = default;
};
// The core is sent to a listening socket ("@/path").
struct CoreSocket {
  std::string socket;
  friend bool operator==(const CoreSocket&, const CoreSocket&) = default;
};
// The pattern names no place that can be searched; `reason` is one line saying why.
struct CoreNowhere {
  std::string reason;
  friend bool operator==(const CoreNowhere&, const CoreNowhere&) = default;
};
using CoreDestination = std::variant<CoreFilePattern, CorePipe, CoreSocket, CoreNowhere>;

// `pattern` is the content of /proc/sys/kernel/core_pattern (one trailing newline is ignored),
// `uses_pid` that of core_uses_pid. An empty pattern writes no core, unless core_uses_pid makes
// the name ".<pid>".
CoreDestination core_destination(std::string_view pattern, bool uses_pid);

}  // namespace oak::crash
