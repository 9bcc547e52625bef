// The watchdog's side of the crash record (crash/crash_record.h): built once, when the watch
// wakes to the end, and the watchdog's own renderings of it: the crash line and the claim.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "crash/crash_record.h"
#include "crash/request.h"
#include "platform/exit_status.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_context.h"

namespace oak::watchdog {

using crash::CrashRecord;

// The record of the Wanderly that `args` name, whose end as `exit` the watch woke to at `woke`
// and `woke_at`, with the probe's readings.
CrashRecord crash_record(const WatchdogArgs& args, const platform::ExitStatus& exit,
                         const CrashContextProbe& probe, std::chrono::nanoseconds woke,
                         std::chrono::system_clock::time_point woke_at);

// The WARN line of the crash: "Wanderly pid {} exited unexpectedly ({}); dialog suppressed: {}".
std::string crash_line(const CrashRecord& record);

// The name of the one-crash claim (platform/process_claim.h): the boot, pid and start.
std::string claim_name(const CrashRecord& record);

// The report's request for this crash, with this watchdog's arguments.
crash::CrashEventRequest crash_event_request(const CrashRecord& record);

}  // namespace oak::watchdog
