// The watchdog's side of the crash event report: the report program of this installation,
// opened when the watchdog starts, and started through that descriptor after a crash, with a
// deadline. Whatever the report does (fails, crashes, hangs, is killed), the watchdog goes on
// with the attachment and the relaunch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"
#include "crash/request.h"
#include "platform/pinned_program.h"

namespace oak::watchdog {

// The report program's file name, and its folder relative to the folder of the watchdog's
// executable.
inline constexpr std::string_view REPORT_PROGRAM = "oak_crash_event_report";

// The report program that came with this executable: <prefix>/libexec/oak_watchdog/ beside
// <prefix>/bin, from the executable's real path whatever the working directory or PATH. Fails
// with the operating-system error of reading /proc/self/exe.
Result<std::string> report_program_path();

// What became of one report: how the program ended, or why it did not run: the program
// `program` could not be opened at start (`reason`), or could not be started or waited for
// (the errno code).
using ReportOutcome = Result<platform::ChildEnd>;
Error report_unavailable(std::string_view program, std::string reason);
Error report_start_failed(std::string_view program, int code);
Error report_start_failed(std::string_view program, const Error& cause);

// The crash event as the report left it.
using ReportResult = crash::EventFate;

// The line on what became of the event, with its level: INFO for Sent, WARN for the others,
// saying what follows.
std::pair<log::Level, std::string> delivery_text(const ReportResult& result);

// The ERROR line for an outcome, or none when the report ended with status 0.
std::optional<std::string> report_outcome_text(const ReportOutcome& outcome);

class ReportRunner {
 public:
  // Opens the report program that came with this executable (<prefix>/libexec/oak_watchdog/
  // beside <prefix>/bin), found from the executable's real path whatever the working directory
  // or PATH. One that cannot be opened is logged at WARN, target oak_watchdog; crashes are then
  // handed off without the event. Main thread, at start.
  static ReportRunner open_at_start();

  // Starts the program with `request` (given a new event id) on its standard input, the log file
  // and the result pipe, and waits for it, at most REPORT_DEADLINE, then kills it. Logs one ERROR
  // line, target oak_watchdog, unless it ended with status 0, then one line on what became of the
  // event (delivery_text). Main thread; blocks it.
  ReportResult run(crash::CrashEventRequest request) const;

 private:
  ReportRunner(std::string path, Result<platform::PinnedProgram> program)
      : path_(std::move(path)), program_(std::move(program)) {}
  std::string path_;
  Result<platform::PinnedProgram> program_;
};

}  // namespace oak::watchdog
