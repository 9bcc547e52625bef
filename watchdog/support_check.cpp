/*
 * Judges whether a crash on this machine could be kept and reported, prints one line per finding
 * and turns the result into exit status 0 or 1. The local checks run first and add to one shared
 * Findings, whose failed flag seeds the result. The data directory check comes before the config
 * check, which takes the folder it returns. The local lines are written before the report program
 * is started for the queue and the endpoint. That program's end can turn the result to failed but
 * cannot clear an earlier failure.
 */
#include "watchdog/support_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "base/fd.h"
#include "base/file.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/installs.h"
#include "core/logs.h"
#include "crash/check_line.h"
#include "platform/exit_watch.h"
#include "platform/pinned_program.h"
#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"
#include "platform/process_context.h"
#include "platform/signals.h"
#include "watchdog/cores_finding.h"
#include "watchdog/process_watch.h"
#include "watchdog/report_runner.h"

namespace oak::watchdog {
namespace {

using crash::add;
using crash::check_line;
using crash::Findings;
using crash::Mark;

// The report's endpoint check has 5 s; its start and the queue read need little besides.
constexpr auto REPORT_CHECK_LIMIT = std::chrono::seconds(8);
// Below this the attachment and a queued event may not fit.
constexpr unsigned long long LOW_SPACE = 1024 * 1024;

// Creating an entry in a folder needs both write and search permission, hence the two bits.
// AT_EACCESS tests the effective user and group, the ones file creation is judged by, where plain
// access() would test the real ones.
bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The deepest folder of `path` that exists (the path itself when it does), and its status.
std::string existing_ancestor(std::string path, struct stat& status) {
  // A failed stat for whatever reason moves one level up. With only /home/p present, /home/p/a/b
  // is tried, then /home/p/a, then /home/p, which is returned.
  while (::stat(path.c_str(), &status) != 0) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // A slash at position 0 means the parent is the root; cutting there would leave an empty path,
    // which stat rejects.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // The last stat succeeded for this very path, so `status` describes the returned folder and
  // callers can test its type without another call.
  return path;
}

void check_kernel(Findings& findings) {
  // The process asks for a descriptor to itself: its own pid surely exists, so a failure tells
  // about the call and not about the target.
  const long self = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (self < 0) {
    add(findings, Mark::Fail, "kernel",
        fmt::format("Linux {} has no pidfd ({}); the watch needs Linux 5.3 or later",
                    platform::kernel_release(), errno_text(errno)));
    return;
  }
  ::close(static_cast<int>(self));
  const auto source = platform::exit_status_source();
  const std::string text = exit_status_source_text(source, platform::kernel_release());
  if (source == platform::ExitStatusSource::DescriptorAndZombie) {
    add(findings, Mark::Ok, "kernel", text);
    return;
  }
  // With these sources the exit status has to be read while the ended process is still unreaped,
  // so the result depends on how the launcher waits. The watch can still work, hence a warning.
  add(findings, Mark::Warn, "kernel",
      text +
          "; the launcher must learn of the Wanderly's end without reaping it "
          "(waitid with WEXITED | WNOWAIT) and reap it a few hundred milliseconds later");
}

void check_report_program(Findings& findings) {
  const auto path = report_program_path();
  if (!path) {
    add(findings, Mark::Fail, "report program",
        fmt::format("cannot be located: {}", path.error().full_form()));
    return;
  }
  // The opened program lives only as long as this if statement; run_support_check opens its own
  // for the actual start.
  if (auto program = platform::PinnedProgram::open(*path); !program) {
    add(findings, Mark::Fail, "report program",
        fmt::format("{}: {}; crashes are handed off without their event", to_utf8_lossy(*path),
                    errno_text(program.error())));
    return;
  }
  add(findings, Mark::Ok, "report program", fmt::format("{}, executable", to_utf8_lossy(*path)));
}

// Returns the data directory when it exists.
std::optional<std::string> check_data_directory(Findings& findings) {
  constexpr std::string_view SUBJECT = "data directory";
  auto located = core::locate_app_directory();
  if (!located) {
    add(findings, Mark::Fail, SUBJECT,
        located.error().full_form() + "; nothing of a crash can be kept");
    return std::nullopt;
  }
  const std::string shown = to_utf8_lossy(*located);
  struct stat status {};
  const std::string existing = existing_ancestor(*located, status);
  // existing_ancestor hands back its argument unchanged only when that path exists, so equality is
  // the existence test.
  const bool exists = existing == *located;
  // Also catches a plain file in the middle of the path: stat fails below it, the walk stops at
  // the file, and no folder could be created there.
  if (!S_ISDIR(status.st_mode)) {
    add(findings, Mark::Fail, SUBJECT,
        fmt::format("{}: {} is not a folder", shown, to_utf8_lossy(existing)));
    return std::nullopt;
  }
  // When the directory is missing, its nearest existing ancestor decides, because the first
  // missing level would be created in it.
  if (!writable(existing)) {
    add(findings, Mark::Fail, SUBJECT,
        exists ? fmt::format("{} is not writable", shown)
               : fmt::format("{} cannot be created: {} is not writable", shown,
                             to_utf8_lossy(existing)));
    return std::nullopt;
  }
  struct statvfs space {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast makes
  // the product 64 bits wide. 200 blocks of 4096 bytes give 819200, below LOW_SPACE, so a warning;
  // 300 give 1228800, which passes. A failed statvfs counts as 0 and warns too.
  const unsigned long long free =
      ::statvfs(existing.c_str(), &space) == 0
          ? static_cast<unsigned long long>(space.f_bavail) * space.f_frsize
          : 0;
  const std::string state = exists ? "writable" : "not there yet, created at the first crash";
  add(findings, free < LOW_SPACE ? Mark::Warn : Mark::Ok, SUBJECT,
      fmt::format("{}, {}, {} free", shown, state, crash::size_text(free)));
  // A directory still to be created is a good finding but holds no config to read, so the caller
  // gets nothing.
  if (!exists) return std::nullopt;
  return *located;
}

void check_config(Findings& findings, const std::optional<std::string>& data_directory) {
  constexpr std::string_view SUBJECT = core::CONFIG_FILE_NAME;
  struct stat status {};
  if (!data_directory ||
      ::lstat(core::join_path(*data_directory, core::CONFIG_FILE_NAME).c_str(), &status) != 0) {
    add(findings, Mark::Ok, SUBJECT, "not there: the defaults apply, the crash dialog is shown");
    return;
  }
  // Reached only when the name exists. Because lstat does not follow links, a dangling link also
  // gets here and is left to read_config instead of being reported as absent.
  auto config = core::read_config();
  if (!config) {
    add(findings, Mark::Warn, SUBJECT,
        fmt::format("{}; the crash dialog is shown as if it were not there",
                    config.error().full_form()));
    return;
  }
  add(findings, Mark::Ok, SUBJECT,
      core::crash_report_dialog_disabled(*config)
          ? fmt::format("valid; \"{}\" is true: after a crash the launcher is not started again",
                        core::DIALOG_DISABLED_KEY)
          : std::string("valid; the crash dialog is shown after a crash"));
}

void check_log(Findings& findings) {
  constexpr std::string_view SUBJECT = "log";
  const std::string path = core::log_file_path();
  const std::string shown = to_utf8_lossy(path);
  struct stat status {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test below even when
  // it points to a regular file.
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      add(findings, Mark::Fail, SUBJECT, fmt::format("{} is not a regular file", shown));
    } else if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      add(findings, Mark::Fail, SUBJECT, fmt::format("{} is not writable", shown));
    } else {
      add(findings, Mark::Ok, SUBJECT, fmt::format("{}, writable", shown));
    }
    return;
  }
  // The log file is not there, so what counts is whether its folder, or the nearest existing
  // ancestor, can take new entries. `status` is filled again for that folder.
  const std::string existing = existing_ancestor(core::log_directory(), status);
  if (!S_ISDIR(status.st_mode) || !writable(existing)) {
    add(findings, Mark::Fail, SUBJECT,
        fmt::format("{} cannot be created: {} is not a writable folder", shown,
                    to_utf8_lossy(existing)));
    return;
  }
  add(findings, Mark::Ok, SUBJECT, fmt::format("{}, not there yet, created at start", shown));
}

void check_oom_counter(Findings& findings) {
  constexpr std::string_view SUBJECT = "OOM-kill counter";
  const auto cgroups = read_file_at(AT_FDCWD, "/proc/self/cgroup");
  const auto mounts = read_file_at(AT_FDCWD, "/proc/self/mountinfo");
  const auto path = cgroups && mounts ? platform::oom_kill_counter_path(*cgroups, *mounts)
                                      : std::optional<std::string>();
  // A failed folder open passes its errno on into `counter`, so the message below has a single
  // place to read the error from.
  auto folder = platform::open_proc_folder(::getpid());
  auto counter = folder ? platform::open_oom_kill_counter(folder->get())
                        : std::expected<UniqueFd, int>(std::unexpected(folder.error()));
  if (!path || !counter) {
    // `counter.error()` is read only when `path` is set; in this branch that means `counter` holds
    // an error. Reading it in the other case could touch a counter that opened.
    const std::string why = !path ? "no mounted memory cgroup holds this process"
                                  : fmt::format("{}: {}", *path, errno_text(counter.error()));
    add(findings, Mark::Warn, SUBJECT,
        fmt::format("none for this session's memory cgroup ({}); \"oom_killed\" is null", why));
    return;
  }
  const std::string_view version =
      path->ends_with("memory.oom_control") ? "cgroup v1" : "cgroup v2";
  add(findings, Mark::Ok, SUBJECT, fmt::format("{}, {}", version, *path));
}

void check_cores(Findings& findings) {
  CoresFacts facts;
  facts.pattern = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_pattern");
  const auto uses_pid = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_uses_pid");
  // The file's text ends in a newline, so the first character is tested: "0\n" gives false, "1\n"
  // true. An unreadable or empty file counts as false.
  facts.uses_pid = uses_pid && !uses_pid->empty() && !uses_pid->starts_with('0');
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    // Unlimited becomes an empty value, so it is not taken for a huge byte count; a limit of 0
    // stays a real 0.
    const auto bytes = [](rlim_t value) {
      return value == RLIM_INFINITY ? std::optional<std::uint64_t>()
                                    : std::optional<std::uint64_t>(value);
    };
    facts.soft_core_limit = bytes(limit.rlim_cur);
    facts.hard_core_limit = bytes(limit.rlim_max);
  }
  facts.page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The kernel writes the core with the crashed game's credentials, which are the player's.
  if (const auto folder = facts.pattern ? checked_folder(*facts.pattern) : std::nullopt;
      folder && ::faccessat(AT_FDCWD, folder->c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // errno still belongs to the faccessat in the condition; a call placed in between could
    // overwrite it.
    facts.folder_error = errno;
  }
  facts.storage = crash::read_coredump_storage();
  const CoresFinding finding = cores_finding(facts);
  add(findings, finding.mark, CORES_SUBJECT, finding.text);
}

Findings check_this_machine() {
  Findings findings;
  check_kernel(findings);
  check_report_program(findings);
  const auto data_directory = check_data_directory(findings);
  check_config(findings, data_directory);
  check_log(findings);
  check_oom_counter(findings);
  check_cores(findings);
  return findings;
}

}  // namespace

int run_support_check() {
  const Findings local = check_this_machine();
  // Written straight to the descriptor, so no buffered line can come out after the child's. A
  // failed write does not change the exit status.
  for (const std::string& line : local.lines) (void)write_all(STDOUT_FILENO, line + "\n");
  bool failed = local.failed;

  const auto say = [&](Mark mark, std::string_view text) {
    (void)write_all(STDOUT_FILENO, check_line(mark, "report checks", text) + "\n");
    failed = failed || mark == Mark::Fail;
  };
  const auto path = report_program_path();
  // ENOENT only fills the error slot when the path is unknown; the message below does not print
  // it, since check_report_program has already given the reason.
  auto program = path ? platform::PinnedProgram::open(*path)
                      : std::expected<platform::PinnedProgram, int>(std::unexpected(ENOENT));
  if (!program) {
    say(Mark::Fail, "queue and endpoint not checked: the report program cannot be opened");
    return 1;
  }
  // Reading /dev/null ends at once, so a child given this descriptor cannot hang waiting for
  // input.
  const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // One point in time serves both start and wait: if starting takes 1 s, 7 s are left for the
  // wait. The steady clock keeps it unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + REPORT_CHECK_LIMIT;
  auto child = program->start({"--check"}, nothing.get(), {}, deadline);
  if (!child) {
    say(Mark::Fail, fmt::format("queue and endpoint not checked: the report program cannot be "
                                "started: {}",
                                errno_text(child.error())));
    return 1;
  }
  const auto end = child->wait(deadline);
  if (!end) {
    say(Mark::Fail,
        fmt::format("the report program could not be waited for: {}", errno_text(end.error())));
  } else if (std::holds_alternative<platform::ChildTimedOut>(*end) ||
             std::holds_alternative<platform::ChildLeftBehind>(*end)) {
    // Both alternatives are handled before the std::get below, which would throw on them.
    say(Mark::Fail,
        fmt::format("did not finish within {} s and were stopped", REPORT_CHECK_LIMIT.count()));
  } else if (const auto& status = std::get<platform::ExitStatus>(*end); status.signal == 0) {
    // Status 1 comes with a fail line of the report's own.
    if (status.code == 1) failed = true;
    // Status 0 adds nothing and keeps failures found locally; status 2, say, prints a fail line
    // here.
    if (status.code > 1) say(Mark::Fail, fmt::format("ended with status {}", status.code));
  } else {
    say(Mark::Fail, fmt::format("ended by {}", platform::signal_text(status.signal)));
  }
  return failed ? 1 : 0;
}

}  // namespace oak::watchdog
