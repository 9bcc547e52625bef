// The crash event: one analytics event about an unexpected end of the Wanderly, reported before
// the crash attachment is written.
#pragma once

#include <string>

#include "watchdog/command_line.h"

namespace oak::watchdog {

// Reports WANDERLY_UNEXPECTED_EXIT on a single-threaded runtime made for this one event and
// driven by the calling (main) thread until the analytics service returns; the runtime and
// every task left on it are gone when this returns. Reports nothing back: failures are logged.
void report_crash_event(const WatchdogArgs& args, const std::string& exit_description,
                        bool dialog_suppressed);

}  // namespace oak::watchdog
