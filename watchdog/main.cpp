// oak_watchdog: started by the launcher beside each Wanderly it launches. It checks that the
// pid still runs the Wanderly, blocks until it ends, and hands an unexpected end over to the
// launcher. Exit status 1 when the log cannot be set up, 0 otherwise: every error of the run
// shows only in the log.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include "base/build_config.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/process_arguments.h"
#include "base/utf8.h"
#include "core/environment.h"
#include "core/logs.h"
#include "platform/exit_watch.h"
#include "platform/process_context.h"
#include "platform/resident_pages.h"
#include "platform/signals.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_context.h"
#include "watchdog/crash_handoff.h"
#include "watchdog/crash_record.h"
#include "watchdog/frames_runner.h"
#include "watchdog/process_watch.h"
#include "watchdog/report_runner.h"
#include "watchdog/support_check.h"

namespace oak::watchdog {
namespace {

// Whatever the launcher left closed among the standard streams is opened on /dev/null, so
// that no file this program opens later lands on descriptor 0, 1 or 2 by accident.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) abort();
  }
}

// A termination signal that came while the run could not stop (the crash handoff is never left
// half done) is honoured once the run has ended.
void honour_pending_termination_signal(std::uint32_t pid) {
  if (const auto signal = platform::take_termination_signal()) {
    log::warn(TARGET, "Crash watchdog stopped by {} after the end of pid {} was handled",
              platform::signal_text(*signal), pid);
    // Any further one asks for the same; the process is ending.
    while (platform::take_termination_signal()) {
    }
  }
}

// How a run ended. Only main turns it into its last log lines and the exit status.
struct CleanExit {};
// The handoff of a crash failed at a step (after the end was handled as far as it went).
struct HandoffFailed {
  Error error;
};
using RunEnd = std::variant<CleanExit, HandedOff, AlreadyClaimed, WatchStopped, StatusUnavailable,
                            DataDirectoryMissing, HandoffFailed, Error>;

// The run, and the pid it watched (0 until the arguments are read).
RunEnd run(std::uint32_t& pid) {
  log::info(TARGET, "Start oak_watchdog v{}", build_config::VERSION);
  const auto& arguments = process_arguments();
  log::info(TARGET, "Args: {}", core::debug_list(arguments));

  auto args = parse_args(arguments);
  if (!args) return args.error();
  pid = args->pid;
  log::info(TARGET, "{}",
            exit_status_source_text(platform::exit_status_source(), platform::kernel_release()));
  // Opened now, so that the report that runs after a crash is the one that came with this
  // program, whatever an upgrade puts in its place meanwhile.
  const ReportRunner report_runner = ReportRunner::open_at_start();
  const FramesRunner frames_runner = FramesRunner::open_at_start();
  auto watch = attach_to_wanderly(*args);
  if (!watch) return watch.error();
  log::info(TARGET, "Watching Wanderly pid {} at {} (session {}, version {})", args->pid,
            to_utf8_lossy(args->wanderly_exe), args->session_id, args->wanderly_version);

  // Read now, while the Wanderly runs: its start, and its memory cgroup's OOM-kill count.
  const CrashContextProbe context_probe = CrashContextProbe::at_attach(watch->proc_folder());
  // And what its core is found by: its working directory cannot be read once it has ended.
  std::optional<GameProbe> game;
  if (auto probed = probe_game(static_cast<pid_t>(args->pid))) game = std::move(*probed);

  // The wait may last hours: the start-up code and the symbol tables need not stay resident
  // meanwhile.
  platform::ReleasedPages released;
  auto end = wait_for_exit(*watch, args->pid,
                           [&released] { released = platform::release_unwritten_pages(); });
  const auto woke = platform::boottime_now();
  const auto woke_at = std::chrono::system_clock::now();
  if (!end) return end.error();
  if (auto* stopped = std::get_if<WatchStopped>(&*end)) return std::move(*stopped);
  if (auto* lost = std::get_if<StatusUnavailable>(&*end)) return std::move(*lost);
  const auto& exit = std::get<platform::ExitStatus>(*end);
  if (exit.clean()) return CleanExit{};
  // Handling the crash runs through much of what was released: back in one go, not page by page.
  released.map_back();
  CrashRecord record = crash_record(*args, exit, context_probe, woke, woke_at);
  auto handed_off =
      handle_unexpected_exit(*args, std::move(record), report_runner, frames_runner, game);
  if (!handed_off) return HandoffFailed{std::move(handed_off.error())};
  return std::visit([](auto& end) -> RunEnd { return std::move(end); }, *handed_off);
}

// The last lines of a run and its exit status: 1 when nothing of a crash could be kept (the one
// line on standard error says why), 0 otherwise.
int finish(RunEnd end, std::uint32_t pid) {
  const auto after_end = [pid] { honour_pending_termination_signal(pid); };
  if (std::holds_alternative<CleanExit>(end)) {
    log::info(TARGET, "Wanderly pid {} exited cleanly", pid);
    after_end();
  } else if (std::holds_alternative<HandedOff>(end)) {
    after_end();
  } else if (std::holds_alternative<AlreadyClaimed>(end)) {
    log::info(TARGET,
              "Wanderly pid {} ended; its crash is already being handled by another watchdog", pid);
    after_end();
  } else if (const auto* stopped = std::get_if<WatchStopped>(&end)) {
    log::warn(TARGET, "Crash watchdog stopped by {} while watching pid {}", stopped->signal_name,
              pid);
  } else if (const auto* missing = std::get_if<DataDirectoryMissing>(&end)) {
    // Nothing was reported, written or started.
    log_ignored_signals();
    log::flush();
    (void)ConsoleStream::open(STDERR_FILENO).write(missing->error.full_form() + "\n");
    return 1;
  } else if (auto* failed = std::get_if<HandoffFailed>(&end)) {
    after_end();
    log::error(TARGET, "Crash watchdog stopped with an error: {}", failed->error.full_form());
  } else if (const auto* lost = std::get_if<StatusUnavailable>(&end)) {
    log::error(TARGET, "Crash watchdog stopped with an error: {}", lost->reason);
  } else {
    log::error(TARGET, "Crash watchdog stopped with an error: {}",
               std::get<Error>(end).full_form());
  }
  // A termination signal that arrived while a run ended early (a refusal, an error) is not
  // left unsaid either.
  if (const auto signal = platform::take_termination_signal()) {
    log::warn(TARGET, "Crash watchdog stopped by {}", platform::signal_text(*signal));
  }
  // Nor is a stray signal that came while nothing took it (before or after the watch).
  log_ignored_signals();
  log::flush();
  return 0;
}

}  // namespace
}  // namespace oak::watchdog

int main(int argc, char** argv) {
  using namespace oak;
  watchdog::open_missing_standard_streams();
  // SIGTERM, SIGINT, SIGHUP and SIGQUIT are taken by the watch (and logged) instead of ending
  // the process unseen or in the middle of the crash handoff; the stray signals (SIGUSR1,
  // SIGALRM, the real-time ones, ...) are logged and ignored. Set before any thread starts, so
  // that every thread leaves them to the watch, and whatever the launcher passed on (an ignored
  // SIGCHLD, a blocked mask) is undone. The relaunched launcher gets an empty mask.
  platform::take_over_signals();
  record_process_arguments(argc, argv);
  // The support check, run by hand on a player's machine: no log, no watch, no file changed.
  if (argc == 2 && std::string_view(argv[1]) == "--check") return watchdog::run_support_check();

  // Before the logger, and instead of it, standard error is written without waiting too.
  const auto say_on_stderr = [](const std::string& line) {
    (void)ConsoleStream::open(STDERR_FILENO).write(line + "\n");
  };
  if (auto logs = core::setup_logs(); !logs) {
    say_on_stderr(fmt::format("Cannot initialize logs: {}", logs.error().short_form()));
    return 1;
  }
  std::uint32_t pid = 0;
  watchdog::RunEnd end = watchdog::run(pid);
  return watchdog::finish(std::move(end), pid);
}
