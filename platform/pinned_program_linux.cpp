// The helper is started with fork and execveat on the descriptor opened at start (O_PATH), not
// by path: posix_spawn knows no descriptor to execute. The child does only async-signal-safe
// work between the two, and tells an exec failure back through a close-on-exec pipe, so that
// "cannot be started" is known before anything waits for the child.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "platform/pinned_program.h"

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

// In the forked child: default dispositions and an empty mask (this process ignores SIGPIPE and
// blocks the termination signals), `input` on 0, `passed` on PASSED_FD and up, every other
// descriptor above 2 closed by the exec.
[[noreturn]] void exec_child(int program, int input, std::span<const int> passed, int report,
                             char* const* argv) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (input != 0 && ::dup2(input, 0) < 0) child_fails(report, errno);
  constexpr int PASSED_FD = PinnedProgram::PASSED_FD;
  const int first_free = PASSED_FD + static_cast<int>(passed.size());
  if (!passed.empty()) {
    // Any of the descriptors still needed may sit where a passed one goes: each is copied above
    // the passed range first (close-on-exec, like everything there), then the passed ones are
    // put in place from their copies.
    const int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, first_free);
    if (moved_report < 0) child_fails(report, errno);
    report = moved_report;
    program = ::fcntl(program, F_DUPFD_CLOEXEC, first_free);
    if (program < 0) child_fails(report, errno);
    int moved[PinnedProgram::MAX_PASSED];
    for (std::size_t index = 0; index < passed.size(); ++index) {
      moved[index] = ::fcntl(passed[index], F_DUPFD_CLOEXEC, first_free);
      if (moved[index] < 0) child_fails(report, errno);
    }
    // dup2 leaves the copy in place without close-on-exec.
    for (std::size_t index = 0; index < passed.size(); ++index) {
      const int target = PASSED_FD + static_cast<int>(index);
      if (::dup2(moved[index], target) != target) child_fails(report, errno);
    }
  }
  // Should memory run out while the helper runs, the kernel ends the helper, never the process
  // that waits for it. Raising one's own score needs no privilege.
  if (const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); score >= 0) {
    (void)!::write(score, "1000", 4);
    ::close(score);
  }
  // Marked rather than closed: the program's descriptor and the report pipe are still needed by
  // the exec itself.
  if (!mark_close_on_exec_from(first_free)) {
    child_fails(report, errno);
  }
  ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
  child_fails(report, errno);
}

// Whether `fd` becomes readable by `until`, in one poll; a signal handler may cut the poll
// short, and the rest of the time is waited again. Fails with poll's errno code.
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

std::expected<siginfo_t, int> reap(pid_t pid, int pidfd) {
  siginfo_t info = {};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) {
      return info;
    }
    if (errno == EINVAL) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  // Linux before 5.4 knows no P_PIDFD. The child is this process's own and nothing else reaps
  // it, so its pid still names it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return info;
}

}  // namespace

std::expected<PinnedProgram, int> PinnedProgram::open(const std::string& path) {
  UniqueFd program(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!program.valid()) return std::unexpected(errno);
  // O_PATH opens anything; only a file that this process may execute is worth keeping. The C
  // library needs faccessat2 (Linux 5.8) for AT_EMPTY_PATH and refuses it with EINVAL on older
  // kernels; there the descriptor's /proc link names the same file.
  if (::faccessat(program.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    if (errno != EINVAL) return std::unexpected(errno);
    const std::string link = "/proc/self/fd/" + std::to_string(program.get());
    if (::faccessat(AT_FDCWD, link.c_str(), X_OK, AT_EACCESS) != 0) return std::unexpected(errno);
  }
  return PinnedProgram(path, std::move(program));
}

std::expected<HelperChild, int> PinnedProgram::start(
    const std::vector<std::string>& arguments, int input, std::span<const int> passed,
    std::chrono::steady_clock::time_point deadline) const {
  if (passed.size() > MAX_PASSED) return std::unexpected(EINVAL);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) exec_child(program_.get(), input, passed, report_write.get(), argv.data());
  report_write.reset();

  // The child is ours and not reaped before we do, so the pid names it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    // Its end closes the pipe's last write end; one that does not end in time is left behind.
    const auto ended =
        readable_by(report_read.get(), std::chrono::steady_clock::now() + KILL_GRACE);
    if (ended && *ended) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return std::unexpected(error);
  }
  HelperChild child(pid, std::move(pidfd));
  // End of file: the exec succeeded. An errno: it did not, and the child has ended. Nothing by
  // the deadline (a stalled exec): `wait` ends it then.
  const auto reported = readable_by(report_read.get(), deadline);
  if (!reported || !*reported) return child;
  int error = 0;
  ssize_t count;
  while ((count = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (count == static_cast<ssize_t>(sizeof error)) {
    child.kill_and_reap();
    return std::unexpected(error);
  }
  return child;
}

HelperChild::HelperChild(HelperChild&&) noexcept = default;
HelperChild& HelperChild::operator=(HelperChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}
HelperChild::~HelperChild() { kill_and_reap(); }

bool HelperChild::kill_and_reap() {
  if (!pidfd_.valid()) return true;
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  const auto ended = readable_by(pidfd_.get(), std::chrono::steady_clock::now() + KILL_GRACE);
  const bool reaped = ended && *ended && reap(pid_, pidfd_.get());
  pidfd_.reset();
  return reaped;
}

std::expected<ChildEnd, int> HelperChild::wait(std::chrono::steady_clock::time_point deadline) {
  if (!pidfd_.valid()) return std::unexpected(EBADF);
  const auto ended = readable_by(pidfd_.get(), deadline);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    if (kill_and_reap()) return ChildTimedOut{};
    return ChildLeftBehind{};
  }
  auto info = reap(pid_, pidfd_.get());
  if (!info) return std::unexpected(info.error());
  pidfd_.reset();
  return ExitStatus::from_child_code(info->si_code, info->si_status);
}

}  // namespace oak::platform
