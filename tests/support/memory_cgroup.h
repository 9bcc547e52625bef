// A throwaway memory cgroup with a small limit, so that a test can have the kernel's
// out-of-memory killer end a process for real.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace oak::testing {

class MemoryCgroup {
 public:
  // Creates a new cgroup, below the memory cgroup of this process, that may hold at most
  // `limit_bytes` of memory, swap included (so that no swap saves a process from the OOM
  // killer): cgroup v1 (memory.limit_in_bytes and memory.memsw.limit_in_bytes) or cgroup v2
  // (memory.max and memory.swap.max), whichever holds the memory controller. Fails with the
  // reason, for GTEST_SKIP, when not running as root, when no memory controller is mounted, or
  // when the cgroup cannot be made there.
  static std::expected<MemoryCgroup, std::string> create(std::uint64_t limit_bytes);

  MemoryCgroup(MemoryCgroup&& other) noexcept;
  MemoryCgroup& operator=(MemoryCgroup&&) = delete;
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  // Removes the cgroup. Its processes should have ended and been reaped by then (declare the
  // cgroup before the Subprocess that runs in it); any still inside are killed first, so that
  // the folder can go. A cgroup that cannot be removed within a few seconds fails the test.
  ~MemoryCgroup();

  // Moves process `pid`, all its threads, into the cgroup. What it allocates from then on
  // counts against the limit.
  ::testing::AssertionResult add(pid_t pid) const;

  // The cgroup's folder in the mounted hierarchy.
  const std::string& folder() const { return folder_; }

 private:
  explicit MemoryCgroup(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;  // empty once moved from
};

}  // namespace oak::testing
