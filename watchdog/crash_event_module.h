// Loads the crash event report after a crash. The report, with the analytics stack and the
// HTTPS, TLS and SQLite libraries under it, is a shared library of its own in the program's
// installation, so that a watchdog that waits for hours maps none of it.
#pragma once

#include <string>

#include "watchdog/command_line.h"

namespace oak::watchdog {

// The name of the library and of its entry point, which has the signature of
// `report_crash_event` (watchdog/crash_event_report.h).
inline constexpr const char* CRASH_EVENT_MODULE = "liboak_crash_event.so";
inline constexpr const char* CRASH_EVENT_ENTRY = "oak_report_crash_event";

// Reports the crash event through CRASH_EVENT_MODULE, loaded from <prefix>/lib/oak_watchdog of
// the running executable's <prefix>/bin. When the launch options (command line or config.json)
// skip analytics, it logs the options and the skip as the report would and loads nothing. A
// library that cannot be loaded is logged at ERROR, target oak_watchdog, as "Cannot load the
// crash event report, event dropped: {}"; the handoff goes on either way. The library stays
// loaded for the rest of the process. Main thread only.
void report_crash_event_from_module(const WatchdogArgs& args, const std::string& exit_description,
                                    bool dialog_suppressed);

}  // namespace oak::watchdog
