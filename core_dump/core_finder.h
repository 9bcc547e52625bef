// Finding a crashed process's core on disk, and refusing every file that is not surely its core:
// a link, anything but a regular file, another user's file, a file older than the process (less
// a second, for the clocks' coarseness), a file that is no ELF core or the core of another pid.
// Runs in the crash frames helper, after the end, with the facts the watchdog gathered while the
// process ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "core_dump/core_pattern.h"
#include "crash/frames_protocol.h"

namespace oak::core_dump {

// How many entries of the core's folder are read, at most, where the name has wildcards, and how
// many matching names are looked at.
inline constexpr std::size_t MAX_FOLDER_ENTRIES = 4096;
inline constexpr std::size_t MAX_CANDIDATES = 16;
// The most bytes a compressed stored core is unpacked to (in memory) before it is given up.
inline constexpr std::uint64_t MAX_UNPACKED_CORE = std::uint64_t{1} << 30;

struct FoundCore {
  std::string path;  // absolute
  UniqueFd file;     // open for reading, at the start; for a compressed core, the unpacked bytes
};

using Clock = std::chrono::steady_clock;

// The core of `process`, or one line saying why there is none: no core bit, where a pipe or a
// socket took it, that the pattern names no searchable place, that none was found, or which
// candidate was refused and why. `pattern` and `uses_pid` are the contents of core_pattern and
// core_uses_pid, read after the end; `hostname` is this machine's. Where the pattern pipes the
// core to systemd-coredump, its store is watched until `store_deadline` for the core to appear
// under its final name, and the core is unpacked until `unpack_deadline`; apport is named as
// such.
std::expected<FoundCore, std::string> find_core(const FramesRequest& process,
                                                std::string_view pattern, bool uses_pid,
                                                std::string_view hostname,
                                                Clock::time_point store_deadline,
                                                Clock::time_point unpack_deadline);

}  // namespace oak::core_dump
