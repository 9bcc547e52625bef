// Linux has no kernel event queue for processes; a pidfd serves instead. The pidfd becomes
// readable when the process has ended, whoever its parent is. Its wait status is harder: waitid
// on a pidfd answers ECHILD for a process that is not our child, so the status is read from the
// two places where the kernel keeps it for everyone else (see read_exit_status).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/types.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/file.h"
#include "platform/exit_watch.h"
#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"
#include "platform/signals.h"

namespace oak::platform {
namespace {

constexpr std::string_view MOVED_FROM = "the watch was moved from and watches no process";

// The PIDFD_GET_INFO request of <linux/pidfd.h> (kernel 6.13 and later; exit information from
// 6.15). The system headers of older distributions lack it, so the documented ABI is spelled out
// here under names of our own. A kernel that does not know the request answers ENOTTY (or
// EINVAL), which is treated like "no exit information".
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

// How long, after the process has ended, to look for its status where the kernel keeps it in
// the pidfd too: the ioctl answers only after the reap and /proc only before it, and between
// the two there can be a short moment when neither does (a parent that ignores SIGCHLD has the
// kernel reap at once).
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

// Whether the process that `pidfd` names has not been reaped yet. Signal 0 only checks; a
// process of another user answers EPERM, which still means that it exists.
// ESRCH alone says that it has been; any other failure (ENOSYS under a seccomp filter) says
// nothing about the process.
Result<bool> still_unreaped(int pidfd) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return fail(Error::from_syscall("pidfd_send_signal", errno));
}

// For the checks where a process that cannot be looked at is taken as reaped.
bool unreaped(int pidfd) { return still_unreaped(pidfd).value_or(false); }

// Field 52 of /proc/<pid>/stat holds the real value only for a reader that passes the kernel's
// ptrace read check on the process, and 0 for everyone else, which would pass for a clean
// exit. /proc/<pid>/exe is governed by the very same check: while the process runs, reading the
// link succeeds exactly when the check passes; once it is a zombie, no executable is left and
// the read fails with ENOENT when the check passes and with EACCES when it fails.
bool exe_link_permitted(int folder) {
  auto exe = read_link_at(folder, "exe");
  return exe || exe.error() == ENOENT;
}

// What the watch opens and settles before it blocks, so that on the wake-up a single read gets
// the status from the zombie before a parent that reaps at once can remove it.
struct PreparedRead {
  UniqueFd stat;         // /proc/<pid>/stat of the attached process
  bool trusted = false;  // whether field 52 is shown to us as it is
};

PreparedRead prepare_read(int folder) {
  PreparedRead prepared;
  if (folder < 0) return prepared;
  prepared.stat.reset(::openat(folder, "stat", O_RDONLY | O_CLOEXEC));
  prepared.trusted = exe_link_permitted(folder);
  return prepared;
}

struct ZombieRead {
  std::optional<int> status;  // the value of field 52, if the zombie could be read
  bool gone = false;          // the process had been reaped: nothing will come from /proc
};

// One call: the file was opened before the end, and it stays bound to the attached process, so it
// never shows a later process with the same id (it answers ESRCH after the reap).
ZombieRead read_zombie(const PreparedRead& prepared) {
  if (!prepared.stat.valid()) return {.status = std::nullopt, .gone = true};
  char buffer[4096];
  const ssize_t count = ::pread(prepared.stat.get(), buffer, sizeof buffer - 1, 0);
  if (count <= 0) return {.status = std::nullopt, .gone = count < 0 && errno != EINTR};
  return {.status = zombie_status(std::string_view(buffer, static_cast<std::size_t>(count))),
          .gone = false};
}

// The stat texts of the process's threads other than its main thread, through its /proc folder.
// A thread that has ended and been released meanwhile is missing.
std::vector<std::string> other_thread_stats(int folder, pid_t pid) {
  std::vector<std::string> stats;
  if (folder < 0) return stats;
  const int tasks = ::openat(folder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return stats;
  DIR* listing = ::fdopendir(tasks);
  if (listing == nullptr) {
    ::close(tasks);
    return stats;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    pid_t thread = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), thread);
    // "." and ".." are no threads.
    if (error != std::errc() || end != name.data() + name.size() || thread == pid) continue;
    if (auto stat = read_file_at(::dirfd(listing), fmt::format("{}/stat", name).c_str())) {
      stats.push_back(std::move(*stat));
    }
  }
  ::closedir(listing);
  return stats;
}

// Whether one of the other threads has not started to end: the process lives on.
bool other_thread_running(int folder, pid_t pid) {
  for (const std::string& stat : other_thread_stats(folder, pid)) {
    if (const auto end = thread_end(stat); end && !end->ending) return true;
  }
  return false;
}

// One look at the attached process, on a sign that it may be ending. A zombie main thread alone
// is no end: it is one only once every other thread is ending too, and then those threads carry
// the status.
EndDecision read_early(const PreparedRead& prepared, int folder, pid_t pid,
                       bool main_thread_first_seen) {
  if (!prepared.stat.valid()) return {};
  char buffer[4096];
  const ssize_t count = ::pread(prepared.stat.get(), buffer, sizeof buffer - 1, 0);
  if (count <= 0) return {};
  const std::string_view stat(buffer, static_cast<std::size_t>(count));
  std::vector<std::string> others;
  if (main_thread_ended_with_others_left(stat)) others = other_thread_stats(folder, pid);
  const std::vector<std::string_view> views(others.begin(), others.end());
  return decide_end(stat, views, main_thread_first_seen);
}

// Whether a field 52 read as 0 can be believed. Any other value is real, since a hidden field
// reads 0. The question was settled before the end; it is asked again in case the process changed
// its credentials meanwhile, as long as the zombie is still there to be asked.
bool zero_is_real(int pidfd, int folder, bool trusted_before) {
  if (folder < 0) return trusted_before;
  auto exe = read_link_at(folder, "exe");
  if (!exe && exe.error() == EACCES) return false;
  // ENOENT both for a zombie that we may inspect and for a reaped process: only a process still
  // there afterwards tells which.
  if (!exe && unreaped(pidfd)) return true;
  return trusted_before;
}

// What the watch saw of the end before the pidfd became readable.
struct EndSeen {
  std::optional<int> early;
  bool early_from_other_threads = false;
  bool main_thread_first = false;
};

// Where the kernel keeps the status in the pidfd, it does so once the parent has reaped the
// process; a main thread that ended first leaves nothing else to read. Blocks until the reap:
// asked for no event, poll reports the pidfd's POLLHUP, which comes with the reap. A termination
// signal ends the wait and stays pending.
ExitEvent status_after_reap(int pidfd, int signals) {
  pollfd entries[2] = {{.fd = pidfd, .events = 0, .revents = 0},
                       {.fd = signals, .events = POLLIN, .revents = 0}};
  int ready;
  while ((ready = ::poll(entries, 2, -1)) < 0 && errno == EINTR) {
  }
  if (ready > 0 && entries[0].revents != 0) {
    for (int round = 0; round < STATUS_ROUNDS; ++round) {
      if (auto status = status_from_pidfd(pidfd)) return WaitStatus{*status};
      std::this_thread::sleep_for(STATUS_ROUND_PAUSE);
    }
  }
  return ExitStatusUnavailable{ExitStatusUnavailable::Reason::MainThreadEndedFirst};
}

// Called once the process has ended. Never guesses: when no source answers, the status is
// unavailable, with the reason.
ExitEvent read_exit_status(int pidfd, int folder, const PreparedRead& prepared,
                           ExitStatusSource source, const EndSeen& seen, int signals) {
  using Reason = ExitStatusUnavailable::Reason;
  bool hidden = false;
  bool gone = false;
  for (int round = 0; round < STATUS_ROUNDS; ++round) {
    // Whatever the source was found to be, the pidfd first: where it answers, its status is the
    // process's own, whatever its main thread did.
    if (auto status = status_from_pidfd(pidfd)) return WaitStatus{*status};
    if (seen.early && seen.early_from_other_threads) return WaitStatus{*seen.early};
    const ZombieRead zombie = read_zombie(prepared);
    gone = zombie.gone;
    std::optional<int> zombie_value = zombie.status;
    if (seen.main_thread_first) {
      // The zombie's field 52 is its main thread's own status.
      zombie_value.reset();
    } else if (zombie_value == 0 && !zero_is_real(pidfd, folder, prepared.trusted)) {
      zombie_value.reset();
      hidden = true;
    }
    if (zombie_value) {
      // Reaped between the two reads: the pidfd's value wins.
      if (auto status = status_from_pidfd(pidfd)) return WaitStatus{*status};
      return WaitStatus{*zombie_value};
    }
    // Read while the process was ending, and not contradicted since (see ending_status).
    if (seen.early && (zombie.gone || hidden)) return WaitStatus{*seen.early};
    if (seen.main_thread_first) {
      if (source == ExitStatusSource::DescriptorAndZombie) return status_after_reap(pidfd, signals);
      if (source == ExitStatusSource::ZombieOnly)
        return ExitStatusUnavailable{Reason::MainThreadEndedFirst};
    } else if (source == ExitStatusSource::ZombieOnly) {
      if (hidden) return ExitStatusUnavailable{Reason::NotPermitted};
      if (zombie.gone) return ExitStatusUnavailable{Reason::ReapedByParent};
    }
    std::this_thread::sleep_for(STATUS_ROUND_PAUSE);
  }
  if (seen.main_thread_first) return ExitStatusUnavailable{Reason::MainThreadEndedFirst};
  if (hidden) return ExitStatusUnavailable{Reason::NotPermitted};
  // Gone from the process table all along and the pidfd never told: this kernel keeps no status
  // for a reaped process.
  if (gone && source == ExitStatusSource::Undetermined) {
    return ExitStatusUnavailable{Reason::ReapedByParent};
  }
  return ExitStatusUnavailable{Reason::NoAnswer};
}

// Where the kernel keeps no status for a reaped process, the watch must read the zombie before
// the parent reaps it, and a parent blocked in waitpid is woken together with the pidfd. There is
// an earlier sign of the end: as the process ends, the kernel drops its mappings of its
// executable, and the last of them closes the file, which inotify reports as IN_CLOSE_NOWRITE
// before the process becomes a zombie and its parent is told. Its status is recorded by then, so
// the watch that wakes on that close reads it ahead of the parent. Anyone else who opens and
// closes the executable wakes the watch too; it finds the process still running and waits on.
// No watch when the executable cannot be named (another user's process).
UniqueFd watch_executable(pid_t pid, int pidfd) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid()) return {};
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  if (::inotify_add_watch(watch.get(), exe.c_str(), IN_CLOSE_NOWRITE) < 0) return {};
  // Named by number: only if the process is still unreaped was that its executable.
  if (!unreaped(pidfd)) return {};
  return watch;
}

// PIDFD_THREAD of <linux/pidfd.h> (Linux 6.9): a pidfd of one thread, readable once that thread
// has ended. Older kernels refuse the flag (EINVAL).
constexpr unsigned PIDFD_THREAD_FLAG = O_EXCL;

// A process whose main thread ends before its other threads lives on with a zombie as its entry,
// whose status is that thread's own. The pidfd of the process becomes readable only at the end
// of the whole process; one of the main thread alone tells when that thread has ended, so that
// its status is never taken for the process's. None before Linux 6.9.
UniqueFd watch_main_thread(pid_t pid, int pidfd) {
  UniqueFd thread(static_cast<int>(::syscall(SYS_pidfd_open, pid, PIDFD_THREAD_FLAG)));
  if (!thread.valid()) return {};
  // Named by number: only if the process is still unreaped was that its main thread.
  if (!unreaped(pidfd)) return {};
  return thread;
}

void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The major and minor number at the start of a kernel release name ("6.15.2-arch1" gives 6 and
// 15); none when it does not start that way.
std::optional<std::pair<int, int>> release_version(std::string_view release) {
  int major = 0;
  int minor = 0;
  const char* end = release.data() + release.size();
  auto read = std::from_chars(release.data(), end, major);
  if (read.ec != std::errc() || read.ptr == end || *read.ptr != '.') return std::nullopt;
  read = std::from_chars(read.ptr + 1, end, minor);
  if (read.ec != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

// Decided without starting anything: a child could fail to start (a process limit, a full pids
// cgroup) or be reaped before it could be asked about (a SIGCHLD ignored since this program was
// started), and either would pass for an old kernel. A pidfd of this very process tells whether
// the kernel knows the PIDFD_GET_INFO request at all (6.13 and later); a live process has no exit
// information to show, so whether the request reports it (6.15 and later) comes from the release.
ExitStatusSource probe_exit_status_source() {
  const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self.valid()) return ExitStatusSource::Undetermined;
  PidfdInfo info{};
  info.mask = PIDFD_INFO_EXIT_BIT;
  if (::ioctl(self.get(), PIDFD_GET_INFO_REQUEST, &info) != 0) {
    // The answers of a kernel that does not know the request.
    if (errno == ENOTTY || errno == EINVAL) return ExitStatusSource::ZombieOnly;
    return ExitStatusSource::Undetermined;
  }
  const auto version = release_version(kernel_release());
  if (!version) return ExitStatusSource::Undetermined;
  return *version >= std::pair{6, 15} ? ExitStatusSource::DescriptorAndZombie
                                      : ExitStatusSource::ZombieOnly;
}

// What a handler of the wait makes of its descriptor: go on with the other ready ones, poll again
// at once, or end the wait.
struct GoOn {};
struct PollAgain {};
using Turn = std::variant<GoOn, PollAgain, Result<ExitEvent>>;

}  // namespace

ExitStatusSource exit_status_source() {
  static const ExitStatusSource source = probe_exit_status_source();
  return source;
}

std::string kernel_release() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.release;
}

Result<ExitWatch::ProgramWait> ExitWatch::wait_for_program_change(
    const std::string& executable, std::chrono::steady_clock::time_point until) const {
  if (!pidfd_.valid()) return fail(std::string(MOVED_FROM));
  const UniqueFd closes = watch_executable(pid_, pidfd_.get());
  // The watch follows the program the process runs now: if that is not the one the caller saw,
  // the change came before the watch and is not waited for.
  if (closes.valid() && folder_.valid()) {
    // As the process table reports it (see read_process_entry).
    auto now_running = read_executable_at(folder_.get());
    // One that cannot be read is waited for all the same: looking again would find no more.
    if (now_running && *now_running != executable) return ProgramWait::Left;
  }
  pollfd entries[2] = {{.fd = pidfd_.get(), .events = POLLIN, .revents = 0},
                       {.fd = closes.get(), .events = POLLIN, .revents = 0}};
  int ready;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ready = ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return fail(Error::from_syscall("poll", errno));
  if (entries[0].revents != 0) return ProgramWait::Ended;
  if (entries[1].revents != 0) return ProgramWait::Left;
  return ProgramWait::TimedOut;
}

Result<ExitWatch> ExitWatch::attach(pid_t pid) {
  // pidfd_open always sets close-on-exec on the new descriptor (there is no flag to ask for
  // it), so the relaunched launcher cannot inherit it.
  const long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened < 0) return fail(Error::from_syscall("pidfd_open", errno));
  ExitWatch watch;
  watch.pid_ = pid;
  watch.pidfd_.reset(static_cast<int>(opened));
  // The folder is opened by number. A process cannot lose its number before it is reaped, so if
  // the pidfd's process is still unreaped after the folder was opened, the folder is its own,
  // and every later read through it describes that process or fails.
  // Only a folder that is gone (ENOENT) means that the process was reaped meanwhile; any other
  // failure, like a full descriptor table, leaves a live process that could not be looked at.
  auto folder = open_proc_folder(pid);
  if (!folder) {
    if (folder.error() == ENOENT) return watch;
    return fail(Error::from_syscall(fmt::format("open /proc/{}", pid), folder.error()));
  }
  auto unreaped_now = still_unreaped(watch.pidfd_.get());
  if (!unreaped_now) return fail(std::move(unreaped_now.error()));
  if (*unreaped_now) watch.folder_ = std::move(*folder);
  return watch;
}

ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

Result<std::optional<ProcessEntry>> ExitWatch::entry() const {
  if (!folder_.valid()) return std::nullopt;
  return read_process_entry(folder_.get(), pid_);
}

Result<ExitEvent> ExitWatch::wait(const std::function<void()>& before_blocking,
                                  const std::function<void(int)>& on_stray_signal) {
  // A watch that was moved from has nothing to wait for.
  if (!pidfd_.valid()) return fail(std::string(MOVED_FROM));
  const ExitStatusSource source = exit_status_source();
  const PreparedRead prepared = prepare_read(folder_.get());
  EndSeen seen;
  // A main thread may have ended long before the watch began.
  seen.main_thread_first =
      read_early(prepared, folder_.get(), pid_, false).kind == EndDecision::Kind::MainThreadFirst;

  const sigset_t stops = termination_signal_set();
  const UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return fail(Error::from_syscall("signalfd", errno));
  // Apart from the termination signals, so that those keep their order of precedence and stay
  // pending where the wait leaves them so.
  const sigset_t strays = stray_signal_set();
  const UniqueFd stray(::signalfd(-1, &strays, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stray.valid()) return fail(Error::from_syscall("signalfd", errno));

  // The early read is prepared wherever the pidfd is not known to keep the status.
  const UniqueFd executable =
      source != ExitStatusSource::DescriptorAndZombie && prepared.stat.valid()
          ? watch_executable(pid_, pidfd_.get())
          : UniqueFd();
  const UniqueFd main_thread =
      seen.main_thread_first ? UniqueFd() : watch_main_thread(pid_, pidfd_.get());

  // Each descriptor of the wait with what handles it, in the order of precedence when several
  // are ready at once (poll ignores the entry of an absent descriptor, and a handler that is done
  // with its descriptor drops it).
  struct Watched {
    int fd;
    short wakes;  // the poll results that call `handle`
    std::function<Turn(Watched&)> handle;
  };
  Watched watched[] = {
      // The executable's close before the pidfd, even when both are ready: the zombie may be
      // about to be reaped, so the read comes before anything else.
      {executable.get(), POLLIN,
       [&](Watched& self) -> Turn {
         const EndDecision read = read_early(prepared, folder_.get(), pid_, seen.main_thread_first);
         drain(executable.get());
         if (read.kind == EndDecision::Kind::MainThreadFirst) seen.main_thread_first = true;
         std::optional<int> early;
         if (read.kind == EndDecision::Kind::Status) early = read.status;
         if (early == 0 && !zero_is_real(pidfd_.get(), folder_.get(), prepared.trusted)) {
           early.reset();
         }
         if (early) {
           // The whole process is ending and the pidfd follows at once: no later close matters.
           seen.early = early;
           seen.early_from_other_threads = read.from_other_threads;
           self.fd = -1;
         }
         return GoOn{};
       }},
      {main_thread.get(), POLLIN | POLLHUP,
       [&](Watched& self) -> Turn {
         // The main thread has ended; it did so on its own if another thread goes on.
         if (other_thread_running(folder_.get(), pid_)) seen.main_thread_first = true;
         self.fd = -1;
         return GoOn{};
       }},
      // A stray signal that came with the end stays pending; the caller takes it afterwards.
      {pidfd_.get(), POLLIN,
       [&](Watched&) -> Turn {
         return read_exit_status(pidfd_.get(), folder_.get(), prepared, source, seen,
                                 signals.get());
       }},
      {signals.get(), POLLIN,
       [&](Watched& self) -> Turn {
         if (seen.early) {
           // The end is under way: it is handled first, and the signal stays pending until then.
           self.fd = -1;
           return PollAgain{};
         }
         signalfd_siginfo info{};
         if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
           return TerminationSignal{static_cast<int>(info.ssi_signo)};
         }
         // Another thread took the signal first (take_termination_signal): nothing to report.
         return GoOn{};
       }},
      {stray.get(), POLLIN,
       [&](Watched&) -> Turn {
         signalfd_siginfo info{};
         while (::read(stray.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
           if (on_stray_signal) on_stray_signal(static_cast<int>(info.ssi_signo));
         }
         return GoOn{};
       }},
  };

  // One blocking call without a timeout. A signal handler interrupts poll with EINTR whatever
  // its SA_RESTART flag; giving up then would leave a live process unwatched, so wait again.
  if (before_blocking) before_blocking();
  pollfd entries[std::size(watched)];
  for (;;) {
    for (std::size_t i = 0; i < std::size(watched); ++i) {
      entries[i] = {.fd = watched[i].fd, .events = POLLIN, .revents = 0};
    }
    int ready;
    while ((ready = ::poll(entries, std::size(entries), -1)) < 0) {
      if (errno != EINTR) return fail(Error::from_syscall("poll", errno));
    }
    bool looked = false;
    for (std::size_t i = 0; i < std::size(watched); ++i) {
      if ((entries[i].revents & watched[i].wakes) == 0) continue;
      looked = true;
      Turn turn = watched[i].handle(watched[i]);
      if (std::holds_alternative<PollAgain>(turn)) break;
      if (auto* end = std::get_if<Result<ExitEvent>>(&turn)) return std::move(*end);
    }
    if (looked) continue;
    // Woken by a descriptor in error, which none of these reports while the watch holds it;
    // waiting on would only wake again at once.
    return fail("the wait was woken by a descriptor in error, neither the end nor a signal");
  }
}

}  // namespace oak::platform
