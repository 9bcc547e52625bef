// A helper program of this installation, opened when this process starts and started later
// through that descriptor: whatever is renamed over the file or deleted meanwhile (an upgrade of
// the installation while a watchdog waits), the program that came with this process runs. The
// started child is waited for with a deadline through its pidfd, in one blocking call, and what
// follows the deadline is bounded too: a child that SIGKILL does not end within KILL_GRACE is
// left behind rather than waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "platform/exit_status.h"

namespace oak::platform {

// How a started helper ended: by itself or by a signal (ExitStatus), or at the deadline.
// Still running at the deadline; it has been killed with SIGKILL and reaped.
struct ChildTimedOut {};
// Still running at the deadline, and not ended within KILL_GRACE of its SIGKILL (a process in
// uninterruptible sleep, such as a flush to a stalled disk, ends only when the sleep does). Not
// reaped: once this process has ended, whoever adopts it reaps it.
struct ChildLeftBehind {};
using ChildEnd = std::variant<ExitStatus, ChildTimedOut, ChildLeftBehind>;

// How long a killed helper is given to end before it is left behind.
inline constexpr std::chrono::milliseconds KILL_GRACE{500};

// A started helper: its own child, reaped by `wait`. Dropping one that was not waited for kills
// it and reaps it if it ends within KILL_GRACE, so that no helper outlives its owner unseen.
class HelperChild {
 public:
  HelperChild(HelperChild&&) noexcept;
  HelperChild& operator=(HelperChild&&) noexcept;
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild();

  // Blocks until the child ends or `deadline` has passed, in one poll on its pidfd (no timer
  // besides the poll's own timeout); at the deadline it is killed with SIGKILL and given
  // KILL_GRACE to end. Returns by `deadline` plus KILL_GRACE at the latest, whatever the child
  // does. Reaps the child unless it is left behind. Fails with the errno code of poll or waitid.
  std::expected<ChildEnd, int> wait(std::chrono::steady_clock::time_point deadline);

 private:
  friend class PinnedProgram;
  HelperChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Kills the child and reaps it if it ends within KILL_GRACE; false when it is left behind.
  bool kill_and_reap();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

class PinnedProgram {
 public:
  // Where a started program finds the descriptors passed to it besides its standard streams:
  // the first on PASSED_FD, the next on PASSED_FD + 1, and so on, at most MAX_PASSED.
  static constexpr int PASSED_FD = 3;
  static constexpr std::size_t MAX_PASSED = 4;

  // Opens the executable at `path` (O_PATH, close-on-exec). Fails with the errno code (ENOENT
  // for a missing file, EACCES for one that is not executable).
  static std::expected<PinnedProgram, int> open(const std::string& path);

  // Starts the pinned program with argv = [path, arguments...], the current environment and
  // working directory, `input` as its standard input, this process's standard output and error,
  // and `passed` from descriptor PASSED_FD on, in order; no other descriptor of this process,
  // default signal dispositions and an empty signal mask. It is the first process the kernel's
  // OOM killer takes (oom_score_adj 1000). Started by start_child, which retries a start refused
  // for lack of room, here within START_RETRY_TIME and never past `deadline`. Fails with the
  // errno code of the start (the exec's included: the child reports it before it ends). The child's
  // report of its exec is waited for until `deadline` at most; a child that has not reached its
  // exec by then is returned as started, for `wait` to end at that same deadline.
  std::expected<HelperChild, int> start(const std::vector<std::string>& arguments, int input,
                                        std::span<const int> passed,
                                        std::chrono::steady_clock::time_point deadline) const;

 private:
  PinnedProgram(std::string path, UniqueFd program)
      : path_(std::move(path)), program_(std::move(program)) {}
  std::string path_;
  UniqueFd program_;
};

}  // namespace oak::platform
