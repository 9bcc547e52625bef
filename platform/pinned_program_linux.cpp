// The helper is started through start_child with execveat on the descriptor opened at start
// (O_PATH), not by path, so that the program that came with this process runs whatever stands at
// its path now.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "platform/pinned_program.h"
#include "platform/spawn.h"

static_assert(oak::platform::PinnedProgram::MAX_PASSED == oak::platform::MAX_PASSED_FDS);

namespace oak::platform {
namespace {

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

  // A start refused for lack of room is retried, but never past the helper's own deadline.
  const auto retry_until = std::min(deadline, std::chrono::steady_clock::now() + START_RETRY_TIME);
  const auto pid = start_child(ChildStart{.path = path_.c_str(),
                                          .program_fd = program_.get(),
                                          .argv = argv.data(),
                                          .input = input,
                                          .inherit_output = true,
                                          .passed = passed,
                                          .first_oom_victim = true},
                               retry_until, deadline);
  if (!pid) return std::unexpected(pid.error());

  // The child is ours and not reaped before we do, so the pid names it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd.valid()) {
    const int error = errno;
    ::kill(*pid, SIGKILL);
    // Reaped if it ends within the grace; one that does not is left behind. A path for a
    // process out of descriptors only, so short pauses do.
    const auto give_up = std::chrono::steady_clock::now() + KILL_GRACE;
    while (::waitpid(*pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
      const timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    return std::unexpected(error);
  }
  return HelperChild(*pid, std::move(pidfd));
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
