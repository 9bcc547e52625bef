// One crash of the Wanderly, as the watchdog knows it when it wakes to the end: built once,
// there, and rendered by one function per output. A new fact of a crash is one field here and its
// renderings: the log lines, the claim, the report's request and the attachment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "report/request.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_context.h"
#include "watchdog/process_watch.h"

namespace oak::watchdog {

struct CrashRecord {
  std::uint32_t pid = 0;
  // The process that ended: its start on the boot-time clock (absent when it could not be read)
  // and the boot it ran in (empty when unknown). With the pid they name it; a pid is reused.
  std::optional<std::chrono::nanoseconds> started;
  std::string boot_id;
  // How it ended, from its wait status: the exit description, e.g. "signal SIGSEGV".
  WanderlyExit exit;
  // When the watchdog woke to the end: on the boot-time clock, and on the wall clock.
  std::chrono::nanoseconds woke{0};
  std::chrono::system_clock::time_point woke_at;
  // What the watchdog adds from outside: how long it ran, whether the OOM killer ended it.
  CrashContext context;
};

// The record of an end that the watch woke to at `woke` and `woke_at`, with the probe's readings.
CrashRecord crash_record(std::uint32_t pid, WanderlyExit exit, const CrashContextProbe& probe,
                         std::chrono::nanoseconds woke,
                         std::chrono::system_clock::time_point woke_at);

// The WARN line of the crash: "Wanderly pid {} exited unexpectedly ({}); dialog suppressed: {}".
std::string crash_line(const CrashRecord& record, bool dialog_suppressed);

// The name of the one-crash claim (platform/process_claim.h): the boot, pid and start.
std::string claim_name(const CrashRecord& record);

// The report's request for this crash.
report::CrashEventRequest crash_event_request(const CrashRecord& record, const WatchdogArgs& args,
                                              bool dialog_suppressed);

// "crashed_at" of the attachment: whole seconds since the Unix epoch at the wake-up, never
// negative.
std::int64_t crashed_at(const CrashRecord& record);

}  // namespace oak::watchdog
