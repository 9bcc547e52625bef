// oak_watchdog: started by the launcher beside each Wanderly it launches. It checks that the
// pid still runs the Wanderly, blocks until it ends, and hands an unexpected end over to the
// launcher. Exit status 1 when the log cannot be set up, 0 otherwise: every error of the run
// shows only in the log.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/build_config.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/process_arguments.h"
#include "core/environment.h"
#include "core/logs.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_handoff.h"
#include "watchdog/process_watch.h"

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

Result<void> run() {
  log::info(TARGET, "Start oak_watchdog v{}", build_config::VERSION);
  const auto& arguments = process_arguments();
  log::info(TARGET, "Args: {}", core::debug_list(arguments));

  auto args = parse_args(arguments);
  if (!args) return fail(args.error());
  if (auto verified = verify_wanderly_process(*args); !verified) return verified;
  log::info(TARGET, "Watching Wanderly pid {} at {} (session {}, version {})", args->pid,
            args->wanderly_exe, args->session_id, args->wanderly_version);

  auto exit = wait_for_exit(args->pid);
  if (!exit) return fail(exit.error());
  if (exit->kind == WanderlyExit::Kind::Clean) {
    log::info(TARGET, "Wanderly pid {} exited cleanly", args->pid);
    return {};
  }
  return handle_unexpected_exit(*args, exit->description);
}

}  // namespace
}  // namespace oak::watchdog

int main(int argc, char** argv) {
  using namespace oak;
  watchdog::open_missing_standard_streams();
  // A closed pipe on a standard stream must give an error, not end the watch.
  signal(SIGPIPE, SIG_IGN);
  record_process_arguments(argc, argv);

  if (auto logs = core::setup_logs(); !logs) {
    (void)write_all(STDERR_FILENO,
                    fmt::format("Cannot initialize logs: {}\n", logs.error().short_form()));
    return 1;
  }
  if (auto result = watchdog::run(); !result) {
    log::error(watchdog::TARGET, "Crash watchdog stopped with an error: {}",
               result.error().full_form());
  }
  log::flush();
  return 0;
}
