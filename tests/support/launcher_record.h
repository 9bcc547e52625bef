// Reads back what the stand-in launcher (standin_launcher.cpp) recorded about its start.
#pragma once

#include <string>
#include <vector>

namespace oak::testing {

struct LauncherRecord {
  std::vector<std::string> argv;
  // Targets of the descriptors as /proc/self/fd shows them ("/dev/null", "pipe:[1234]"), or
  // "closed".
  std::string stdin_target, stdout_target, stderr_target;
  // Every other open descriptor, as "<n> -> <target>".
  std::vector<std::string> other_fds;
  // "default", "ignored" or "handled"; "empty" or "nonempty".
  std::string sigpipe, sigmask;
};

// Every complete record in the file at `path`, oldest first; none when the file is missing.
std::vector<LauncherRecord> read_launcher_records(const std::string& path);

}  // namespace oak::testing
