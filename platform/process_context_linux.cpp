#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "base/file.h"
#include "platform/proc_text_linux.h"
#include "platform/process_context.h"

namespace oak::platform {

std::chrono::nanoseconds boottime_now() {
  timespec now{};
  // Fails only for a clock the kernel lacks; CLOCK_BOOTTIME exists since Linux 2.6.39.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::optional<std::chrono::nanoseconds> process_start_time(int folder) {
  const auto stat = read_file_at(folder, "stat");
  if (!stat) return std::nullopt;
  return start_time_since_boot(*stat, sysconf(_SC_CLK_TCK));
}

std::expected<UniqueFd, int> open_oom_kill_counter(int folder) {
  const auto cgroups = read_file_at(folder, "cgroup");
  if (!cgroups) return std::unexpected(cgroups.error());
  // The paths in the cgroup file are seen from this process's cgroup namespace, and so are the
  // roots of the cgroup mounts in its own mount table.
  const auto mounts = read_file_at(AT_FDCWD, "/proc/self/mountinfo");
  if (!mounts) return std::unexpected(mounts.error());
  const auto path = oom_kill_counter_path(*cgroups, *mounts);
  if (!path) return std::unexpected(ENOENT);
  UniqueFd counter(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!counter.valid()) return std::unexpected(errno);
  return counter;
}

std::optional<std::uint64_t> read_oom_kill_count(int counter) {
  // Both files hold a few short lines; the kernel writes them anew for a read from offset 0.
  std::array<char, 4096> content;
  ssize_t count = 0;
  do {
    count = ::pread(counter, content.data(), content.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return std::nullopt;
  return oom_kill_count(std::string_view(content.data(), static_cast<std::size_t>(count)));
}

}  // namespace oak::platform
