// What the watchdog, outside the Wanderly, can add to a crash that the Wanderly itself cannot:
// how long it ran, and whether the kernel's out-of-memory killer ended it (a SIGKILL that no
// handler inside the process ever sees). Everything is read while the Wanderly runs; after the
// end, one clock reading and one read of a file kept open answer, so the wait costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fd.h"
#include "crash/crash_record.h"
#include "platform/exit_status.h"

namespace oak::watchdog {

using crash::CrashContext;

// The context from its readings: `started` and `woke` on the boot-time clock, the cgroup's
// OOM-kill count before and after, and whether the Wanderly died of SIGKILL. It was the OOM
// killer when it died of SIGKILL and the count went up meanwhile.
CrashContext crash_context(std::optional<std::chrono::nanoseconds> started,
                           std::chrono::nanoseconds woke, std::optional<std::uint64_t> count_before,
                           std::optional<std::uint64_t> count_after, bool killed_by_sigkill);

// A run time in words: "2 h 14 min 3 s", "5 min 0 s", "1.5 s".
std::string run_time_text(std::chrono::milliseconds run);

// The INFO line that follows the crash line, e.g. "Wanderly pid 42 ran for 2 h 14 min 3 s; the
// kernel's out-of-memory killer ended it".
std::string context_text(std::uint32_t pid, const CrashContext& context);

// The readings taken at attach time, through the attached process's /proc folder.
class CrashContextProbe {
 public:
  // `proc_folder` is the watch's (ExitWatch::proc_folder); -1 gives a probe that knows nothing.
  static CrashContextProbe at_attach(int proc_folder);

  // The context of an end that the watch woke to at `woke` (boot-time clock), as `exit`.
  CrashContext at_end(std::chrono::nanoseconds woke, const platform::ExitStatus& exit) const;

  // When the Wanderly started, on the boot-time clock; absent when it could not be read.
  std::optional<std::chrono::nanoseconds> started() const { return started_; }

 private:
  std::optional<std::chrono::nanoseconds> started_;
  UniqueFd counter_;
  std::optional<std::uint64_t> count_before_;
};

}  // namespace oak::watchdog
