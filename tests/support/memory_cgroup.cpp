#include "tests/support/memory_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/file.h"
#include "platform/proc_text_linux.h"

namespace oak::testing {
namespace {

// Writes `value` to the control file `name` of `folder`; the errno text on failure.
std::expected<void, std::string> write_control(const std::string& folder, const char* name,
                                               std::string_view value) {
  const std::string path = folder + "/" + name;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(path + ": " + strerror(errno));
  // A control file takes its value in one write; a short one would be a rejected value.
  if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    return std::unexpected(path + ": " + strerror(errno));
  }
  return {};
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Kills every process left in the cgroup at `folder`.
void kill_members(const std::string& folder) {
  const auto members = read_file_at(AT_FDCWD, (folder + "/cgroup.procs").c_str());
  if (!members) return;
  std::string_view rest = *members;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    pid_t pid = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (error == std::errc() && pid > 0) ::kill(pid, SIGKILL);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::expected<MemoryCgroup, std::string> MemoryCgroup::create(std::uint64_t limit_bytes) {
  if (geteuid() != 0) return std::unexpected("making a cgroup needs root");
  const auto cgroups = read_file_at(AT_FDCWD, "/proc/self/cgroup");
  const auto mounts = read_file_at(AT_FDCWD, "/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::unexpected("/proc/self/cgroup or mountinfo unreadable");
  // The folder of this process's own memory cgroup is where its counter file lies; the new
  // cgroup goes below it, so that the test stays inside whatever limits this process has.
  const auto counter = platform::oom_kill_counter_path(*cgroups, *mounts);
  if (!counter) return std::unexpected("no memory cgroup of this process is mounted");
  const std::string parent = std::filesystem::path(*counter).parent_path();
  const bool v1 = counter->ends_with("/memory.oom_control");
  if (!v1) {
    const auto controllers = read_file_at(AT_FDCWD, (parent + "/cgroup.controllers").c_str());
    if (!controllers || controllers->find("memory") == std::string::npos) {
      return std::unexpected("cgroup v2 without the memory controller at " + parent);
    }
  }

  static std::atomic<unsigned> serial = 0;
  MemoryCgroup cgroup(parent + "/oak-test-" + std::to_string(getpid()) + "-" +
                      std::to_string(serial++));
  if (::mkdir(cgroup.folder_.c_str(), 0755) != 0) {
    std::string reason = "cannot make " + cgroup.folder_ + ": " + strerror(errno);
    cgroup.folder_.clear();
    return std::unexpected(std::move(reason));
  }
  const std::string limit = std::to_string(limit_bytes);
  std::expected<void, std::string> set;
  if (v1) {
    // The limit of memory and swap together may not be below that of memory alone, so memory
    // comes first; without swap accounting there is no memsw file and nothing to limit.
    set = write_control(cgroup.folder_, "memory.limit_in_bytes", limit);
    if (set && exists(cgroup.folder_ + "/memory.memsw.limit_in_bytes")) {
      set = write_control(cgroup.folder_, "memory.memsw.limit_in_bytes", limit);
    }
  } else {
    // The memory files of a v2 cgroup appear once its parent passes the controller down; that
    // is refused where the parent holds processes itself (other than the root cgroup).
    set = write_control(parent, "cgroup.subtree_control", "+memory");
    if (set) set = write_control(cgroup.folder_, "memory.max", limit);
    if (set && exists(cgroup.folder_ + "/memory.swap.max")) {
      set = write_control(cgroup.folder_, "memory.swap.max", "0");
    }
  }
  if (!set) return std::unexpected("cannot set the limit: " + set.error());
  return cgroup;
}

MemoryCgroup::MemoryCgroup(MemoryCgroup&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

MemoryCgroup::~MemoryCgroup() {
  if (folder_.empty()) return;
  // A killed process leaves the cgroup only once it has fully exited; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::rmdir(folder_.c_str()) != 0) {
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "cannot remove the cgroup " << folder_ << ": " << strerror(errno);
      return;
    }
    kill_members(folder_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult MemoryCgroup::add(pid_t pid) const {
  const auto moved = write_control(folder_, "cgroup.procs", std::to_string(pid));
  if (!moved)
    return ::testing::AssertionFailure() << "cannot move pid " << pid << ": " << moved.error();
  return ::testing::AssertionSuccess();
}

}  // namespace oak::testing
