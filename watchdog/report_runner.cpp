/*
 * Runs the crash event report as a child process and turns its end, and the line it sends back,
 * into log lines and a ReportResult. open_at_start looks the program up once and keeps either the
 * opened program or the reason why there is none. run then hands over the request as standard
 * input, waits until a deadline, and reads the result pipe only after the wait. A failure on the
 * way is logged and not returned as an error. How the process ended and what became of the event
 * are judged apart, so one run may log two lines.
 */
#include "watchdog/report_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/logs.h"
#include "platform/signals.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {
namespace {

// Where the report program lies relative to the folder of the executable.
constexpr std::string_view REPORT_FOLDER = OAK_REPORT_PROGRAM_DIR;
constexpr std::string_view MAY_NOT_BE_SENT = "the event may not have been sent";

// The request as the program's standard input: a memory file, written whole before the start,
// so that a program that never reads cannot block the watchdog.
Result<UniqueFd> request_input(const crash::CrashEventRequest& request) {
  UniqueFd input(::memfd_create("oak-crash-event-request", MFD_CLOEXEC));
  if (!input.valid()) return fail(Error::from_syscall("memfd_create", errno));
  if (auto written = write_all(input.get(), crash::request_text(request)); !written) {
    return fail(std::move(written.error()));
  }
  // Writing leaves the offset at the end of the file, and a duplicated descriptor shares that
  // offset, so without the rewind the program would find its input already at the end.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return fail(Error::from_syscall("lseek", errno));
  return input;
}

}  // namespace

Result<std::string> report_program_path() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::from_errno(error.value()));
  // Works on the text alone and does not look at the disk, so a missing program shows up only when
  // open_at_start opens it. The folder is joined to that of the running executable, so the working
  // directory plays no part.
  return (executable.parent_path() / REPORT_FOLDER / REPORT_PROGRAM).lexically_normal().string();
}

// Made at the start but logged by run, which returns the stored error as its outcome; each run of
// such a runner ends with it.
Error report_unavailable(std::string_view program, std::string reason) {
  return Error(
      fmt::format("Crash event report {} was not available at start, event dropped", program),
      {std::move(reason)});
}

Error report_start_failed(std::string_view program, int code) {
  return report_start_failed(program, Error::from_errno(code));
}

Error report_start_failed(std::string_view program, const Error& cause) {
  return cause.wrap(fmt::format("Cannot run the crash event report {}, event dropped", program));
}

// Gives no text for a clean exit, so the caller logs nothing about the process then.
std::optional<std::string> report_outcome_text(const ReportOutcome& outcome) {
  if (!outcome) return outcome.error().full_form();
  const auto& end = *outcome;
  if (const auto* status = std::get_if<platform::ExitStatus>(&end)) {
    if (status->clean()) return std::nullopt;
    // A signal of 0 means that the program ended by itself, and only then is the code the thing to
    // report.
    if (status->signal == 0) {
      return fmt::format("Crash event report ended with status {}; {}", status->code,
                         MAY_NOT_BE_SENT);
    }
    return fmt::format("Crash event report ended by {}{}; {}",
                       platform::signal_text(status->signal),
                       status->core_dumped ? " (core dumped)" : "", MAY_NOT_BE_SENT);
  }
  // The count is divided as a floating-point number to keep fractions: 2500 gives 2.5 s.
  const double deadline_seconds = static_cast<double>(crash::REPORT_DEADLINE.count()) / 1000.0;
  if (std::holds_alternative<platform::ChildLeftBehind>(end)) {
    return fmt::format(
        "Crash event report did not finish within {} s and could not be stopped in time; it is "
        "left behind and {}",
        deadline_seconds, MAY_NOT_BE_SENT);
  }
  // Reached by whatever is neither an exit status nor a child left behind. A new alternative in
  // the outcome would be reported as stopped at the deadline unless it gets a branch above.
  return fmt::format("Crash event report did not finish within {} s and was stopped; {}",
                     deadline_seconds, MAY_NOT_BE_SENT);
}

// Always returns a runner, even without a usable program: the error is stored inside it and comes
// out when run is called.
ReportRunner ReportRunner::open_at_start() {
  auto path = report_program_path();
  if (!path) {
    const std::string reason = path.error().full_form();
    log::warn(TARGET,
              "Cannot find the crash event report; crashes will be handed off without it: {}",
              reason);
    return ReportRunner(std::string(REPORT_PROGRAM),
                        fail(report_unavailable(REPORT_PROGRAM, reason)));
  }
  auto program = platform::PinnedProgram::open(*path);
  if (!program) {
    const std::string reason = errno_text(program.error());
    log::warn(TARGET,
              "Cannot open the crash event report {}; crashes will be handed off without it: {}",
              to_utf8_lossy(*path), reason);
    // Built before the path is moved. The order in which the arguments of one call are evaluated
    // is not fixed, so inside the call below the text might be made from a path already moved
    // away.
    auto unavailable = fail(report_unavailable(to_utf8_lossy(*path), reason));
    return ReportRunner(std::move(*path), std::move(unavailable));
  }
  return ReportRunner(std::move(*path), std::move(*program));
}

std::pair<log::Level, std::string> delivery_text(const ReportResult& result) {
  const std::string event =
      fmt::format("Crash event {}", result.event_id ? *result.event_id : "(without an id)");
  const auto wait = crash::REPORT_DELIVERY_WAIT.count();
  switch (result.delivery) {
    case crash::EventDelivery::Sent:
      return {log::Level::Info, event + " was sent"};
    case crash::EventDelivery::Queued:
      return {log::Level::Warn,
              fmt::format("{} was not delivered within {} s; it stays in the queue and is sent by "
                          "the next run",
                          event, wait)};
    case crash::EventDelivery::Lost:
      return {log::Level::Warn,
              fmt::format("{} was not delivered within {} s and was held only in memory; it is "
                          "lost",
                          event, wait)};
    case crash::EventDelivery::Dropped:
      return {log::Level::Warn, event + " was refused by the endpoint for good and dropped"};
    case crash::EventDelivery::Refused:
      return {log::Level::Warn,
              fmt::format("{} was refused before sending: {}", event, result.refusal)};
    // Leaves the switch for the text at the end. There is no default label, so a compiler that
    // checks enum switches can point out a value without a case.
    case crash::EventDelivery::Unknown:
      break;
  }
  return {log::Level::Warn,
          event +
              ": the report ended without telling what became of it; it may not have been "
              "sent"};
}

ReportResult ReportRunner::run(crash::CrashEventRequest request) const {
  ReportResult result;
  // Failing to get an id does not stop the report: the event goes on without one, and the next
  // line overwrites any id the caller had set in the request.
  if (auto id = random_uuid()) result.event_id = std::move(*id);
  request.event_id = result.event_id;
  // Declared outside the lambda because the pipe is read after the lambda has returned.
  UniqueFd result_read;
  // The lambda gives the early returns one place to end, so that each failure passes through the
  // same logging below.
  const auto outcome = [&]() -> ReportOutcome {
    const std::string program = to_utf8_lossy(path_);
    const auto start_failed = [&](int code) { return fail(report_start_failed(program, code)); };
    if (!program_) return fail(program_.error());
    // One deadline from the start on, for the watchdog's waits and the report's own.
    request.deadline = std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() + crash::REPORT_DEADLINE);
    // The request is turned into text here, so the deadline and the id have to be set before this
    // line.
    auto input = request_input(request);
    if (!input) return fail(report_start_failed(program, input.error()));
    // The report tells on a pipe of its own what became of the event; read once it has ended,
    // without waiting, whatever it wrote or did not.
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) return start_failed(errno);
    // Both ends get an owner at once, so the returns further down cannot leak them.
    result_read.reset(result_pipe[0]);
    UniqueFd result_write(result_pipe[1]);
    // Without this, the read at the end could hang while a child left behind still holds the write
    // end. The flag belongs to this end alone; the report's own writes are not affected.
    if (::fcntl(result_read.get(), F_SETFL, O_NONBLOCK) != 0) return start_failed(errno);
    // The report writes its lines into the watchdog's own log file, whatever became of its
    // name; the request says where each descriptor is (REPORT_LOG_FD, REPORT_RESULT_FD).
    const int passed[] = {core::log_file_descriptor(), result_write.get()};
    auto child = program_->start({}, input->get(), passed, request.deadline);
    // Drops the watchdog's own copy of the write end, which would otherwise keep the pipe from
    // reaching its end after the child is gone.
    result_write.reset();
    if (!child) return start_failed(child.error());
    // The deadline is a point in time, not a span, so whatever the start took is already taken off
    // this wait.
    auto end = child->wait(request.deadline);
    if (!end) return start_failed(end.error());
    return *end;
  }();
  if (auto text = report_outcome_text(outcome)) log::error(TARGET, "{}", *text);
  // Not valid when the run stopped before the pipe was made; the result then keeps its initial
  // delivery.
  if (result_read.valid()) {
    // One byte more than the longest line, so that an overlong one is seen as such and not cut to
    // a length that would pass.
    char line[crash::RESULT_LINE_MAX + 1];
    const ssize_t count = ::read(result_read.get(), line, sizeof line);
    // Zero means that nothing was written and the write end is closed; a negative count covers an
    // empty pipe that is still held open. Both leave the delivery as it was.
    if (count > 0) {
      auto told = crash::parse_result_line(std::string_view(line, static_cast<std::size_t>(count)));
      result.delivery = told.delivery;
      result.refusal = std::move(told.refusal);
    }
  }
  const auto [level, text] = delivery_text(result);
  log::write(level, TARGET, text);
  return result;
}

}  // namespace oak::watchdog
