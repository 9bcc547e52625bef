/*
 * Builds the crash record from the watchdog's arguments, the exit and the probe's readings, and
 * derives the log line, the claim name and the report request from it. The record starts
 * incomplete: handle_unexpected_exit sets dialog_suppressed before it calls crash_line, and looks
 * for the crash frames before it calls crash_event_request.
 */
#include "watchdog/crash_record.h"

#include <fmt/format.h>

#include "base/process_arguments.h"
#include "platform/process_claim.h"

namespace oak::watchdog {

CrashRecord crash_record(const WatchdogArgs& args, const platform::ExitStatus& exit,
                         const CrashContextProbe& probe, std::chrono::nanoseconds woke,
                         std::chrono::system_clock::time_point woke_at) {
  CrashRecord record;
  record.session_id = args.session_id;
  record.wanderly_version = args.wanderly_version;
  record.pid = args.pid;
  record.started = probe.started();
  // A boot id that cannot be read does not stop the record from being built.
  record.boot_id = platform::boot_id().value_or("");
  record.exit = exit;
  record.woke = woke;
  record.woke_at = woke_at;
  record.context = probe.at_end(woke, exit);
  return record;
}

std::string crash_line(const CrashRecord& record) {
  return fmt::format("Wanderly pid {} exited unexpectedly ({}); dialog suppressed: {}", record.pid,
                     platform::exit_text(record.exit), record.dialog_suppressed);
}

std::string claim_name(const CrashRecord& record) {
  // The start tells apart two processes that were given the same pid within one boot.
  return platform::process_claim_name(record.boot_id, record.pid, record.started);
}

crash::CrashEventRequest crash_event_request(const CrashRecord& record) {
  return crash::CrashEventRequest{.arguments = process_arguments(), .crash = record};
}

}  // namespace oak::watchdog
