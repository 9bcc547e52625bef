// Starting a child process: one way for every program this process starts, so that whatever
// lets one start (a system call filter that refuses clone3, a momentary limit on processes)
// lets all of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace oak::platform {

// How long a start is retried while the system has no room for a new process (EAGAIN, ENOMEM:
// a process limit reached, memory short for a moment), with pauses that grow from
// FIRST_START_PAUSE to LONGEST_START_PAUSE.
inline constexpr std::chrono::milliseconds START_RETRY_TIME{2000};
inline constexpr std::chrono::milliseconds FIRST_START_PAUSE{10};
inline constexpr std::chrono::milliseconds LONGEST_START_PAUSE{400};

// What a child is started with.
struct ChildStart {
  // The program: the file opened at `program_fd` (any descriptor, O_PATH included) when it is
  // not -1, otherwise `path` (no PATH search; a relative path resolves against the working
  // directory).
  const char* path = nullptr;
  int program_fd = -1;
  // argv, ending with nullptr.
  char* const* argv = nullptr;
  // Its standard input; /dev/null when -1.
  int input = -1;
  // Standard output and error: this process's own, or /dev/null.
  bool inherit_output = false;
  // Descriptors passed on from 3 up, in order, at most MAX_PASSED_FDS.
  std::span<const int> passed{};
  // Whether the kernel's OOM killer takes the child first (oom_score_adj 1000).
  bool first_oom_victim = false;
};
inline constexpr std::size_t MAX_PASSED_FDS = 4;

// Starts a child as `start` says, with the current environment and working directory, default
// signal dispositions, an empty signal mask and no other descriptor of this process, through
// fork and exec: the C library's posix_spawn needs clone3, which older container profiles refuse
// with EPERM, while fork does not. A start refused for lack of room (EAGAIN, ENOMEM, from the
// fork or the exec) is tried again after a pause, without using the processor meanwhile, until
// `retry_until`. Waits for the child's exec until `exec_until` at most; a child that has not
// reached it by then is returned as started. Returns the child's pid (the caller reaps it, or
// leaves it to whoever adopts it), or the errno code of the last try (the exec's included: a
// missing or non-executable file, and the child, which then ended, has been reaped).
std::expected<pid_t, int> start_child(const ChildStart& start,
                                      std::chrono::steady_clock::time_point retry_until,
                                      std::chrono::steady_clock::time_point exec_until);

// Starts `executable` (taken as a path: no PATH search, so a relative path resolves against the
// working directory) with argv = [executable, arguments...], through start_child with
// START_RETRY_TIME. The child gets /dev/null as standard input, output and error, no other
// descriptor of this process, default signal dispositions and an empty signal mask. The child
// is never waited for. Returns its pid, or the errno code when it cannot be started (a missing
// or non-executable file included).
// Whether `fd` becomes readable by `until`, in one poll; a signal handler may cut the poll short,
// and the rest of the time is waited again. Fails with poll's errno code.
std::expected<bool, int> readable_by(int fd, std::chrono::steady_clock::time_point until);

std::expected<pid_t, int> spawn_detached(const std::string& executable,
                                         const std::vector<std::string>& arguments);

}  // namespace oak::platform
