// Blocks until one process, not necessarily a child of this one, ends, and reports its wait
// status. The wait is one blocking kernel call with no timeout: no polling, no timer, no
// processor time while the process lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace oak::platform {

// The process ended; `wait_status` is the status word that wait(2) would report.
struct ExitStatus {
  std::int64_t wait_status;
};
// The kernel answered the registration with an error code for this pid.
struct ExitWatchError {
  int code;
};
// The process ended, but its wait status could be read from none of the system's sources.
struct ExitStatusUnavailable {};

using ExitEvent = std::variant<ExitStatus, ExitWatchError, ExitStatusUnavailable>;

class ExitWatch {
 public:
  // Creates the watch's event queue. Fails with the errno code.
  static std::expected<ExitWatch, int> create();

  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Registers `pid` and blocks until it ends, in one call. A wait interrupted by a signal is
  // resumed, never given up. Fails with the errno code of the call: ESRCH when the process was
  // already gone. An empty optional means that the call returned without an event.
  // Every descriptor it opens is close-on-exec and closed before it returns.
  std::expected<std::optional<ExitEvent>, int> register_and_wait(pid_t pid);

 private:
  explicit ExitWatch(int queue_fd) : queue_fd_(queue_fd) {}
  int queue_fd_ = -1;  // the kernel event queue where the platform has one; -1 on Linux
};

}  // namespace oak::platform
