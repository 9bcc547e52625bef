// Linux has no kernel event queue for processes; a pidfd serves instead. The pidfd becomes
// readable when the process has ended, whoever its parent is. Its wait status is harder: waitid
// on a pidfd answers ECHILD for a process that is not our child, so the status is read from the
// two places where the kernel keeps it for everyone else (see read_exit_status).
#include <errno.h>
#include <linux/types.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "platform/exit_watch.h"
#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"

namespace oak::platform {
namespace {

// The PIDFD_GET_INFO request of <linux/pidfd.h> (kernel 6.13 and later; exit information from
// 6.15). The system headers of older distributions lack it, so the documented ABI is spelled out
// here under names of our own. A kernel that does not know the request answers ENOTTY, which
// is treated like "no exit information".
struct PidfdInfo {
  __u64 mask;
  __u64 cgroupid;
  __u32 pid;
  __u32 tgid;
  __u32 ppid;
  __u32 ruid;
  __u32 rgid;
  __u32 euid;
  __u32 egid;
  __u32 suid;
  __u32 sgid;
  __u32 fsuid;
  __u32 fsgid;
  __s32 exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "PIDFD_INFO_SIZE_VER0");
constexpr unsigned long PIDFD_GET_INFO_REQUEST = _IOWR(0xFF, 11, PidfdInfo);
constexpr __u64 PIDFD_INFO_EXIT_BIT = 1u << 3;

// How long, after the process has ended, to look for its status: the ioctl answers only after
// the reap and /proc only before it, and between the two there can be a short moment when
// neither does (a parent that ignores SIGCHLD has the kernel reap at once).
constexpr int STATUS_ROUNDS = 100;
constexpr auto STATUS_ROUND_PAUSE = std::chrono::milliseconds(1);

// The wait status that the kernel recorded in the pidfd when the process was reaped.
std::optional<int> status_from_pidfd(int pidfd) {
  PidfdInfo info{};
  info.mask = PIDFD_INFO_EXIT_BIT;
  if (::ioctl(pidfd, PIDFD_GET_INFO_REQUEST, &info) != 0) return std::nullopt;
  if ((info.mask & PIDFD_INFO_EXIT_BIT) == 0) return std::nullopt;
  return info.exit_code;
}

// The wait status of `pid` while it is an unreaped zombie: field 52 (exit_code) of
// /proc/<pid>/stat. The kernel shows the real value only to a reader that passes its ptrace
// read check, and 0 to everyone else, which would pass for a clean exit. /proc/<pid>/exe is
// governed by the very same check, and a zombie has no executable left: reading the link fails
// with EACCES when the check fails and with ENOENT when it passes. So ENOENT is what proves
// that field 52 can be trusted.
std::optional<int> status_from_zombie(pid_t pid) {
  auto folder = open_proc_folder(pid);
  if (!folder) return std::nullopt;
  auto exe = read_proc_link(folder->get(), "exe");
  if (exe || exe.error() != ENOENT) return std::nullopt;

  auto stat = read_proc_file(folder->get(), "stat");
  if (!stat) return std::nullopt;
  return zombie_wait_status(*stat);
}

// Called once the process has ended. Never guesses: when no source answers within the bound,
// the status is unavailable.
ExitEvent read_exit_status(int pidfd, pid_t pid) {
  for (int round = 0; round < STATUS_ROUNDS; ++round) {
    if (auto status = status_from_pidfd(pidfd)) return ExitStatus{*status};
    if (auto zombie_status = status_from_zombie(pid)) {
      // The zombie may have been reaped and its pid reused by another zombie between the two
      // reads above; then the pidfd now has the true status, and it wins. If the pidfd still
      // has none, the process had not been reaped when /proc was read, so the pid was still
      // its own and the zombie's value stands.
      if (auto status = status_from_pidfd(pidfd)) return ExitStatus{*status};
      return ExitStatus{*zombie_status};
    }
    std::this_thread::sleep_for(STATUS_ROUND_PAUSE);
  }
  return ExitStatusUnavailable{};
}

}  // namespace

std::expected<ExitWatch, int> ExitWatch::create() { return ExitWatch(-1); }

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : queue_fd_(std::exchange(other.queue_fd_, -1)) {}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  if (this != &other) {
    const UniqueFd previous(std::exchange(queue_fd_, std::exchange(other.queue_fd_, -1)));
  }
  return *this;
}

// Linux needs no queue, so queue_fd_ stays -1; closing it through UniqueFd keeps this right anyway.
ExitWatch::~ExitWatch() { const UniqueFd owned(std::exchange(queue_fd_, -1)); }

std::expected<std::optional<ExitEvent>, int> ExitWatch::register_and_wait(pid_t pid) {
  // pidfd_open always sets close-on-exec on the new descriptor (there is no flag to ask for
  // it), so the relaunched launcher cannot inherit it.
  const long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened < 0) return std::unexpected(errno);
  const UniqueFd pidfd(static_cast<int>(opened));

  // One blocking call without a timeout. A signal handler interrupts poll with EINTR whatever
  // its SA_RESTART flag; giving up then would leave a live process unwatched, so wait again.
  pollfd entry{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = ::poll(&entry, 1, -1)) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (ready == 0 || (entry.revents & POLLIN) == 0) return std::optional<ExitEvent>();
  return std::optional<ExitEvent>(read_exit_status(pidfd.get(), pid));
}

}  // namespace oak::platform
