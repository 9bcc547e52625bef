/*
 * Hands a crash event to a separate program and logs an error when the event was dropped or may
 * not have been sent. open_at_start finds and opens that program early and keeps either the
 * program or the reason it is absent. After a crash, report writes the request into a memory file,
 * starts the program with it as standard input and waits until a deadline that both sides share.
 * Each way this can go becomes a ReportOutcome, which report_outcome_text turns into a message, or
 * into nothing after status 0.
 */
#include "watchdog/crash_event_reporter.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/logs.h"
#include "platform/signals.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_event_report.h"

namespace oak::watchdog {
namespace {

// Where the report program lies relative to the folder of the executable.
constexpr std::string_view REPORT_FOLDER = OAK_REPORT_PROGRAM_DIR;
// For a program that did run: it may have sent the event before it ended badly, so these messages
// do not claim that the event was dropped.
constexpr std::string_view MAY_NOT_BE_SENT = "the event may not have been sent";

// The request as the program's standard input: a memory file, written whole before the start,
// so that a program that never reads cannot block the watchdog.
std::expected<UniqueFd, int> request_input(const CrashEventRequest& request) {
  // Close-on-exec keeps this descriptor from leaking into a started program under its own number.
  UniqueFd input(::memfd_create("oak-crash-event-request", MFD_CLOEXEC));
  if (!input.valid()) return std::unexpected(errno);
  if (auto written = write_all(input.get(), request_text(request)); !written) {
    return std::unexpected(EIO);
  }
  // Writing leaves the file offset at the end, and a descriptor handed to a child shares that
  // offset: without the rewind the program would read an empty request.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return input;
}

}  // namespace

// The link gives the executable's real location, whatever PATH or the working directory say.
// lexically_normal then resolves the dots in the text alone: /usr/bin/../lib/x becomes /usr/lib/x.
std::expected<std::string, int> report_program_path() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.value());
  return (executable.parent_path() / REPORT_FOLDER / REPORT_PROGRAM).lexically_normal().string();
}

std::optional<std::string> report_outcome_text(const ReportOutcome& outcome,
                                               std::string_view program) {
  if (const auto* unavailable = std::get_if<ReportUnavailable>(&outcome)) {
    return fmt::format("Crash event report {} was not available at start, event dropped: {}",
                       program, unavailable->reason);
  }
  if (const auto* failed = std::get_if<ReportStartFailed>(&outcome)) {
    return fmt::format("Cannot run the crash event report {}, event dropped: {}", program,
                       errno_text(failed->code));
  }
  // std::get throws on any other alternative, so a new kind of outcome needs its own branch above
  // this line.
  const auto& end = std::get<platform::ChildEnd>(outcome);
  if (const auto* exited = std::get_if<platform::ChildExited>(&end)) {
    if (exited->status == 0) return std::nullopt;
    return fmt::format("Crash event report ended with status {}; {}", exited->status,
                       MAY_NOT_BE_SENT);
  }
  if (const auto* signaled = std::get_if<platform::ChildSignaled>(&end)) {
    return fmt::format("Crash event report ended by {}{}; {}",
                       platform::signal_text(signaled->signal),
                       signaled->core_dumped ? " (core dumped)" : "", MAY_NOT_BE_SENT);
  }
  // The count is divided as a double to keep fractions: 2500 reads as 2.5 s.
  const double deadline_seconds = static_cast<double>(REPORT_DEADLINE.count()) / 1000.0;
  if (std::holds_alternative<platform::ChildLeftBehind>(end)) {
    return fmt::format(
        "Crash event report did not finish within {} s and could not be stopped in time; it is "
        "left behind and {}",
        deadline_seconds, MAY_NOT_BE_SENT);
  }
  // Reached by elimination, so a new kind of ChildEnd would be worded as a stopped program unless
  // it gets a branch before this.
  return fmt::format("Crash event report did not finish within {} s and was stopped; {}",
                     deadline_seconds, MAY_NOT_BE_SENT);
}

// A failure here is only a warning, as no event is lost yet. The reason is stored in the program's
// place, and report repeats it as an error if a crash comes.
CrashEventReporter CrashEventReporter::open_at_start() {
  auto path = report_program_path();
  if (!path) {
    const std::string reason = errno_text(path.error());
    log::warn(TARGET,
              "Cannot find the crash event report; crashes will be handed off without it: {}",
              reason);
    return CrashEventReporter(std::string(REPORT_PROGRAM), std::unexpected(reason));
  }
  auto program = platform::PinnedProgram::open(*path);
  if (!program) {
    const std::string reason = errno_text(program.error());
    log::warn(TARGET,
              "Cannot open the crash event report {}; crashes will be handed off without it: {}",
              to_utf8_lossy(*path), reason);
    return CrashEventReporter(std::move(*path), std::unexpected(reason));
  }
  // The path is kept beside the program for the messages of report.
  return CrashEventReporter(std::move(*path), std::move(*program));
}

void CrashEventReporter::report(const CrashEventRequest& request) const {
  // The lambda lets each step return its failure at once while all outcomes still meet in the one
  // log call below.
  const auto outcome = [&]() -> ReportOutcome {
    if (!program_) return ReportUnavailable{program_.error()};
    // One deadline from the start on, for the watchdog's waits and the report's own.
    CrashEventRequest sent = request;
    // Set before the request is written, since the deadline travels inside it; a deadline given by
    // the caller is replaced. The steady clock has the same origin for all processes of a Linux
    // machine, so the report can compare the value with its own clock. The cast cuts to whole
    // milliseconds, so the deadline comes less than 1 ms early.
    sent.deadline = std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() + REPORT_DEADLINE);
    auto input = request_input(sent);
    if (!input) return ReportStartFailed{input.error()};
    // The report writes its lines into the watchdog's own log file, whatever became of its
    // name (the request says where: REPORT_LOG_FD).
    static_assert(REPORT_LOG_FD == platform::PinnedProgram::PASSED_FD);
    // The path may hold bytes that are not UTF-8, but it only matters for messages: the start goes
    // through the program opened earlier.
    auto child = program_->start({}, input->get(), core::log_file_descriptor(), sent.deadline);
    if (!child) return ReportStartFailed{child.error()};
    auto end = child->wait(sent.deadline);
    if (!end) return ReportStartFailed{end.error()};
    return *end;
  }();
  // No text means the program ended with status 0, and then nothing is logged here.
  if (auto text = report_outcome_text(outcome, to_utf8_lossy(path_)))
    log::error(TARGET, "{}", *text);
}

}  // namespace oak::watchdog
