// A helper program of this installation, opened when this process starts and started later
// through that descriptor: whatever is renamed over the file or deleted meanwhile (an upgrade of
// the installation while a watchdog waits), the program that came with this process runs. The
// started child is waited for with a deadline through its pidfd, in one blocking call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "base/fd.h"

namespace oak::platform {

// How a started helper ended.
struct ChildExited {
  int status;  // its exit status, 0 to 255
};
struct ChildSignaled {
  int signal;
  bool core_dumped;
};
// Still running at the deadline; it has been killed with SIGKILL and reaped.
struct ChildTimedOut {};
using ChildEnd = std::variant<ChildExited, ChildSignaled, ChildTimedOut>;

// A started helper: its own child, reaped by `wait`. Dropping one that was not waited for kills
// and reaps it, so that no helper outlives its owner unseen.
class HelperChild {
 public:
  HelperChild(HelperChild&&) noexcept;
  HelperChild& operator=(HelperChild&&) noexcept;
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild();

  pid_t pid() const { return pid_; }

  // Blocks until the child ends or `deadline` has passed, in one poll on its pidfd (no timer
  // besides the poll's own timeout); at the deadline it is killed with SIGKILL. Reaps the child
  // in every case. Fails with the errno code of poll or waitid.
  std::expected<ChildEnd, int> wait(std::chrono::milliseconds deadline);

 private:
  friend class PinnedProgram;
  HelperChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void kill_and_reap();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

class PinnedProgram {
 public:
  // Where a started program finds the one descriptor passed to it besides its standard streams.
  static constexpr int PASSED_FD = 3;

  // Opens the executable at `path` (O_PATH, close-on-exec). Fails with the errno code (ENOENT
  // for a missing file, EACCES for one that is not executable).
  static std::expected<PinnedProgram, int> open(const std::string& path);

  const std::string& path() const { return path_; }

  // Starts the pinned program with argv = [path, arguments...], the current environment and
  // working directory, `input` as its standard input, this process's standard output and error,
  // and `passed` (unless it is -1) as descriptor PASSED_FD; no other descriptor of this process,
  // default signal dispositions and an empty signal mask. It is the first process the kernel's
  // OOM killer takes (oom_score_adj 1000). Fails with the errno code of the start (the exec's
  // included: the child reports it before it ends).
  std::expected<HelperChild, int> start(const std::vector<std::string>& arguments, int input,
                                        int passed = -1) const;

 private:
  PinnedProgram(std::string path, UniqueFd program)
      : path_(std::move(path)), program_(std::move(program)) {}
  std::string path_;
  UniqueFd program_;
};

}  // namespace oak::platform
