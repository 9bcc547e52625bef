// `oak_watchdog --check`: can this machine report a crash? A support mode for a player's machine
// and the first thing to run when crashes do not arrive. It prints one line per finding, marked
// ok, warn or fail (crash/check_line.h), sends no event and changes no file: no log is set up,
// no folder created, the queue opened read-only.
#pragma once

#include <string>
#include <vector>

namespace oak::watchdog {

// The findings this program can make itself: the kernel's exit-status source, the report
// program, the data directory, config.json, the log and the OOM-kill counter. Each is a
// check_line text; `failed` says whether one of them is a fail.
struct LocalFindings {
  std::vector<std::string> lines;
  bool failed = false;
};
LocalFindings check_this_machine();

// Prints check_this_machine's lines, then starts the report program with --check for the queue
// and the endpoint (which need libraries this program never maps) and lets it print its own,
// within a time limit. Returns the exit status: 0 when nothing failed, 1 otherwise. Main thread.
int run_support_check();

}  // namespace oak::watchdog
