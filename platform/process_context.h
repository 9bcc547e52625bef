// What the watchdog can tell about the end of a process beyond its wait status: how long it ran
// and whether the kernel's out-of-memory killer ended it. Everything is opened and read while
// the process still runs; after its end one clock reading and one read of a file that was kept
// open answer, so the wait itself costs nothing (no polling, no timer). All functions may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/fd.h"

namespace oak::platform {

// The time since boot on the clock that goes on during suspend (CLOCK_BOOTTIME), the clock of
// process start times. The one clock seam of run-time measurements.
std::chrono::nanoseconds boottime_now();

// When the process whose /proc folder is `folder` (open_proc_folder) started, on the clock of
// boottime_now. The kernel keeps it in clock ticks (usually 10 ms) and cuts it to a whole tick,
// so it is at most one tick early, never late. Absent when the process has been reaped (read
// it while the process runs) or its stat file does not hold the time.
std::optional<std::chrono::nanoseconds> process_start_time(int folder);

// Opens the file that counts the OOM kills of the memory cgroup of the process whose /proc
// folder is `folder`: memory.events (cgroup v2) or memory.oom_control (cgroup v1), found through
// the process's cgroup file and this process's mount table. Read-only and close-on-exec; the
// caller owns the descriptor. It answers read_oom_kill_count after the process is gone, for as
// long as the cgroup exists. Fails with the errno code of what was missing: the process's cgroup
// file unreadable (ESRCH once the process has been reaped), ENOENT when no mount of its memory
// cgroup is here, or the open's own (ENOENT when the cgroup has no counter: no memory controller
// in it, the root cgroup of v2).
std::expected<UniqueFd, int> open_oom_kill_counter(int folder);

// The count of the "oom_kill" line of a counter file opened by open_oom_kill_counter, read anew
// from the start with one pread. The kernel counts each process its OOM killer ends in the
// cgroup (cgroup v2 also those in the cgroups below it), whether the cgroup's limit or the whole
// machine ran out of memory. Absent when the read fails (the cgroup has been removed since) or
// the line is missing (cgroup v1 before Linux 4.13).
std::optional<std::uint64_t> read_oom_kill_count(int counter);

}  // namespace oak::platform
