// The watch over the Wanderly process: make sure the pid still runs the expected executable,
// block until it ends, and describe how it ended. Runs on the main thread and blocks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/exit_status.h"
#include "platform/exit_watch.h"
#include "platform/signals.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {

// Binds the watch to the process `args.pid` names now, then makes sure that it is the Wanderly:
// a running process (not this watchdog, not a kernel thread) whose executable is
// `args.wanderly_exe` (compared after resolving links; where the paths still differ, the very
// file, by device and inode, which is logged at INFO), or, when its executable cannot be read,
// whose name is the expected file name in any ASCII letter case. A process that runs something
// else but may be a wrapper that the launcher started for the Wanderly (may_be_launchers_wrapper:
// `sh -c '... exec Wanderly'`, gamemoderun) is given up to WRAPPER_EXEC_WAIT to exec it, woken
// when the process leaves the program it runs and when it ends, never by a timer of its own; it
// is logged at INFO. Refuses a pid that runs something else. The returned watch follows
// that very process: if it ends from here on, its end is seen with its status, and a later
// process with the same id is never taken for it.
Result<platform::ExitWatch> attach_to_wanderly(const WatchdogArgs& args);

// How young a process must be to count as a wrapper that the launcher has just started, and how
// long such a process is given to exec the Wanderly.
inline constexpr std::chrono::seconds WRAPPER_START_WINDOW{5};
inline constexpr std::chrono::seconds WRAPPER_EXEC_WAIT{5};

// Whether the process of `entry`, started at `start` (on the clock of platform::boottime_now),
// may be a wrapper that the launcher started for the Wanderly: a running program whose
// executable can be read (not a kernel thread, not a zombie, not another user's), a child of
// `own_parent` (the launcher, which started this watchdog too; never init, which adopts any
// orphan), started no more than `window` before `now`.
bool may_be_launchers_wrapper(const platform::ProcessEntry& entry,
                              std::optional<std::chrono::nanoseconds> start,
                              std::uint32_t own_parent, std::chrono::nanoseconds now,
                              std::chrono::nanoseconds window);

// The watch ended by a termination signal of this process before the Wanderly ended.
struct WatchStopped {
  std::string signal_name;
};

// The process ended, and its exit status could not be read; `reason` says why, in the words of
// the log (it is never taken for a clean exit).
struct StatusUnavailable {
  std::string reason;
};

// Blocks, without a timeout and without using the processor, until the attached process ends,
// and describes the end; or until a termination signal arrives. A stray signal is logged at
// INFO through the process's StraySignalLog and the wait goes on; a wait interrupted by another
// signal is resumed. Fails with a text that says why when the end came without a readable exit
// status, and with the system's error when the wait itself failed. `pid` is the id the watch was
// attached to. `before_blocking`, when given, runs once just before the blocking call.
Result<std::variant<platform::ExitStatus, WatchStopped, StatusUnavailable>> wait_for_exit(
    platform::ExitWatch& watch, std::uint32_t pid,
    const std::function<void()>& before_blocking = {});

// The INFO line for a stray signal that the watchdog ignores, e.g. "Ignoring SIGUSR1 sent to
// the watchdog".
std::string ignored_signal_text(int signal);

// `count` in decimal with a comma between groups of three digits: "4,414".
std::string with_thousands(std::uint64_t count);

// The lines about the stray signals, at most one a second for each signal however many come, so
// that a storm of signals cannot grow the log without bound. The first of each signal is logged
// as it comes (ignored_signal_text); the ones after it are counted, and the count is logged
// ("Ignoring 4,414 more SIGUSR1 sent to the watchdog") with the first of them that comes a second
// or more after the signal's last line, and at the end (flush). No timer: a count waits for the
// next signal or the end. Used by one thread.
class StraySignalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // The line to log for `signal` arriving at `now`, if any.
  std::optional<std::string> seen(int signal, Clock::time_point now);
  // One line for each signal whose count has not been logged yet, in ascending signal order; the
  // counts are cleared.
  std::vector<std::string> flush();

 private:
  struct Tally {
    Clock::time_point last_line;
    std::uint64_t unlogged = 0;
  };
  std::map<int, Tally> tallies_;
};

// Takes the stray signals that are pending (they came while the watch was not waiting), then
// logs at INFO, target oak_watchdog, what the process's StraySignalLog still counts. Called at
// the end of a run.
void log_ignored_signals();

// The log line that tells which source of exit status this kernel offers.
std::string exit_status_source_text(platform::ExitStatusSource source,
                                    std::string_view kernel_release);

// Whether two paths name the same components: repeated separators, a trailing separator and
// "." components after the first do not count; letter case and ".." do.
bool same_path_components(std::string_view a, std::string_view b);

// The last component of `path`; none when it ends in ".." or has no normal component ("/").
std::optional<std::string_view> path_file_name(std::string_view path);

// Whether a process name reported by the system stands for the file name `expected`: the same
// length and equal when ASCII letters are folded to lower case. A name of exactly
// platform::PROCESS_NAME_LIMIT bytes may have been cut by the system, so it is compared with
// `expected` cut to that length.
bool process_name_matches(std::string_view name, std::string_view expected);

}  // namespace oak::watchdog
