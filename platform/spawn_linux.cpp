// Every child is started with fork and exec (execveat on a descriptor, or execve on a path).
// The child does only async-signal-safe work between the two, and tells an exec failure back
// through a close-on-exec pipe, so that "cannot be started" is known before anything waits for
// the child.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/fd.h"
#include "platform/spawn.h"

extern char** environ;

namespace oak::platform {
namespace {

// Marks every descriptor from `first` on close-on-exec. CLOSE_RANGE_CLOEXEC needs Linux 5.11
// (close_range itself 5.9); without it (ENOSYS, EINVAL, or EPERM from a container's system call
// filter that predates it), the list in /proc/self/fd is walked, or, without /proc, every number
// below the descriptor limit is tried. Only async-signal-safe calls: this runs between fork and
// exec.
bool mark_close_on_exec_from(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return true;
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    // Setting a descriptor flag changes no entry of the list while it is read.
    alignas(dirent64) char buffer[4096];
    ssize_t count;
    while ((count = ::getdents64(folder, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < count;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        unsigned fd = 0;
        const char* digit = entry->d_name;
        if (*digit < '0' || *digit > '9') continue;  // "." and ".."
        for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
        if (fd >= first) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(folder);
    if (count == 0) return true;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t end = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
  for (rlim_t fd = first; fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

[[noreturn]] void child_fails(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Puts /dev/null on `target`.
void null_on(int target, int report) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) child_fails(report, errno);
  if (::dup2(null, target) != target) child_fails(report, errno);
  ::close(null);
}

// In the forked child: default dispositions and an empty mask (this process ignores SIGPIPE and
// SIGXFSZ and blocks signals of its own), the standard streams, the passed descriptors from 3 up,
// every other descriptor above 2 closed by the exec.
[[noreturn]] void exec_child(const ChildStart& start, int report) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int program = start.program_fd;
  if (start.input >= 0) {
    if (start.input != 0 && ::dup2(start.input, 0) < 0) child_fails(report, errno);
  } else {
    null_on(0, report);
  }
  if (!start.inherit_output) {
    null_on(1, report);
    null_on(2, report);
  }
  constexpr int PASSED_FD = 3;
  const int first_free = PASSED_FD + static_cast<int>(start.passed.size());
  if (!start.passed.empty()) {
    // Any of the descriptors still needed may sit where a passed one goes: each is copied above
    // the passed range first (close-on-exec, like everything there), then the passed ones are
    // put in place from their copies.
    const int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, first_free);
    if (moved_report < 0) child_fails(report, errno);
    report = moved_report;
    if (program >= 0) {
      program = ::fcntl(program, F_DUPFD_CLOEXEC, first_free);
      if (program < 0) child_fails(report, errno);
    }
    int moved[MAX_PASSED_FDS];
    for (std::size_t index = 0; index < start.passed.size(); ++index) {
      moved[index] = ::fcntl(start.passed[index], F_DUPFD_CLOEXEC, first_free);
      if (moved[index] < 0) child_fails(report, errno);
    }
    // dup2 leaves the copy in place without close-on-exec.
    for (std::size_t index = 0; index < start.passed.size(); ++index) {
      const int target = PASSED_FD + static_cast<int>(index);
      if (::dup2(moved[index], target) != target) child_fails(report, errno);
    }
  }
  // Should memory run out while the child runs, the kernel ends it, never the process that
  // started it. Raising one's own score needs no privilege.
  if (start.first_oom_victim) {
    if (const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); score >= 0) {
      (void)!::write(score, "1000", 4);
      ::close(score);
    }
  }
  // Marked rather than closed: the program's descriptor and the report pipe are still needed by
  // the exec itself.
  if (!mark_close_on_exec_from(static_cast<unsigned>(first_free))) child_fails(report, errno);
  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", start.argv, environ, AT_EMPTY_PATH);
  } else {
    ::execve(start.path, start.argv, environ);
  }
  child_fails(report, errno);
}

// One try: the child's pid, or the errno code of the fork or the exec.
std::expected<pid_t, int> try_start(const ChildStart& start,
                                    std::chrono::steady_clock::time_point exec_until) {
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) exec_child(start, report_write.get());
  report_write.reset();

  // End of file: the exec succeeded. An errno: it did not, and the child is ending. Nothing by
  // the deadline (a stalled exec): the caller has a child that may still get there.
  if (!readable_by(report_read.get(), exec_until).value_or(false)) return pid;
  int error = 0;
  ssize_t count;
  while ((count = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (count != static_cast<ssize_t>(sizeof error)) return pid;
  // The child wrote its error and exits at once.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

// Sleeps for `pause` whatever signal handler interrupts it.
void pause_for(std::chrono::nanoseconds pause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  timespec left{.tv_sec = static_cast<time_t>(seconds.count()),
                .tv_nsec = static_cast<long>((pause - seconds).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<bool, int> readable_by(int fd, std::chrono::steady_clock::time_point until) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<pid_t, int> start_child(const ChildStart& start,
                                      std::chrono::steady_clock::time_point retry_until,
                                      std::chrono::steady_clock::time_point exec_until) {
  if (start.passed.size() > MAX_PASSED_FDS) return std::unexpected(EINVAL);
  std::chrono::nanoseconds pause = FIRST_START_PAUSE;
  for (;;) {
    auto started = try_start(start, exec_until);
    if (started || (started.error() != EAGAIN && started.error() != ENOMEM)) return started;
    // No room for a process right now: a limit that is lifted, memory that comes back. The
    // pause grows, so that a limit that stays costs a handful of tries, not a busy loop.
    const auto now = std::chrono::steady_clock::now();
    if (now >= retry_until) return started;
    pause_for(std::min<std::chrono::nanoseconds>(pause, retry_until - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, LONGEST_START_PAUSE);
  }
}

}  // namespace oak::platform
