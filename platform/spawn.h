// Starting a program that this process never waits for.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace oak::platform {

// Starts `executable` (taken as a path: no PATH search, so a relative path resolves against the
// working directory) with argv = [executable, arguments...], the current environment and
// working directory. The child gets /dev/null as standard input, output and error, no other
// descriptor of this process, default signal dispositions and an empty signal mask. The child
// is never waited for. Returns its pid, or the errno code when it cannot be started (a missing
// or non-executable file included).
std::expected<pid_t, int> spawn_detached(const std::string& executable,
                                         const std::vector<std::string>& arguments);

}  // namespace oak::platform
