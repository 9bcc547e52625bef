// oak_crash_event_report: the watchdog's crash event report, a program of its own. The watchdog
// starts it after an unexpected end of the Wanderly, through a descriptor opened when the
// watchdog started, and writes one request (crash/request.h) to its standard
// input. It appends to the watchdog's log (the descriptor that the request names) and standard
// streams, reports the event, and ends:
//   0  the report ran (whether the event was delivered, queued or dropped is in the log)
//   1  the analytics client could not be built: one line on standard error
//   2  the request could not be read (another build's watchdog, or no watchdog at all): one line
//      on standard error
// Started with the one argument --check (by `oak_watchdog --check`), it prints the findings about
// the analytics queue and the tracking endpoint on standard output instead, and ends with 1 when
// one of them is a fail, 0 otherwise.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/process_arguments.h"
#include "core/logs.h"
#include "crash/request.h"
#include "report/crash_event.h"
#include "report/support_check.h"

namespace {

constexpr int CLIENT_FAILED = 1;
constexpr int BAD_REQUEST = 2;

std::string read_standard_input() {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count > 0) {
      text.append(chunk, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Standard error is the watchdog's, which a launcher may never read: written without waiting.
int say(int status, const std::string& line) {
  (void)oak::ConsoleStream::open(STDERR_FILENO).write("oak_crash_event_report: " + line + "\n");
  return status;
}

// One line on the watchdog's result pipe. Only a pipe: a report started by hand may have anything
// on that number.
void tell_result(int fd, const oak::crash::DeliveryResult& result) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  (void)oak::write_all(fd, oak::crash::result_line(result));
}

int support_check() {
  bool failed = false;
  for (const auto& findings : {oak::report::check_queue(), oak::report::check_endpoint()}) {
    for (const std::string& line : findings.lines) (void)oak::write_all(STDOUT_FILENO, line + "\n");
    failed = failed || findings.failed;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace oak;
  // A closed pipe on a standard stream, or a write beyond the file-size limit (the log, the
  // queue file), must give an error, not end the report.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--check") return support_check();

  auto request = crash::parse_request(read_standard_input());
  if (!request) return say(BAD_REQUEST, request.error().full_form());
  // The launch options are read from the watchdog's command line, as the watchdog reads them.
  std::vector<const char*> arguments;
  for (const std::string& argument : request->arguments) arguments.push_back(argument.c_str());
  record_process_arguments(static_cast<int>(arguments.size()), arguments.data());
  // A log that cannot be written never stops the event: the lines then reach the console only.
  auto log_file = core::inherited_log_file(request->log_fd);
  if (auto logs = core::attach_logs(log_file ? std::move(*log_file) : UniqueFd()); !logs) {
    return say(BAD_REQUEST, "Cannot set up the log: " + logs.error().full_form());
  }
  if (!log_file) {
    log::warn(crash::LOG_TARGET,
              "Cannot write to the log on descriptor {}; the crash event report logs to the "
              "console only: {}",
              request->log_fd, log_file.error().full_form());
  }

  auto reported = report::report_crash_event(*request);
  log::flush();
  if (reported) tell_result(request->result_fd, *reported);
  if (!reported) {
    (void)ConsoleStream::open(STDERR_FILENO).write(reported.error().full_form() + "\n");
    return CLIENT_FAILED;
  }
  return 0;
}
