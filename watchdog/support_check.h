// `oak_watchdog --check`: can this machine report a crash? A support mode for a player's machine
// and the first thing to run when crashes do not arrive. It prints one line per finding, marked
// ok, warn or fail (crash/check_line.h), sends no event and changes no file: no log is set up,
// no folder created, the queue opened read-only.
#pragma once

namespace oak::watchdog {

// Prints the findings this program can make itself (the kernel's exit-status source, the report
// program, the data directory, config.json, the log and the OOM-kill counter), then starts the
// report program with --check for the queue and the endpoint (which need libraries this program
// never maps) and lets it print its own, within a time limit. Returns the exit status: 0 when
// nothing failed, 1 otherwise. Main thread.
int run_support_check();

}  // namespace oak::watchdog
