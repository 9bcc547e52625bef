#include "watchdog/process_watch.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/exit_watch.h"
#include "platform/process_context.h"
#include "platform/process_table.h"
#include "platform/signals.h"

namespace oak::watchdog {
namespace {

// The components of a path, without the separators and "." entries that do not change what
// it names: "/a//b/./c/" gives {"/", "a", "b", "c"}, "./a" gives {".", "a"}.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      // A leading "." of a relative path is kept: "./a" and "a" are different paths.
      if (part != "." || (first && !path.starts_with('/'))) components.push_back(part);
      first = false;
    }
    start = end + 1;
  }
  return components;
}

std::string canonical_or_unchanged(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : path;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) {
  return a == b || path_components(a) == path_components(b);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  const std::string_view last = components.back();
  if (last == ".." || last == "." || last == "/") return std::nullopt;
  return last;
}

bool process_name_matches(std::string_view name, std::string_view expected) {
  constexpr std::size_t name_limit = platform::PROCESS_NAME_LIMIT;
  if (name.size() == name_limit && expected.size() > name_limit) {
    expected = expected.substr(0, name_limit);
  }
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != ascii_lower(expected[i])) return false;
  }
  return true;
}

namespace {

// The checks that accept or refuse the attached process, on its process-table entry and its
// /proc folder `folder`.
Result<void> verify_entry(const WatchdogArgs& args, const platform::ProcessEntry& entry,
                          int folder) {
  // A kernel thread has a name but no program: never a Wanderly, and it never ends like one.
  if (entry.kernel_thread) {
    return fail(fmt::format("Process {} is the kernel thread `{}`, not `{}`; refusing to watch it",
                            args.pid, to_utf8_lossy(entry.name), to_utf8_lossy(args.wanderly_exe)));
  }
  if (!entry.executable_path) {
    const auto expected_name = path_file_name(args.wanderly_exe);
    if (expected_name && process_name_matches(entry.name, *expected_name)) {
      return {};
    }
    return fail(fmt::format(
        "Process {} is `{}` with no readable executable path, expected `{}`; refusing to watch "
        "a reused pid",
        args.pid, to_utf8_lossy(entry.name), to_utf8_lossy(args.wanderly_exe)));
  }

  const std::string& running = *entry.executable_path;
  if (same_path_components(canonical_or_unchanged(running),
                           canonical_or_unchanged(args.wanderly_exe))) {
    return {};
  }
  // A game in a sandbox (a mount namespace of its own, as Flatpak- and Steam-style runtimes
  // make) runs the expected file under a path of that namespace, which is what the system
  // reports; the file itself tells.
  if (platform::runs_file_at(folder, args.wanderly_exe)) {
    log::info(TARGET, "Process {} runs `{}`, the very file at `{}` seen under another path",
              args.pid, to_utf8_lossy(running), to_utf8_lossy(args.wanderly_exe));
    return {};
  }
  return fail(fmt::format("Process {} runs `{}`, not `{}`; refusing to watch a reused pid",
                          args.pid, to_utf8_lossy(running), to_utf8_lossy(args.wanderly_exe)));
}

// What a process runs, as an error names it: its executable, or its name where that cannot
// be read.
std::string running_text(const platform::ProcessEntry& entry) {
  return to_utf8_lossy(entry.executable_path ? *entry.executable_path : entry.name);
}

// A wrapper's pid. Each exec lets go of the program that ran before, and inotify reports the
// close of its file once the new program is in place; the wait wakes on that (and on the end),
// looks again at what the process runs, and follows the new program if it is not the Wanderly
// yet (sh, then env, then the Wanderly).
Result<platform::ExitWatch> wait_for_wanderly_exec(const WatchdogArgs& args,
                                                   platform::ExitWatch watch,
                                                   const platform::ProcessEntry& first) {
  using ProgramWait = platform::ExitWatch::ProgramWait;
  log::info(TARGET, "Process {} runs `{}`; waiting up to {} s for it to start `{}`", args.pid,
            running_text(first), WRAPPER_EXEC_WAIT.count(), to_utf8_lossy(args.wanderly_exe));
  const auto until = std::chrono::steady_clock::now() + WRAPPER_EXEC_WAIT;
  std::string running = *first.executable_path;
  auto waited = ProgramWait::Left;
  for (;;) {
    auto read = watch.entry();
    if (!read) return fail(std::move(read.error()));
    const auto& entry = *read;
    if (entry && verify_entry(args, *entry, watch.proc_folder())) return watch;
    // A zombie shows only its name: the last executable seen says more.
    if (entry && entry->executable_path) running = *entry->executable_path;
    // Absent: reaped since.
    if (!entry || waited == ProgramWait::Ended) {
      return fail(fmt::format("Process {} ended before the watchdog saw it run `{}` (it ran `{}`)",
                              args.pid, to_utf8_lossy(args.wanderly_exe), to_utf8_lossy(running)));
    }
    if (waited == ProgramWait::TimedOut) {
      return fail(fmt::format(
          "Process {} still runs `{}`, not `{}`, after waiting {} s for it to start the Wanderly",
          args.pid, to_utf8_lossy(running), to_utf8_lossy(args.wanderly_exe),
          WRAPPER_EXEC_WAIT.count()));
    }
    auto next = watch.wait_for_program_change(running, until);
    if (!next) return fail(std::move(next.error()));
    waited = *next;
  }
}

std::string unavailable_text(std::uint32_t pid, platform::ExitStatusUnavailable::Reason reason) {
  using Reason = platform::ExitStatusUnavailable::Reason;
  std::string why;
  switch (reason) {
    case Reason::ReapedByParent:
      why = fmt::format(
          "its parent reaped it before its exit status could be read, and this kernel (Linux "
          "{}) cannot report the exit status of a process reaped by its parent (Linux 6.15 and "
          "later can)",
          platform::kernel_release());
      break;
    case Reason::NotPermitted:
      why = "the kernel shows the exit status of this process only to its own user";
      break;
    case Reason::NoAnswer:
      why = "the kernel reported neither the ended process nor its exit status in time";
      break;
    case Reason::MainThreadEndedFirst:
      why = fmt::format(
          "its main thread ended before its other threads, and this kernel (Linux {}) shows only "
          "that thread's own exit status, not the exit status of the process",
          platform::kernel_release());
      break;
  }
  return fmt::format("Process {} ended, but its exit status could not be read: {}", pid, why);
}

}  // namespace

Result<platform::ExitWatch> attach_to_wanderly(const WatchdogArgs& args) {
  const auto not_running = [&] {
    return fail(fmt::format("Process {} is not running; nothing to watch", args.pid));
  };
  // No pid of this system is 0 or that large; neither could be handed to the kernel.
  if (args.pid == 0 || args.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return not_running();
  }
  const auto pid = static_cast<pid_t>(args.pid);
  // This watchdog would wait for its own end for ever.
  if (pid == ::getpid()) {
    return fail(fmt::format("Process {} is this watchdog itself, not `{}`; refusing to watch it",
                            args.pid, to_utf8_lossy(args.wanderly_exe)));
  }

  // The watch is bound first and the process verified afterwards through it, so that what was
  // verified is the process that will be watched, and a Wanderly that ends meanwhile is an
  // ordinary end.
  auto watch = platform::ExitWatch::attach(pid);
  if (!watch) {
    // Only the kernel's "no such process" means that; any other failure names its call.
    if (watch.error().os_error() == ESRCH) return not_running();
    return fail(std::move(watch.error()).wrap(fmt::format("Cannot watch process {}", args.pid)));
  }
  // Absent when the process was reaped before it could be looked at: what it ran is unknown.
  auto read = watch->entry();
  if (!read) {
    return fail(std::move(read.error()).wrap(fmt::format("Cannot watch process {}", args.pid)));
  }
  const auto& entry = *read;
  if (!entry) return not_running();
  auto verified = verify_entry(args, *entry, watch->proc_folder());
  if (verified) return std::move(*watch);
  if (!may_be_launchers_wrapper(*entry, platform::process_start_time(watch->proc_folder()),
                                static_cast<std::uint32_t>(::getppid()), platform::boottime_now(),
                                WRAPPER_START_WINDOW)) {
    return fail(verified.error());
  }
  return wait_for_wanderly_exec(args, std::move(*watch), *entry);
}

bool may_be_launchers_wrapper(const platform::ProcessEntry& entry,
                              std::optional<std::chrono::nanoseconds> start,
                              std::uint32_t own_parent, std::chrono::nanoseconds now,
                              std::chrono::nanoseconds window) {
  if (entry.kernel_thread || !entry.executable_path || own_parent <= 1 ||
      entry.parent != own_parent || !start) {
    return false;
  }
  return *start <= now && now - *start <= window;
}

std::string ignored_signal_text(int signal) {
  return fmt::format("Ignoring {} sent to the watchdog", platform::signal_text(signal));
}

std::string with_thousands(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

namespace {

constexpr std::chrono::seconds STRAY_SIGNAL_LINE_INTERVAL{1};

std::string more_ignored_text(int signal, std::uint64_t count) {
  return fmt::format("Ignoring {} more {} sent to the watchdog", with_thousands(count),
                     platform::signal_text(signal));
}

// The watchdog's one tally of stray signals, for the watch and the end of the run.
StraySignalLog& stray_signal_log() {
  static StraySignalLog log;
  return log;
}

void log_stray_signal(int signal) {
  if (auto line = stray_signal_log().seen(signal, StraySignalLog::Clock::now())) {
    log::info(TARGET, "{}", *line);
  }
}

}  // namespace

std::optional<std::string> StraySignalLog::seen(int signal, Clock::time_point now) {
  const auto [tally, first] = tallies_.try_emplace(signal, Tally{.last_line = now});
  if (first) return ignored_signal_text(signal);
  Tally& counted = tally->second;
  ++counted.unlogged;
  if (now - counted.last_line < STRAY_SIGNAL_LINE_INTERVAL) return std::nullopt;
  counted.last_line = now;
  return more_ignored_text(signal, std::exchange(counted.unlogged, 0));
}

std::vector<std::string> StraySignalLog::flush() {
  std::vector<std::string> lines;
  for (auto& [signal, tally] : tallies_) {
    if (tally.unlogged != 0)
      lines.push_back(more_ignored_text(signal, std::exchange(tally.unlogged, 0)));
  }
  return lines;
}

void log_ignored_signals() {
  while (const auto signal = platform::take_stray_signal()) log_stray_signal(*signal);
  for (const std::string& line : stray_signal_log().flush()) log::info(TARGET, "{}", line);
}

Result<std::variant<platform::ExitStatus, WatchStopped, StatusUnavailable>> wait_for_exit(
    platform::ExitWatch& watch, std::uint32_t pid, const std::function<void()>& before_blocking) {
  const auto event = watch.wait(before_blocking, log_stray_signal);
  if (!event) return fail(std::move(event.error()));

  const auto& happened = *event;
  if (const auto* lost = std::get_if<platform::ExitStatusUnavailable>(&happened)) {
    return StatusUnavailable{unavailable_text(pid, lost->reason)};
  }
  if (const auto* stop = std::get_if<platform::TerminationSignal>(&happened)) {
    return WatchStopped{platform::signal_text(stop->number)};
  }
  return platform::ExitStatus::from_wait_status(
      std::get<platform::WaitStatus>(happened).wait_status);
}

std::string exit_status_source_text(platform::ExitStatusSource source,
                                    std::string_view kernel_release) {
  if (source == platform::ExitStatusSource::DescriptorAndZombie) {
    return fmt::format(
        "Exit status source: the process descriptor (Linux {}); the exit status is read even "
        "when the Wanderly's parent reaps it at once",
        kernel_release);
  }
  if (source == platform::ExitStatusSource::Undetermined) {
    return fmt::format(
        "Exit status source: could not be determined (Linux {}); the exit status is read from "
        "the process descriptor where the kernel keeps it there, else from the ended process's "
        "/proc entry, and is lost when the Wanderly's parent reaps it before the watchdog reads "
        "it",
        kernel_release);
  }
  return fmt::format(
      "Exit status source: the ended process's /proc entry only (Linux {}, before 6.15); the "
      "exit status is lost when the Wanderly's parent reaps it before the watchdog reads it",
      kernel_release);
}

}  // namespace oak::watchdog
