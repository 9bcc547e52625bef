// Blocks until one process, not necessarily a child of this one, ends, and reports its wait
// status. The wait is one blocking kernel call with no timeout: no polling, no timer, no
// processor time while the process lives. The termination signals of this process come into the
// same wait, so that a watch that is told to stop can say so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/fd.h"
#include "platform/process_table.h"
#include "platform/signals.h"

namespace oak::platform {

// The process ended; `wait_status` is the status word that wait(2) would report.
struct WaitStatus {
  int wait_status;
};
// The process ended, but its wait status could be read from none of the system's sources.
struct ExitStatusUnavailable {
  enum class Reason {
    // Its parent reaped it before the status was read, and this kernel keeps no status for a
    // process once it has been reaped (see ExitStatusSource::ZombieOnly).
    ReapedByParent,
    // The kernel hides its status from this process (another user's process).
    NotPermitted,
    // No source answered within the bound after the end.
    NoAnswer,
    // The main thread ended before the rest of the process, and the kernel shows only that
    // thread's own status in the process-table entry (see ExitStatusSource::ZombieOnly), not the
    // status of the process's end.
    MainThreadEndedFirst,
  };
  Reason reason;
};
// One of the termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT; see take_over_signals) arrived
// while the process still ran; the watch is given up.
struct TerminationSignal {
  int number;
};

// What a wait can end with besides an error: the end of the process with its status, its end
// without one, or a termination signal of this process.
using ExitEvent = std::variant<WaitStatus, ExitStatusUnavailable, TerminationSignal>;

// Where this kernel keeps the wait status of a process that is not a child of this one.
enum class ExitStatusSource {
  // In the process descriptor, also after the parent has reaped the process (Linux 6.15), and
  // in the zombie's process-table entry before that.
  DescriptorAndZombie,
  // Only in the zombie's process-table entry: lost as soon as the parent reaps the process.
  ZombieOnly,
  // The kernel knows the pidfd request that reports exit information, but its release does not
  // say whether it keeps the status there. The watch asks the descriptor and prepares the
  // zombie's entry as for ZombieOnly.
  Undetermined,
};

// Asks the kernel once which source it offers (later calls return the first answer). Starts no
// process and no thread: it asks about this very process, and the answer does not depend on what
// other processes do or on any limit on their number.
ExitStatusSource exit_status_source();

// The kernel's release name, for example "6.1.0-18-amd64".
std::string kernel_release();

class ExitWatch {
 public:
  // Binds a watch to the process that holds `pid` at this moment. From here on the watch follows
  // that process, not the number: its end is seen even if it has already been reaped when the
  // wait starts, and a later process with the same number is never taken for it. Fails with the
  // call that failed and its errno (Error::os_error): ESRCH from pidfd_open when no process has
  // that id; a process whose /proc folder cannot be opened (but is there) or whose pidfd cannot
  // be asked is an error too, never taken for one that has ended.
  static Result<ExitWatch> attach(pid_t pid);

  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // The process-table entry of the attached process, read so that it describes that process and
  // never a later holder of its id. Absent when the attached process has been reaped since
  // attach; an error when it could not be read (read_process_entry).
  Result<std::optional<ProcessEntry>> entry() const;

  // The /proc folder of the attached process, for further reads that must describe that process
  // and never a later holder of its id (they fail once it has been reaped); -1 when it was
  // reaped before the folder could be opened. Owned by the watch.
  int proc_folder() const { return folder_.get(); }

  // What ended a wait_for_program_change.
  enum class ProgramWait { Left, Ended, TimedOut };

  // Blocks until the attached process no longer runs the program at `executable` (the path it
  // was last seen to run), until it ends, or until `until` has come, in one poll whose timeout is
  // the time left. An exec, like the end, lets go of the old program's file, which inotify reports
  // as its close once the exec has replaced the program (Left); a close of the same file by
  // another process that runs it wakes the wait too, so Left means "look again". Where the file
  // cannot be watched, only the end and the time are waited for. A poll interrupted by a handled
  // signal is resumed. Fails with poll's error, or for a watch that was moved from.
  Result<ProgramWait> wait_for_program_change(const std::string& executable,
                                              std::chrono::steady_clock::time_point until) const;

  // Blocks until the attached process ends, in one call, and reads its status; or until a
  // blocked termination signal arrives (TerminationSignal, the signal taken). When both have
  // happened the end wins and the signal stays pending. A blocked stray signal (see
  // take_over_signals) is taken, handed to `on_stray_signal` when given, and the wait goes on;
  // one that comes with the end stays pending. A wait interrupted by a handled signal
  // is resumed, and so is one woken by anything that is neither. Fails with the call that failed
  // and its errno, or in words of its own (a watch that was moved from, a descriptor in error).
  // Every descriptor it opens is close-on-exec. `before_blocking`, when given, runs once with
  // everything prepared, just before the blocking call.
  Result<ExitEvent> wait(const std::function<void()>& before_blocking = {},
                         const std::function<void(int)>& on_stray_signal = {});

 private:
  ExitWatch() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  // The /proc folder of the attached process, opened while it was known to be unreaped; absent
  // when the process was reaped before the folder could be opened.
  UniqueFd folder_;
};

}  // namespace oak::platform
