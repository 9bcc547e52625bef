#include "watchdog/crash_record.h"

#include <fmt/format.h>

#include "base/process_arguments.h"
#include "platform/process_claim.h"

namespace oak::watchdog {

CrashRecord crash_record(std::uint32_t pid, WanderlyExit exit, const CrashContextProbe& probe,
                         std::chrono::nanoseconds woke,
                         std::chrono::system_clock::time_point woke_at) {
  CrashRecord record;
  record.pid = pid;
  record.started = probe.started();
  record.boot_id = platform::boot_id().value_or("");
  record.context = probe.at_end(woke, exit.description);
  record.exit = std::move(exit);
  record.woke = woke;
  record.woke_at = woke_at;
  return record;
}

std::string crash_line(const CrashRecord& record, bool dialog_suppressed) {
  return fmt::format("Wanderly pid {} exited unexpectedly ({}); dialog suppressed: {}", record.pid,
                     record.exit.description, dialog_suppressed);
}

std::string claim_name(const CrashRecord& record) {
  return platform::process_claim_name(record.boot_id, record.pid, record.started);
}

report::CrashEventRequest crash_event_request(const CrashRecord& record, const WatchdogArgs& args,
                                              bool dialog_suppressed) {
  return report::CrashEventRequest{
      .arguments = process_arguments(),
      .session_id = args.session_id,
      .wanderly_version = args.wanderly_version,
      .exit_description = record.exit.description,
      .dialog_suppressed = dialog_suppressed,
      .run_ms = record.context.run_ms,
      .oom_killed = record.context.oom_killed,
  };
}

std::int64_t crashed_at(const CrashRecord& record) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(record.woke_at.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace oak::watchdog
